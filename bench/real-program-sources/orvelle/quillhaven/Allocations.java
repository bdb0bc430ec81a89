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
 * them before it returns; nothing the library does itself falls inside the measured stretch. Only
 * one measurement or {@link ProfilingSession} can run at a time.
 */
public final class Allocations {
    private static final Scope ALL_THREADS = new Scope("all threads", () -> null);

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
        return new Scope("the current thread", Filters::currentThread);
    }

    /** Measurements of the allocations of {@code threads}, only. */
    public static Scope onThreads(Thread... threads) {
        List<Thread> chosen = List.of(threads);
        return new Scope("threads " + chosen, () -> Filters.ofThreads(chosen));
    }

    /** Measurements of allocations of exactly these classes, only (no subclasses). */
    public static Scope ofClasses(Class<?>... classes) {
        List<Class<?>> chosen = List.of(classes);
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
            return measure(TotalsCollector::new, TotalsCollector::bytes, work);
        }

        /** What was allocated within this scope while {@code work} ran, by type. */
        public TypeAllocations byType(Runnable work) {
            return measure(PerTypeCollector::new, PerTypeCollector::byType, work);
        }

        /** What was allocated within this scope while {@code work} ran, by call path. */
        public CallTree callTree(Runnable work) {
            return measure(CallTreeCollector::new, CallTreeCollector::tree, work);
        }

        private <C extends Collector, R> R measure(Supplier<C> newCollector, Function<C, R> result, Runnable work) {
            Objects.requireNonNull(work, "work");
            try (C collector = newCollector.get(); AllocationFilter only = filter.get()) {
                try (ProfilingSession session = ProfilingSession.start(collector, only)) {
                    work.run();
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
