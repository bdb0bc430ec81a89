package orvelle.quillhaven.bench;

import java.lang.management.ManagementFactory;
import java.lang.management.ThreadMXBean;
import java.util.ArrayList;
import java.util.List;
import java.util.Locale;
import orvelle.quillhaven.AllocationFilter;
import orvelle.quillhaven.CallTreeCollector;
import orvelle.quillhaven.Collector;
import orvelle.quillhaven.Filters;
import orvelle.quillhaven.PerTypeCollector;
import orvelle.quillhaven.ProfilingSession;
import orvelle.quillhaven.TotalsCollector;

/**
 * One benchmark run: worker threads allocate {@code byte[16]} into ring buffers of their own, first
 * for a warm-up, then for a timed phase around which a profiling session runs when a collector
 * is named. Prints one {@code RESULT} line for {@link BenchDriver}.
 *
 * <pre>
 * java [-agentpath:...] -cp quillhaven.jar:quillhaven-bench.jar orvelle.quillhaven.bench.AllocationWorkload \
 *     --threads 8 --warmup-ms 1000 --measure-ms 2000 --collector totals --filter none --depth 10
 * </pre>
 *
 * A new collector or filter kind is one more case in {@link #collector} or {@link #filter}, and
 * one more line in {@link BenchDriver}'s table.
 */
public final class AllocationWorkload {
    static final int OBJECT_SIZE = 16;
    /** byte[16] on a 64-bit JVM with compressed class pointers: 16 bytes of header and length, 16 of data. */
    static final long BYTES_PER_OBJECT = 32;

    private static final int RING = 1024;
    // Allocations between two reads of the phase: short against a timed phase even at the floor
    // (about 0.7 ms), long enough that the read costs nothing without an agent.
    private static final int CHUNK = 1024;

    private static final int WARMUP = 0;
    private static final int TIMED = 1;
    private static final int STOP = 2;
    private static volatile int phase = WARMUP;

    private AllocationWorkload() {}

    /** The collector of a kind, or null for "none". Created before the warm-up. */
    static Collector collector(String kind) {
        switch (kind) {
            case "none":
                return null;
            case "totals":
                return new TotalsCollector();
            case "per-type":
                return new PerTypeCollector();
            case "call-tree":
                return new CallTreeCollector();
            default:
                throw new IllegalArgumentException(
                        "unknown collector kind '" + kind + "' (known: none, totals, per-type, call-tree)");
        }
    }

    /**
     * The filter of a kind, or null for "none". {@code workers} are the allocating threads,
     * created but not yet started, so that a thread filter can accept or reject them.
     */
    static AllocationFilter filter(String kind, List<? extends Thread> workers) {
        switch (kind) {
            case "none":
                return null;
            // Each accepts or rejects every allocation of the workload.
            case "class-accept":
                return Filters.ofClasses(byte[].class);
            case "class-reject":
                return Filters.ofClasses(String.class);
            case "thread-accept":
                return Filters.ofThreads(workers.toArray(new Thread[0]));
            case "thread-reject":
                return Filters.ofThreads(Thread.currentThread());
            default:
                throw new IllegalArgumentException("unknown filter kind '" + kind
                        + "' (known: none, class-accept, class-reject, thread-accept, thread-reject)");
        }
    }

    /** What the collector recorded in bytes, as a sanity check of the run; -1 when it has no byte total. */
    static long recordedBytes(Collector collector) {
        if (collector instanceof TotalsCollector) {
            return ((TotalsCollector) collector).bytes();
        }
        if (collector instanceof PerTypeCollector) {
            return ((PerTypeCollector) collector).byType().total();
        }
        if (collector instanceof CallTreeCollector) {
            return ((CallTreeCollector) collector).root().totalBytes();
        }
        return -1;
    }

    /** Allocates from a frame {@code depth} frames deep, counting the allocations of the timed phase. */
    static final class Worker extends Thread {
        private final byte[][] ring = new byte[RING][];
        private final int depth;
        private long timedAllocations;
        private long timedCpuNanos;

        Worker(int index, int depth) {
            super("bench-worker-" + index);
            this.depth = depth;
        }

        long timedAllocations() {
            return timedAllocations;
        }

        long timedCpuNanos() {
            return timedCpuNanos;
        }

        // run, depth - 2 frames of descend, allocate: the allocating frame is depth frames deep.
        @Override
        public void run() {
            descend(depth - 2);
        }

        private void descend(int frames) {
            if (frames > 1) {
                descend(frames - 1);
            } else {
                allocate();
            }
        }

