package orvelle.quillhaven.bench;

import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import orvelle.quillhaven.CallTreeCollector;
import orvelle.quillhaven.ProfilingSession;
import orvelle.quillhaven.TrieNode;

/**
 * Benchmark of the call-tree collector. The driver runs every measurement in a JVM of its own and
 * interleaves the configurations over rounds, then prints them side by side:
 *
 * <ul>
 *   <li>ns per allocation at stack depths 10 and 100 with six agents: a floor agent whose
 *       handler returns at once, reference agents whose handler makes only GetStackTrace (of the
 *       current thread as null, or of the event's thread), or GetStackTrace and the JVMTI calls
 *       that naming every frame needs, Quillhaven with a CallTreeCollector in an active session,
 *       and the same collector recording the allocated types;
 *   <li>native memory per tree node (resident set before and after) for a wide tree of 1.1
 *       million nodes (ten children per node, six levels) and a deep one of a million (a thousand
 *       chains a thousand frames long);
 *   <li>export time of trees of 11 thousand and of a million nodes.
 * </ul>
 *
 * Frame keys here are as long as real ones ({@code Lorvelle/quillhaven/bench/CallTreeBench;::m3(III)V},
 * 52 bytes).
 */
public final class CallTreeBench {
    private static final int ROUNDS = Integer.parseInt(System.getenv().getOrDefault("BENCH_CALL_TREE_ROUNDS", "5").trim());
    // The options of the reference agent, then Quillhaven's call-tree collector.
    private static final String[] AGENTS = {"floor", "stack", "stack-thread", "walk", "Quillhaven", "Quillhaven types"};
    private static final String[] LABELS = {"floor", "stack walk", "stack(thread)", "naming", "Quillhaven", "with types"};
    private static final int QUILLHAVEN = 4;
    private static final int WITH_TYPES = 5;
    private static final int STACK = 1;
    private static final int NAMING = 3;
    private static final int[] DEPTHS = {10, 100};

    static volatile Object[] kept = new Object[4096];
    private static int walkedFrames = -1;

    public static void main(String[] args) throws Exception {
        switch (args[0]) {
            case "driver" -> driver(args[1], args[2], args[3], args[4]);
            case "alloc" -> alloc(Integer.parseInt(args[1]), args.length > 2, args.length > 3);
            case "memory" -> memory(args[1]);
            case "export" -> export();
            default -> throw new IllegalArgumentException("unknown mode " + args[0]);
        }
    }

    // ---- driver ----

