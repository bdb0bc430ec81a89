package orvelle.quillhaven;

import java.util.List;
import java.util.Objects;
import java.util.function.Function;
import java.util.function.Supplier;

/**
 * One-call measurements of a piece of code: what it allocates in bytes, by type, or by call path.
 *
 * <pre>{@code
 * long bytes = Allocations.bytes(() -> parser.parse(input));                 // every thread
 * long mine = Allocations.onCurrentThread().bytes(() -> parser.parse(input)); // this thread only
 * TypeAllocations types = Allocations.byType(() -> parser.parse(input));
 * System.out.println(types);                                                 // a table by class
 * CallTree calls = Allocations.onCurrentThread().callTree(() -> parser.parse(input));
 * }</pre>
 *
 * Each call installs its own collector (and filter) for the duration of {@code work} and frees
 * them before it returns; nothing the library does itself falls inside the measured stretch.
 * Measurements nest and run concurrently: one inside a {@link ProfilingSession} or inside another
 * measurement, or on several threads at once, each gets exactly what it would get alone, and a
 * session around a measurement counts what {@code work} allocates but nothing of the measuring.
 */
public final class Allocations {
    private static final Scope ALL_THREADS = new Scope("all threads", () -> null);
    // Shared, so that choosing it inside a session allocates nothing; the filter is built for the
    // thread that measures, when it measures.
    private static final Scope CURRENT_THREAD = new Scope("the current thread", Filters::currentThread);

    private Allocations() {}

    /** The bytes allocated, on every thread, while {@code work} ran. */
    public static long bytes(Runnable work) {
        return ALL_THREADS.bytes(work);
    }

    /** What was allocated, on every thread, while {@code work} ran, by type. */
    public static TypeAllocations byType(Runnable work) {
        return ALL_THREADS.byType(work);
    }

    /** What was allocated, on every thread, while {@code work} ran, by call path. */
    public static CallTree callTree(Runnable work) {
        return ALL_THREADS.callTree(work);
    }

    /** Measurements of the allocations of the thread that runs them, only. */
    public static Scope onCurrentThread() {
        return CURRENT_THREAD;
    }

    /** Measurements of the allocations of {@code threads}, only. */
    public static Scope onThreads(Thread... threads) {
        List<Thread> chosen = List.of(threads);
        return new Scope("threads " + chosen, () -> Filters.ofThreads(chosen));
    }

    /**
     * Measurements of allocations of exactly these classes, only (no subclasses).
     *
     * @throws IllegalArgumentException if one of them is an interface, an abstract class or a
     *     primitive type, whose objects are never allocated as such
     */
    public static Scope ofClasses(Class<?>... classes) {
        List<Class<?>> chosen = List.of(classes);
        Filters.checkAllocatable(chosen);
        return new Scope("classes " + chosen, () -> Filters.ofClasses(chosen));
    }

    /** A restriction of what a measurement counts: some threads, or some classes. */
    public static final class Scope {
        private final String description;
        private final Supplier<AllocationFilter> filter;

        private Scope(String description, Supplier<AllocationFilter> filter) {
            this.description = description;
            this.filter = filter;
        }

        /** The bytes allocated within this scope while {@code work} ran. */
        public long bytes(Runnable work) {
            // Hidden from the first step: even the method references below allocate on first use.
            ProfilingSession.hideCurrentThread();
            try {
                return measure(TotalsCollector::new, TotalsCollector::bytes, work);
            } finally {
                ProfilingSession.unhideCurrentThread();
            }
        }

        /** What was allocated within this scope while {@code work} ran, by type. */
        public TypeAllocations byType(Runnable work) {
            ProfilingSession.hideCurrentThread();
            try {
                return measure(PerTypeCollector::new, PerTypeCollector::byType, work);
            } finally {
                ProfilingSession.unhideCurrentThread();
            }
        }

        /**
         * What was allocated within this scope while {@code work} ran, by call path. On one
         * thread, the paths start at the frame that called this method, followed by the work.
         */
        public CallTree callTree(Runnable work) {
            ProfilingSession.hideCurrentThread();
            try {
                return measure(CallTreeCollector::new, CallTreeCollector::tree, work);
            } finally {
                ProfilingSession.unhideCurrentThread();
            }
        }

        /**
         * {@link #callTree} with the allocated type as the innermost node of every path, under
         * the method that allocated it (see {@link CallTreeCollector#recordingTypes()}).
         */
        public CallTree callTreeWithTypes(Runnable work) {
            ProfilingSession.hideCurrentThread();
            try {
                return measure(CallTreeCollector::recordingTypes, CallTreeCollector::tree, work);
            } finally {
                ProfilingSession.unhideCurrentThread();
            }
        }

        // Runs with the calling thread hidden from every session, except while `work` runs: the
        // sessions around this measurement see the work and nothing of the measuring.
        private <C extends Collector, R> R measure(Supplier<C> newCollector, Function<C, R> result, Runnable work) {
            Objects.requireNonNull(work, "work");
            try (C collector = newCollector.get(); AllocationFilter only = filter.get()) {
                try (ProfilingSession session = ProfilingSession.start(collector, only)) {
                    ProfilingSession.unhideCurrentThread();
                    try {
                        work.run();
                    } finally {
                        ProfilingSession.hideCurrentThread();
                    }
                }
                return result.apply(collector);
            }
        }

        @Override
        public String toString() {
            return description;
        }
    }
}