        private void allocate() {
            ThreadMXBean threadBean = ManagementFactory.getThreadMXBean();
            byte[][] r = ring;
            int next = 0;
            long timed = 0;
            long cpuStart = -1;
            for (;;) {
                int p = phase;
                if (p == TIMED && cpuStart < 0) {
                    cpuStart = threadBean.getCurrentThreadCpuTime();
                } else if (p == STOP) {
                    if (cpuStart >= 0) {
                        timedCpuNanos = threadBean.getCurrentThreadCpuTime() - cpuStart;
                    }
                    break;
                }
                for (int k = 0; k < CHUNK; k++) {
                    // Stored in a heap array that outlives the loop, so C2 cannot remove the allocation.
                    r[next] = new byte[OBJECT_SIZE];
                    next = (next + 1) & (RING - 1);
                }
                // A chunk counts when it began in the timed phase: at most one chunk per thread
                // is miscounted at each end of the wall-clock phase, which cancels out on average.
                // The CPU time covers exactly the counted chunks.
                if (p == TIMED) {
                    timed += CHUNK;
                }
            }
            timedAllocations = timed;
        }
    }

    public static void main(String[] args) throws InterruptedException {
        int threads = 1;
        long warmupMs = 1000;
        long measureMs = 2000;
        String collectorKind = "none";
        String filterKind = "none";
        int depth = 10;
        int sessions = 1;
        for (int i = 0; i < args.length; i++) {
            String value = i + 1 < args.length ? args[i + 1] : null;
            switch (args[i]) {
                case "--threads": threads = Integer.parseInt(value); break;
                case "--warmup-ms": warmupMs = Long.parseLong(value); break;
                case "--measure-ms": measureMs = Long.parseLong(value); break;
                case "--collector": collectorKind = value; break;
                case "--filter": filterKind = value; break;
                case "--depth": depth = Integer.parseInt(value); break;
                case "--sessions": sessions = Integer.parseInt(value); break;
                default: throw new IllegalArgumentException("unknown option " + args[i]);
            }
            i++;
        }
        if (threads < 1 || depth < 3 || measureMs < 1 || warmupMs < 0 || sessions < 1) {
            throw new IllegalArgumentException(
                    "need --threads >= 1, --depth >= 3, --measure-ms >= 1, --warmup-ms >= 0, --sessions >= 1");
        }

        List<Worker> workers = new ArrayList<>();
        for (int i = 0; i < threads; i++) {
            workers.add(new Worker(i, depth));
        }
        // Both are made before the warm-up: the first use of the agent's API prepares the JVM
        // (a collection among other things), which is no part of what is measured.
        // With --sessions N, N sessions record at once, each with a collector and filter of its own.
        List<Collector> collectors = new ArrayList<>();
        List<AllocationFilter> filters = new ArrayList<>();
        for (int i = 0; i < sessions; i++) {
            collectors.add(collector(collectorKind));
            filters.add(filter(filterKind, workers));
        }
        Collector collector = collectors.get(0);
        if (collector == null && filters.get(0) != null) {
            throw new IllegalArgumentException("a filter needs a collector");
        }

        // The CPU time of the counted chunks is printed besides the wall time for runs by hand: with
        // several threads, their ratio shows how many threads were on a CPU rather than waiting.
        // Loaded here, so that the workers' first use inside the timed phase loads nothing.
        ManagementFactory.getThreadMXBean().getCurrentThreadCpuTime();

        for (Worker w : workers) {
            w.start();
        }
        Thread.sleep(warmupMs);

        List<ProfilingSession> started = new ArrayList<>();
        if (collector != null) {
            for (int i = 0; i < sessions; i++) {
                started.add(ProfilingSession.start(collectors.get(i), filters.get(i)));
            }
        }
        long start = System.nanoTime();
        phase = TIMED;
        Thread.sleep(measureMs);
        phase = STOP;
        long elapsed = System.nanoTime() - start;
        for (Worker w : workers) {
            w.join();
        }
        for (int i = started.size() - 1; i >= 0; i--) {
            started.get(i).close();
        }

        long allocations = 0;
        long cpu = 0;
        for (Worker w : workers) {
            allocations += w.timedAllocations();
            cpu += w.timedCpuNanos();
        }
        // The least that any session recorded: each one must have seen every allocation.
        long recorded = recordedBytes(collector);
        for (int i = 0; i < sessions; i++) {
            recorded = Math.min(recorded, recordedBytes(collectors.get(i)));
            if (filters.get(i) != null) {
                filters.get(i).close();
            }
            if (collectors.get(i) != null) {
                collectors.get(i).close();
            }
        }
        if (allocations == 0) {
            throw new IllegalStateException("no allocation in the timed phase; lengthen --measure-ms");
        }
        System.out.printf(Locale.ROOT,
                "RESULT threads=%d allocations=%d elapsed_ns=%d ns_per_alloc=%.3f cpu_ns_per_alloc=%.3f recorded_bytes=%d%n",
                threads, allocations, elapsed, (double) elapsed / allocations, (double) cpu / allocations, recorded);
    }
}