    private static void driver(String java, String classpath, String quillhaven, String walkAgent) throws Exception {
        // The machine's load drifts between JVMs far more than runs vary within one, so every
        // figure is also given as a ratio within one round, and the order of the agents alternates
        // by round.
        double[][][] ns = new double[DEPTHS.length][AGENTS.length][ROUNDS];
        double[][] toStack = new double[DEPTHS.length][ROUNDS];
        double[][] toNaming = new double[DEPTHS.length][ROUNDS];
        double[][] threadToNull = new double[DEPTHS.length][ROUNDS];
        double[][] typesToPlain = new double[DEPTHS.length][ROUNDS];
        System.out.println("ns per allocation of byte[16] (fastest of 7 runs of a JVM), each agent in a JVM of its own,");
        System.out.println("interleaved over " + ROUNDS + " rounds (BENCH_CALL_TREE_ROUNDS). stack walk: GetStackTrace alone (thread null);");
        System.out.println("stack(thread): the same given the event's thread; naming: GetStackTrace + the three naming calls per frame");
        for (int round = 0; round < ROUNDS; round++) {
            for (int d = 0; d < DEPTHS.length; d++) {
                StringBuilder line = new StringBuilder(String.format(Locale.ROOT, "round %d depth %3d:", round + 1, DEPTHS[d]));
                for (int i = 0; i < AGENTS.length; i++) {
                    int a = round % 2 == 0 ? i : AGENTS.length - 1 - i;
                    List<String> command = new ArrayList<>(List.of(java, "-Xms512m", "-Xmx512m"));
                    command.add(a >= QUILLHAVEN ? "-agentpath:" + quillhaven : "-agentpath:" + walkAgent + "=" + AGENTS[a]);
                    command.addAll(List.of("-cp", classpath, CallTreeBench.class.getName(), "alloc", String.valueOf(DEPTHS[d])));
                    if (a >= QUILLHAVEN) {
                        command.add("collect");
                    }
                    if (a == WITH_TYPES) {
                        command.add("types");
                    }
                    Map<String, String> result = run(command);
                    if (Integer.parseInt(result.get("frames")) != DEPTHS[d]) {
                        throw new IllegalStateException("stack of " + result.get("frames") + " frames, not " + DEPTHS[d]);
                    }
                    ns[d][a][round] = Double.parseDouble(result.get("min_ns_per_alloc"));
                }
                toStack[d][round] = ns[d][QUILLHAVEN][round] / ns[d][STACK][round];
                toNaming[d][round] = ns[d][QUILLHAVEN][round] / ns[d][NAMING][round];
                threadToNull[d][round] = ns[d][2][round] / ns[d][STACK][round];
                typesToPlain[d][round] = ns[d][WITH_TYPES][round] / ns[d][QUILLHAVEN][round];
                for (int a = 0; a < AGENTS.length; a++) {
                    line.append(String.format(Locale.ROOT, "  %s %.0f", LABELS[a], ns[d][a][round]));
                }
                line.append(String.format(Locale.ROOT, "  -> %.3f x stack walk", toStack[d][round]));
                System.out.println(line);
            }
        }
        System.out.println();
        System.out.println("median of rounds   floor ns  stack ns  stack(thread) ns  naming ns  Quillhaven ns  Q/stack  Q/naming  thread/null"
                + "  with types ns  types/Q");
        for (int d = 0; d < DEPTHS.length; d++) {
            System.out.printf(Locale.ROOT, "depth %3d          %8.0f  %8.0f  %16.0f  %9.0f  %13.0f  %7.3f  %8.3f  %11.3f  %13.0f  %7.3f%n",
                    DEPTHS[d], median(ns[d][0]), median(ns[d][1]), median(ns[d][2]), median(ns[d][3]), median(ns[d][4]),
                    median(toStack[d]), median(toNaming[d]), median(threadToNull[d]), median(ns[d][WITH_TYPES]),
                    median(typesToPlain[d]));
        }
        double d10 = median(toStack[0]);
        System.out.printf(Locale.ROOT, "target: call tree at depth 10 <= 1.5 x GetStackTrace alone (paired median): %.3f %s%n",
                d10, d10 <= 1.5 ? "PASS" : "MISS");

        System.out.println();
        System.out.println("native memory per call-tree node, object counts included (resident set before and after recording the tree,"
                + " median of 3 JVMs)");
        for (String shape : new String[] {"wide", "deep"}) {
            // The resident set moves by tens of megabytes from run to run: the median of three JVMs.
            long[] measured = new long[3];
            long nodes = 0;
            Map<String, String> result = null;
            for (int run = 0; run < measured.length; run++) {
                result = run(List.of(java, "-Xms2g", "-Xmx2g", "-XX:+AlwaysPreTouch",
                        "-agentpath:" + quillhaven, "-cp", classpath, CallTreeBench.class.getName(), "memory", shape));
                nodes = Long.parseLong(result.get("nodes"));
                measured[run] = Long.parseLong(result.get("bytes"));
            }
            Arrays.sort(measured);
            long bytes = measured[1];
            System.out.printf(Locale.ROOT, "%-5s %,10d nodes, depth %4s: %,12d bytes, %6.1f bytes per node %s%n", shape, nodes,
                    result.get("depth"), bytes, bytes / (double) nodes, bytes / (double) nodes <= 200 ? "PASS (<= 200)" : "MISS (> 200)");
        }

        System.out.println();
        System.out.println("export (CallTreeCollector.root(), session closed; median of 3, on the main thread's default stack)");
        Map<String, String> result = run(List.of(java, "-Xms3g", "-Xmx3g", "-agentpath:" + quillhaven, "-cp", classpath,
                CallTreeBench.class.getName(), "export"));
        for (String shape : new String[] {"small", "wide", "deep"}) {
            System.out.printf(Locale.ROOT, "%-5s %,10d nodes, depth %4s: %8.1f ms, %6.0f ns per node%n", shape,
                    Long.parseLong(result.get(shape + "_nodes")), result.get(shape + "_depth"),
                    Double.parseDouble(result.get(shape + "_ms")),
                    1e6 * Double.parseDouble(result.get(shape + "_ms")) / Long.parseLong(result.get(shape + "_nodes")));
        }
    }

