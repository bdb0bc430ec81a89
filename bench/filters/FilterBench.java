package orvelle.quillhaven.bench;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicInteger;
import orvelle.quillhaven.AllocationFilter;
import orvelle.quillhaven.Filters;
import orvelle.quillhaven.ProfilingSession;
import orvelle.quillhaven.TotalsCollector;

/**
 * What a filter adds per allocation sample: ns per {@code byte[16]} with a totals collector alone
 * and with each filter accepting or rejecting every sample, on 1 and 8 threads. Every
 * configuration runs in a JVM of its own; the table shows them side by side with their ratio to
 * the collector without a filter.
 *
 * <pre>{@code java -cp quillhaven.jar:filter-bench.jar orvelle.quillhaven.bench.FilterBench \
 *     --java /path/to/java --agent /path/to/libQuillhaven.so --classpath quillhaven.jar:filter-bench.jar}</pre>
 */
public final class FilterBench {
    private static final String[] CONFIGURATIONS = {"none", "class-accept", "class-reject", "thread-accept", "thread-reject"};
    private static final String[] LABELS = {"no filter", "class filter, accepting", "class filter, rejecting",
            "thread filter, accepting", "thread filter, rejecting"};
    private static final int[] THREADS = {1, 8};
    /** Allocations per measured round, over all threads. */
    private static final int ROUND = 400_000;
    private static final int WARMUP_ROUNDS = 2;
    private static final int ROUNDS = 9;

    private FilterBench() {}

    public static void main(String[] args) throws Exception {
        if (args.length == 3 && args[0].equals("--run")) {
            System.out.println("ns/alloc " + runOne(args[1], Integer.parseInt(args[2])));
            return;
        }
        String java = option(args, "--java");
        String agent = option(args, "--agent");
        String classpath = option(args, "--classpath");
        double[][] ns = new double[CONFIGURATIONS.length][THREADS.length];
        for (int c = 0; c < CONFIGURATIONS.length; c++) {
            for (int t = 0; t < THREADS.length; t++) {
                ns[c][t] = inOwnJvm(java, agent, classpath, CONFIGURATIONS[c], THREADS[t]);
            }
        }
        System.out.println();
        System.out.println("ns per byte[16] allocation, totals collector installed (8 threads: wall time / all");
        System.out.println("allocations); median of " + ROUNDS + " rounds of " + ROUND + " allocations, one JVM per cell");
        System.out.printf("%-26s %10s %7s %9s %10s %7s %9s%n", "", "1 thread", "ratio", "+ns", "8 threads", "ratio", "+ns");
        for (int c = 0; c < CONFIGURATIONS.length; c++) {
            StringBuilder row = new StringBuilder(String.format("%-26s", LABELS[c]));
            for (int t = 0; t < THREADS.length; t++) {
                row.append(String.format(" %10.0f %7.2f %9.0f", ns[c][t], ns[c][t] / ns[0][t], ns[c][t] - ns[0][t]));
            }
            System.out.println(row);
        }
    }

    private static String option(String[] args, String name) {
        for (int i = 0; i + 1 < args.length; i++) {
            if (args[i].equals(name)) {
                return args[i + 1];
            }
        }
        throw new IllegalArgumentException("missing " + name + " <value>");
    }

    private static double inOwnJvm(String java, String agent, String classpath, String configuration, int threads)
            throws IOException, InterruptedException {
        Process process = new ProcessBuilder(java, "-Xms1g", "-Xmx1g", "-agentpath:" + agent, "-cp", classpath,
                FilterBench.class.getName(), "--run", configuration, Integer.toString(threads))
                .redirectErrorStream(true).start();
        double result = Double.NaN;
        try (BufferedReader out = new BufferedReader(new InputStreamReader(process.getInputStream()))) {
            for (String line; (line = out.readLine()) != null; ) {
                if (line.startsWith("ns/alloc ")) {
                    result = Double.parseDouble(line.substring(9));
                } else {
                    System.out.println("[" + configuration + ", " + threads + "] " + line);
                }
            }
        }
        if (process.waitFor() != 0 || Double.isNaN(result)) {
            throw new IllegalStateException(configuration + " on " + threads + " threads failed");
        }
        System.out.printf("%-14s %d thread(s): %.0f ns%n", configuration, threads, result);
        return result;
    }

    /** Kept reachable so that the JIT cannot remove the allocations. */
    static volatile Object[][] kept;

    private static double runOne(String configuration, int threadCount) throws InterruptedException {
        int perThread = ROUND / threadCount;
        kept = new Object[threadCount][1024];
        AtomicInteger round = new AtomicInteger();
        AtomicInteger done = new AtomicInteger();
        AtomicBoolean finish = new AtomicBoolean();
        List<Thread> workers = new ArrayList<>();
        for (int t = 0; t < threadCount; t++) {
            Object[] into = kept[t];
            workers.add(new Thread(() -> {
                int seen = 0;
                while (true) {
                    while (round.get() == seen && !finish.get()) {
                        Thread.onSpinWait();
                    }
                    if (finish.get()) {
                        return;
                    }
                    seen = round.get();
                    for (int i = 0; i < perThread; i++) {
                        into[i & 1023] = new byte[16];
                    }
                    done.incrementAndGet();
                }
            }, "worker-" + t));
        }
        Thread neverStarted = new Thread(() -> {});
        try (TotalsCollector totals = new TotalsCollector();
                AllocationFilter filter = filterFor(configuration, workers, neverStarted)) {
            workers.forEach(Thread::start);
            double[] ns = new double[ROUNDS];
            try (ProfilingSession session = ProfilingSession.start(totals, filter)) {
                for (int r = 0; r < WARMUP_ROUNDS + ROUNDS; r++) {
                    done.set(0);
                    long start = System.nanoTime();
                    round.incrementAndGet();
                    while (done.get() < threadCount) {
                        Thread.onSpinWait();
                    }
                    long elapsed = System.nanoTime() - start;
                    if (r >= WARMUP_ROUNDS) {
                        ns[r - WARMUP_ROUNDS] = (double) elapsed / (perThread * (long) threadCount);
                    }
                }
            }
            finish.set(true);
            for (Thread worker : workers) {
                worker.join();
            }
            long expected = configuration.endsWith("reject") ? 0 : (WARMUP_ROUNDS + ROUNDS) * (long) perThread * threadCount * 32;
            // The accepting filters pass every worker allocation (and a few of the JVM's own).
            if (configuration.endsWith("reject") ? totals.bytes() > 1 << 20 : totals.bytes() < expected) {
                throw new IllegalStateException(configuration + " counted " + totals.bytes() + ", expected about " + expected);
            }
            Arrays.sort(ns);
            return ns[ROUNDS / 2];
        }
    }

    private static AllocationFilter filterFor(String configuration, List<Thread> workers, Thread neverStarted) {
        switch (configuration) {
            case "none":
                return null;
            case "class-accept":
                return Filters.ofClasses(byte[].class);
            case "class-reject":
                return Filters.ofClasses(String.class);
            case "thread-accept":
                return Filters.ofThreads(workers);
            case "thread-reject":
                return Filters.ofThreads(neverStarted);
            default:
                throw new IllegalArgumentException("unknown configuration " + configuration);
        }
    }
}
