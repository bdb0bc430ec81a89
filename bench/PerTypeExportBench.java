package orvelle.quillhaven.bench;

import java.io.InputStream;
import java.lang.invoke.MethodHandle;
import java.lang.invoke.MethodHandles;
import java.lang.invoke.MethodType;
import java.util.Arrays;
import java.util.Locale;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicInteger;
import orvelle.quillhaven.Collector;
import orvelle.quillhaven.PerTypeCollector;
import orvelle.quillhaven.ProfilingSession;
import orvelle.quillhaven.TotalsCollector;

/**
 * How long a per-type collector holding 10,000 distinct classes takes to export, and what the
 * per-type collector costs per allocation next to the totals collector, in one run.
 *
 * <p>Run with {@code cmake --build build --target bench_per_type_export}, or by hand:
 *
 * <pre>java -agentpath:build/libQuillhaven.so \
 *     -cp build/quillhaven.jar:build/bench/quillhaven-bench-per-type-export.jar \
 *     orvelle.quillhaven.bench.PerTypeExportBench [classes]</pre>
 *
 * <p>Figures are printed, never checked: they belong to the machine that runs them.
 */
public final class PerTypeExportBench {
    private static final int EXPORT_RUNS = 20;
    private static final int ALLOCATIONS = 1_000_000;
    private static final int ALLOCATION_ROUNDS = 5;
    private static final Object[] KEEP = new Object[1 << 16];

    private PerTypeExportBench() {}

    public static void main(String[] args) throws Throwable {
        int classes = args.length > 0 ? Integer.parseInt(args[0]) : 10_000;
        exportBench(classes);
        allocationBench();
    }

    /** Constructors of {@code count} distinct hidden classes, each defined from the same bytes. */
    private static MethodHandle[] distinctClasses(int count) throws Throwable {
        byte[] bytes;
        try (InputStream in = PerTypeExportBench.class.getResourceAsStream("PerTypeExportBenchClass.class")) {
            bytes = in.readAllBytes();
        }
        MethodHandles.Lookup lookup = MethodHandles.lookup();
        MethodHandle[] constructors = new MethodHandle[count];
        for (int i = 0; i < count; i++) {
            MethodHandles.Lookup hidden = lookup.defineHiddenClass(bytes, true);
            constructors[i] = hidden.findConstructor(hidden.lookupClass(), MethodType.methodType(void.class))
                    .asType(MethodType.methodType(Object.class));
        }
        return constructors;
    }

    private static void exportBench(int classes) throws Throwable {
        MethodHandle[] constructors = distinctClasses(classes);
        Object[] instances = new Object[classes];
        try (PerTypeCollector perType = new PerTypeCollector()) {
            try (ProfilingSession session = ProfilingSession.start(perType)) {
                for (int i = 0; i < classes; i++) {
                    instances[i] = (Object) constructors[i].invokeExact();
                }
            }
            int entries = perType.bySignature().size();
            System.out.printf(Locale.ROOT, "per-type export, %,d hidden classes allocated: %,d entries%n", classes, entries);

            report("bySignature(), profiling off", time(() -> perType.bySignature().size()));
            report("byType(),      profiling off", time(() -> perType.byType().entries().size()));
            try (ProfilingSession session = ProfilingSession.start(perType)) {
                // Every object the export creates is itself sampled into this collector meanwhile.
                report("bySignature(), while installed and enabled", time(() -> perType.bySignature().size()));
            }
        }
        KEEP[0] = instances;
    }

    private interface Work {
        int run();
    }

    /** Milliseconds of EXPORT_RUNS timed runs after a few warm-up runs. */
    private static double[] time(Work work) {
        int sink = 0;
        for (int i = 0; i < 5; i++) {
            sink += work.run();
        }
        double[] ms = new double[EXPORT_RUNS];
        for (int i = 0; i < EXPORT_RUNS; i++) {
            long start = System.nanoTime();
            sink += work.run();
            ms[i] = (System.nanoTime() - start) / 1e6;
        }
        KEEP[1] = sink;
        Arrays.sort(ms);
        return ms;
    }

    private static void report(String what, double[] sortedMs) {
        System.out.printf(Locale.ROOT, "  %-44s min %7.2f ms  median %7.2f ms  max %7.2f ms  (%d runs)%n", what,
                sortedMs[0], sortedMs[sortedMs.length / 2], sortedMs[sortedMs.length - 1], sortedMs.length);
    }

    private static void allocateBytes(int count) {
        Object[] into = KEEP;
        for (int i = 0; i < count; i++) {
            into[i & (into.length - 1)] = new byte[16];
        }
    }

    /**
     * Wall-clock nanoseconds per byte[16] allocation, ALLOCATIONS of them spread over
     * {@code threads} threads, with {@code collector} in a session (null: none).
     */
    private static double nsPerAllocation(Collector collector, int threads) throws InterruptedException {
        AtomicBoolean go = new AtomicBoolean();
        AtomicInteger done = new AtomicInteger();
        Thread[] workers = new Thread[threads];
        for (int t = 0; t < threads; t++) {
            workers[t] = new Thread(() -> {
                while (!go.get()) {
                    Thread.onSpinWait();
                }
                allocateBytes(ALLOCATIONS / threads);
                done.incrementAndGet();
            });
            workers[t].start();
        }
        long start;
        long end;
        try (ProfilingSession session = collector == null ? null : ProfilingSession.start(collector)) {
            start = System.nanoTime();
            go.set(true);
            while (done.get() < threads) {
                Thread.onSpinWait();
            }
            end = System.nanoTime();
        }
        for (Thread worker : workers) {
            worker.join();
        }
        return (double) (end - start) / (ALLOCATIONS / threads * threads);
    }

    private static void allocationBench() throws InterruptedException {
        allocateBytes(ALLOCATIONS);  // compiles the loop
        for (int threads : new int[] {1, 8}) {
            double none = Double.MAX_VALUE;
            double totals = Double.MAX_VALUE;
            double perType = Double.MAX_VALUE;
            // Interleaved rounds, best of each, so that drift on a shared machine hits all three alike.
            for (int round = 0; round < ALLOCATION_ROUNDS; round++) {
                none = Math.min(none, nsPerAllocation(null, threads));
                try (TotalsCollector collector = new TotalsCollector()) {
                    totals = Math.min(totals, nsPerAllocation(collector, threads));
                }
                try (PerTypeCollector collector = new PerTypeCollector()) {
                    perType = Math.min(perType, nsPerAllocation(collector, threads));
                }
            }
            System.out.printf(Locale.ROOT, "byte[16] allocations, %d thread%s, %,d per run, wall ns per allocation, best of %d:%n",
                    threads, threads == 1 ? "" : "s", ALLOCATIONS, ALLOCATION_ROUNDS);
            System.out.printf(Locale.ROOT, "  %-44s %7.1f ns%n", "agent loaded, no session", none);
            System.out.printf(Locale.ROOT, "  %-44s %7.1f ns%n", "totals collector", totals);
            System.out.printf(Locale.ROOT, "  %-44s %7.1f ns%n", "per-type collector", perType);
            System.out.printf(Locale.ROOT, "  %-44s %7.2f%n", "per-type / totals", perType / totals);
        }
    }
}

/** The class that the benchmark defines again and again as distinct hidden classes. */
final class PerTypeExportBenchClass {
    PerTypeExportBenchClass() {}
}