    private static double median(double[] values) {
        double[] sorted = values.clone();
        Arrays.sort(sorted);
        return sorted[sorted.length / 2];
    }

    /** Runs a benchmark JVM and returns the key=value pairs of its RESULT lines. */
    private static Map<String, String> run(List<String> command) throws Exception {
        Process process = new ProcessBuilder(command).redirectErrorStream(true).start();
        Map<String, String> result = new LinkedHashMap<>();
        StringBuilder output = new StringBuilder();
        try (BufferedReader in = new BufferedReader(new InputStreamReader(process.getInputStream(), StandardCharsets.UTF_8))) {
            for (String line; (line = in.readLine()) != null; ) {
                output.append(line).append('\n');
                if (line.startsWith("RESULT ")) {
                    for (String pair : line.substring(7).trim().split(" +")) {
                        String[] kv = pair.split("=", 2);
                        result.put(kv[0], kv[1]);
                    }
                }
            }
        }
        if (process.waitFor() != 0 || result.isEmpty()) {
            throw new IllegalStateException("benchmark JVM failed: " + command + "\n" + output);
        }
        return result;
    }

    // ---- allocation cost ----

    private static void alloc(int depth, boolean collect, boolean types) throws Exception {
        CallTreeCollector calls = !collect ? null : types ? CallTreeCollector.recordingTypes() : new CallTreeCollector();
        ProfilingSession session = collect ? ProfilingSession.start(calls) : null;
        int perRun = depth <= 10 ? 20_000 : 3_000;
        walkedFrames = 0;
        measure(depth, 1);
        int frames = walkedFrames;
        walkedFrames = -1;
        long warm = System.nanoTime() + 1_000_000_000L;
        while (System.nanoTime() < warm) {
            measure(depth, perRun / 10);
        }
        long[] times = new long[7];
        for (int i = 0; i < times.length; i++) {
            times[i] = measure(depth, perRun);
        }
        Arrays.sort(times);
        if (collect) {
            session.close();
            calls.close();
        }
        System.out.printf(Locale.ROOT, "RESULT min_ns_per_alloc=%.1f frames=%d%n", times[0] / (double) perRun, frames);
    }

    // main -> alloc -> measure -> atDepth ... -> allocate: depth - 4 frames of atDepth.
    private static long measure(int depth, int count) {
        long start = System.nanoTime();
        atDepth(depth - 5, count);
        return System.nanoTime() - start;
    }

    private static void atDepth(int left, int count) {
        if (left > 0) {
            atDepth(left - 1, count);
        } else {
            allocate(count);
        }
    }

    private static void allocate(int count) {
        if (walkedFrames == 0) {
            walkedFrames = StackWalker.getInstance().walk(frames -> frames.count()).intValue();
        }
        Object[] into = kept;
        for (int i = 0; i < count; i++) {
            into[i & 4095] = new byte[16];
        }
    }

    // ---- trees of a million nodes ----

    private static long residentBytes() throws Exception {
        String[] statm = Files.readString(Path.of("/proc/self/statm")).trim().split(" ");
        return Long.parseLong(statm[1]) * 4096;
    }

    // main -> memory/export -> build -> `levels` frames m0..m9 chosen by the digits of p -> `tail`
    // frames of recurse. The allocation is in the innermost frame.
    private static void build(String shape, boolean warmUp) {
        switch (shape) {
            case "small" -> build(4, 10_000, 0);
            case "wide" -> build(6, warmUp ? 5_000 : 1_000_000, 0);
            case "deep" -> build(3, warmUp ? 20 : 1_000, 994);
            default -> throw new IllegalArgumentException(shape);
        }
    }

    private static void build(int levels, int paths, int tail) {
        for (int p = 0; p < paths; p++) {
            int l = levels;
            switch (p % 10) { case 0 -> m0(p / 10, l - 1, tail); case 1 -> m1(p / 10, l - 1, tail); case 2 -> m2(p / 10, l - 1, tail); case 3 -> m3(p / 10, l - 1, tail); case 4 -> m4(p / 10, l - 1, tail); case 5 -> m5(p / 10, l - 1, tail); case 6 -> m6(p / 10, l - 1, tail); case 7 -> m7(p / 10, l - 1, tail); case 8 -> m8(p / 10, l - 1, tail); case 9 -> m9(p / 10, l - 1, tail); default -> throw new AssertionError(); }
        }
    }

    private static void recurse(int left) {
        if (left > 0) {
            recurse(left - 1);
        } else {
            kept[0] = new byte[8];
        }
    }

    static void m0(int p, int l, int tail) {
        if (l > 0) {
            switch (p % 10) { case 0 -> m0(p / 10, l - 1, tail); case 1 -> m1(p / 10, l - 1, tail); case 2 -> m2(p / 10, l - 1, tail); case 3 -> m3(p / 10, l - 1, tail); case 4 -> m4(p / 10, l - 1, tail); case 5 -> m5(p / 10, l - 1, tail); case 6 -> m6(p / 10, l - 1, tail); case 7 -> m7(p / 10, l - 1, tail); case 8 -> m8(p / 10, l - 1, tail); case 9 -> m9(p / 10, l - 1, tail); default -> throw new AssertionError(); }
        } else if (tail > 0) {
            recurse(tail - 1);
        } else {
            kept[p & 4095] = new byte[8];
        }
    }

    static void m1(int p, int l, int tail) {
        if (l > 0) {
            switch (p % 10) { case 0 -> m0(p / 10, l - 1, tail); case 1 -> m1(p / 10, l - 1, tail); case 2 -> m2(p / 10, l - 1, tail); case 3 -> m3(p / 10, l - 1, tail); case 4 -> m4(p / 10, l - 1, tail); case 5 -> m5(p / 10, l - 1, tail); case 6 -> m6(p / 10, l - 1, tail); case 7 -> m7(p / 10, l - 1, tail); case 8 -> m8(p / 10, l - 1, tail); case 9 -> m9(p / 10, l - 1, tail); default -> throw new AssertionError(); }
        } else if (tail > 0) {
            recurse(tail - 1);
        } else {
            kept[p & 4095] = new byte[8];
        }
    }

    static void m2(int p, int l, int tail) {
        if (l > 0) {
            switch (p % 10) { case 0 -> m0(p / 10, l - 1, tail); case 1 -> m1(p / 10, l - 1, tail); case 2 -> m2(p / 10, l - 1, tail); case 3 -> m3(p / 10, l - 1, tail); case 4 -> m4(p / 10, l - 1, tail); case 5 -> m5(p / 10, l - 1, tail); case 6 -> m6(p / 10, l - 1, tail); case 7 -> m7(p / 10, l - 1, tail); case 8 -> m8(p / 10, l - 1, tail); case 9 -> m9(p / 10, l - 1, tail); default -> throw new AssertionError(); }
        } else if (tail > 0) {
            recurse(tail - 1);
        } else {
            kept[p & 4095] = new byte[8];
        }
    }

    static void m3(int p, int l, int tail) {
        if (l > 0) {
            switch (p % 10) { case 0 -> m0(p / 10, l - 1, tail); case 1 -> m1(p / 10, l - 1, tail); case 2 -> m2(p / 10, l - 1, tail); case 3 -> m3(p / 10, l - 1, tail); case 4 -> m4(p / 10, l - 1, tail); case 5 -> m5(p / 10, l - 1, tail); case 6 -> m6(p / 10, l - 1, tail); case 7 -> m7(p / 10, l - 1, tail); case 8 -> m8(p / 10, l - 1, tail); case 9 -> m9(p / 10, l - 1, tail); default -> throw new AssertionError(); }
        } else if (tail > 0) {
            recurse(tail - 1);
        } else {
            kept[p & 4095] = new byte[8];
        }
    }

    static void m4(int p, int l, int tail) {
        if (l > 0) {
            switch (p % 10) { case 0 -> m0(p / 10, l - 1, tail); case 1 -> m1(p / 10, l - 1, tail); case 2 -> m2(p / 10, l - 1, tail); case 3 -> m3(p / 10, l - 1, tail); case 4 -> m4(p / 10, l - 1, tail); case 5 -> m5(p / 10, l - 1, tail); case 6 -> m6(p / 10, l - 1, tail); case 7 -> m7(p / 10, l - 1, tail); case 8 -> m8(p / 10, l - 1, tail); case 9 -> m9(p / 10, l - 1, tail); default -> throw new AssertionError(); }
        } else if (tail > 0) {
            recurse(tail - 1);
        } else {
            kept[p & 4095] = new byte[8];
        }
    }

    static void m5(int p, int l, int tail) {
        if (l > 0) {
            switch (p % 10) { case 0 -> m0(p / 10, l - 1, tail); case 1 -> m1(p / 10, l - 1, tail); case 2 -> m2(p / 10, l - 1, tail); case 3 -> m3(p / 10, l - 1, tail); case 4 -> m4(p / 10, l - 1, tail); case 5 -> m5(p / 10, l - 1, tail); case 6 -> m6(p / 10, l - 1, tail); case 7 -> m7(p / 10, l - 1, tail); case 8 -> m8(p / 10, l - 1, tail); case 9 -> m9(p / 10, l - 1, tail); default -> throw new AssertionError(); }
        } else if (tail > 0) {
            recurse(tail - 1);
        } else {
            kept[p & 4095] = new byte[8];
        }
    }

    static void m6(int p, int l, int tail) {
        if (l > 0) {
            switch (p % 10) { case 0 -> m0(p / 10, l - 1, tail); case 1 -> m1(p / 10, l - 1, tail); case 2 -> m2(p / 10, l - 1, tail); case 3 -> m3(p / 10, l - 1, tail); case 4 -> m4(p / 10, l - 1, tail); case 5 -> m5(p / 10, l - 1, tail); case 6 -> m6(p / 10, l - 1, tail); case 7 -> m7(p / 10, l - 1, tail); case 8 -> m8(p / 10, l - 1, tail); case 9 -> m9(p / 10, l - 1, tail); default -> throw new AssertionError(); }
        } else if (tail > 0) {
            recurse(tail - 1);
        } else {
            kept[p & 4095] = new byte[8];
        }
    }

    static void m7(int p, int l, int tail) {
        if (l > 0) {
            switch (p % 10) { case 0 -> m0(p / 10, l - 1, tail); case 1 -> m1(p / 10, l - 1, tail); case 2 -> m2(p / 10, l - 1, tail); case 3 -> m3(p / 10, l - 1, tail); case 4 -> m4(p / 10, l - 1, tail); case 5 -> m5(p / 10, l - 1, tail); case 6 -> m6(p / 10, l - 1, tail); case 7 -> m7(p / 10, l - 1, tail); case 8 -> m8(p / 10, l - 1, tail); case 9 -> m9(p / 10, l - 1, tail); default -> throw new AssertionError(); }
        } else if (tail > 0) {
            recurse(tail - 1);
        } else {
            kept[p & 4095] = new byte[8];
        }
    }

    static void m8(int p, int l, int tail) {
        if (l > 0) {
            switch (p % 10) { case 0 -> m0(p / 10, l - 1, tail); case 1 -> m1(p / 10, l - 1, tail); case 2 -> m2(p / 10, l - 1, tail); case 3 -> m3(p / 10, l - 1, tail); case 4 -> m4(p / 10, l - 1, tail); case 5 -> m5(p / 10, l - 1, tail); case 6 -> m6(p / 10, l - 1, tail); case 7 -> m7(p / 10, l - 1, tail); case 8 -> m8(p / 10, l - 1, tail); case 9 -> m9(p / 10, l - 1, tail); default -> throw new AssertionError(); }
        } else if (tail > 0) {
            recurse(tail - 1);
        } else {
            kept[p & 4095] = new byte[8];
        }
    }

    static void m9(int p, int l, int tail) {
        if (l > 0) {
            switch (p % 10) { case 0 -> m0(p / 10, l - 1, tail); case 1 -> m1(p / 10, l - 1, tail); case 2 -> m2(p / 10, l - 1, tail); case 3 -> m3(p / 10, l - 1, tail); case 4 -> m4(p / 10, l - 1, tail); case 5 -> m5(p / 10, l - 1, tail); case 6 -> m6(p / 10, l - 1, tail); case 7 -> m7(p / 10, l - 1, tail); case 8 -> m8(p / 10, l - 1, tail); case 9 -> m9(p / 10, l - 1, tail); default -> throw new AssertionError(); }
        } else if (tail > 0) {
            recurse(tail - 1);
        } else {
            kept[p & 4095] = new byte[8];
        }
    }

    private static long[] countNodes(TrieNode node, int depth, long[] into) {
        into[0] += node.children().size();
        into[1] = Math.max(into[1], depth);
        for (TrieNode child : node.children().values()) {
            countNodes(child, depth + 1, into);
        }
        return into;
    }

    private static void memory(String shape) throws Exception {
        try (CallTreeCollector warm = new CallTreeCollector()) {
            try (ProfilingSession session = ProfilingSession.start(warm)) {
                build(shape, true);
            }
        }
        System.gc();
        long before = residentBytes();
        try (CallTreeCollector calls = new CallTreeCollector()) {
            try (ProfilingSession session = ProfilingSession.start(calls)) {
                build(shape, false);
            }
            long after = residentBytes();
            long[] counted = countNodes(calls.root(), 0, new long[2]);
            System.out.printf(Locale.ROOT, "RESULT nodes=%d depth=%d bytes=%d%n", counted[0], counted[1], after - before);
        }
    }

    private static void export() {
        StringBuilder result = new StringBuilder("RESULT");
        for (String shape : new String[] {"small", "wide", "deep"}) {
            try (CallTreeCollector calls = new CallTreeCollector()) {
                try (ProfilingSession session = ProfilingSession.start(calls)) {
                    build(shape, false);
                }
                long[] times = new long[3];
                long[] counted = null;
                for (int i = 0; i < times.length; i++) {
                    long start = System.nanoTime();
                    TrieNode root = calls.root();
                    times[i] = System.nanoTime() - start;
                    if (counted == null) {
                        counted = countNodes(root, 0, new long[2]);
                    }
                }
                Arrays.sort(times);
                result.append(String.format(Locale.ROOT, " %s_nodes=%d %s_depth=%d %s_ms=%.1f", shape, counted[0], shape,
                        counted[1], shape, times[1] / 1e6));
            }
            System.gc();
        }
        System.out.println(result);
    }
}
