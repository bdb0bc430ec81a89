package orvelle.quillhaven.bench;

import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.concurrent.TimeUnit;
import java.util.function.ToDoubleFunction;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * Runs {@link AllocationWorkload} once per configuration and thread count in a fresh JVM, over
 * several rounds interleaved A B A B, and prints ns per allocation (median and spread) with the
 * ratio of each configuration to the floor: the agent-shaped JVMTI set-up with an empty handler.
 *
 * <pre>
 * java -cp quillhaven-bench.jar orvelle.quillhaven.bench.BenchDriver \
 *     --java /path/to/java --agent libQuillhaven.so --floor libQuillhavenFloorAgent.so \
 *     --classpath quillhaven.jar:quillhaven-bench.jar
 * </pre>
 *
 * Knobs, from the environment: {@code BENCH_ROUNDS} (7), {@code BENCH_WARMUP_MS} (800),
 * {@code BENCH_MEASURE_MS} (1500), {@code BENCH_THREADS} ("1,8"), {@code BENCH_CONFIGS} (names
 * from the tables below, comma-separated; default: the main table), {@code BENCH_JVM_OPTS}
 * (extra options for every benchmark JVM), {@code BENCH_JDK} (the home of the JDK whose java runs
 * the benchmark JVMs, in place of {@code --java}; e.g. a JDK 25). Target misses are reported, not failed: the driver
 * exits non-zero only when a run fails.
 */
public final class BenchDriver {
    enum Load { NONE, FLOOR, AGENT }

    /**
     * One configuration: what is loaded and what the workload is asked to do.
     *
     * @param agentOptions the options string of the loaded library ("" for none)
     * @param target the largest acceptable ratio to the floor, or null for none
     */
    record Config(String name, Load load, String agentOptions, String collector, String filter, int depth,
                  Double target) {}

    private static final String FLOOR = "floor";
    private static final int DEPTH = 10;

    /** What {@code make bench} runs. A new collector or filter is one more line here. */
    static final List<Config> CONFIGS = mainTable();

    /**
     * Floor variants that add the agent's per-sample steps one at a time, to take a gap between
     * the agent and the floor apart; run them with e.g. BENCH_CONFIGS=floor,floor+mutex,disabled.
     */
    static final List<Config> DIAGNOSTICS = List.of(
            new Config("floor+mutex", Load.FLOOR, "mutex", "none", "none", DEPTH, null),
            new Config("floor+pin", Load.FLOOR, "pin", "none", "none", DEPTH, null),
            new Config("floor+count", Load.FLOOR, "count", "none", "none", DEPTH, null));

    private static List<Config> mainTable() {
        List<Config> t = new ArrayList<>();
        t.add(new Config("no agent", Load.NONE, "", "none", "none", DEPTH, null));
        t.add(new Config(FLOOR, Load.FLOOR, "", "none", "none", DEPTH, null));
        t.add(new Config("disabled", Load.AGENT, "", "none", "none", DEPTH, 1.10));
        t.add(new Config("totals", Load.AGENT, "", "totals", "none", DEPTH, 1.15));
        t.add(new Config("per-type", Load.AGENT, "", "per-type", "none", DEPTH, 1.5));
        t.add(new Config("call-tree d10", Load.AGENT, "", "call-tree", "none", 10, null));
        t.add(new Config("call-tree d100", Load.AGENT, "", "call-tree", "none", 100, null));
        t.add(new Config("class filter accepts", Load.AGENT, "", "totals", "class-accept", DEPTH, null));
        t.add(new Config("class filter rejects", Load.AGENT, "", "totals", "class-reject", DEPTH, null));
        t.add(new Config("thread filter accepts", Load.AGENT, "", "totals", "thread-accept", DEPTH, null));
        t.add(new Config("thread filter rejects", Load.AGENT, "", "totals", "thread-reject", DEPTH, null));
        return List.copyOf(t);
    }

    private static final Pattern RESULT = Pattern.compile(
            "^RESULT threads=(\\d+) allocations=(\\d+) elapsed_ns=(\\d+) ns_per_alloc=([0-9.]+) cpu_ns_per_alloc=([0-9.]+)"
                    + " recorded_bytes=(-?\\d+)$",
            Pattern.MULTILINE);

    private final String java;
    private final String agent;
    private final String floor;
    private final String classpath;
    private final int rounds = intEnv("BENCH_ROUNDS", 7);
    private final long warmupMs = intEnv("BENCH_WARMUP_MS", 800);
    private final long measureMs = intEnv("BENCH_MEASURE_MS", 1500);
    private final List<Integer> threadCounts = parseThreads(env("BENCH_THREADS", "1,8"));
    private final List<String> jvmOptions = split(env("BENCH_JVM_OPTS", ""));
    private final List<Config> configs = selectConfigs(env("BENCH_CONFIGS", ""));

    /** One run's figures. */
    record Run(double nsPerAlloc, long allocations, long recordedBytes) {}

    private BenchDriver(String java, String agent, String floor, String classpath) {
        this.java = java;
        this.agent = agent;
        this.floor = floor;
        this.classpath = classpath;
    }

    public static void main(String[] args) throws IOException, InterruptedException {
        Map<String, String> options = new LinkedHashMap<>();
        for (int i = 0; i + 1 < args.length; i += 2) {
            options.put(args[i], args[i + 1]);
        }
        for (String required : List.of("--java", "--agent", "--floor", "--classpath")) {
            if (!options.containsKey(required)) {
                System.err.println("usage: BenchDriver --java PATH --agent LIB --floor LIB --classpath CP");
                System.exit(2);
            }
        }
        String java = options.get("--java");
        String jdk = env("BENCH_JDK", "");
        if (!jdk.isEmpty()) {
            java = Path.of(jdk, "bin", "java").toString();
            if (!Files.isExecutable(Path.of(java))) {
                System.err.println("BENCH_JDK=" + jdk + " has no bin/java; give the home directory of a JDK");
                System.exit(2);
            }
        }
        BenchDriver driver = new BenchDriver(java, options.get("--agent"), options.get("--floor"), options.get("--classpath"));
        System.exit(driver.run());
    }

    private int run() throws IOException, InterruptedException {
        long runs = (long) rounds * threadCounts.size() * configs.size();
        System.out.printf(Locale.ROOT,
                "Allocation benchmark: byte[16] into per-thread ring buffers, stack depth %d unless named;%n"
                        + "%d rounds, %d ms warm-up + %d ms timed per run, each run a fresh JVM, configurations interleaved.%n"
                        + "%d runs, about %d s; %d cores, load average at start %s%nJVM: %s%n%n",
                DEPTH, rounds, warmupMs, measureMs, runs, runs * (warmupMs + measureMs + 500) / 1000,
                Runtime.getRuntime().availableProcessors(), loadAverage(), describeJvm(java));

        Map<Integer, Map<Config, List<Run>>> results = new LinkedHashMap<>();
        for (int threads : threadCounts) {
            Map<Config, List<Run>> byConfig = new LinkedHashMap<>();
            for (Config c : configs) {
                byConfig.put(c, new ArrayList<>());
            }
            results.put(threads, byConfig);
        }

        for (int round = 0; round < rounds; round++) {
            // Alternate the order so that a slow drift of the machine weighs on every configuration alike.
            List<Config> order = new ArrayList<>(configs);
            if (round % 2 == 1) {
                Collections.reverse(order);
            }
            for (int threads : threadCounts) {
                StringBuilder progress = new StringBuilder(String.format(Locale.ROOT,
                        "round %d/%d, %d thread%s:", round + 1, rounds, threads, threads == 1 ? "" : "s"));
                for (Config c : order) {
                    Run r = runOnce(c, threads);
                    if (r == null) {
                        return 1;
                    }
                    results.get(threads).get(c).add(r);
                    progress.append(String.format(Locale.ROOT, "  %s %.1f", c.name(), r.nsPerAlloc()));
                }
                System.out.println(progress);
            }
        }
        System.out.println();
        for (Map.Entry<Integer, Map<Config, List<Run>>> e : results.entrySet()) {
            printTable(e.getKey(), e.getValue());
        }
        System.out.println("ns/alloc: wall time of the timed phase / allocations of all threads together; median and range of the rounds.");
        System.out.println("x floor: ratio of the medians; paired: median and range of the ratio to the floor run of the same round.");
        System.out.println("x none: ratio to no agent. B/alloc: bytes the collector recorded per counted allocation (32 for byte[16]).");
        System.out.println("Targets are informational: a MISS does not fail the benchmark. Load average at end " + loadAverage());
        return 0;
    }

    private void printTable(int threads, Map<Config, List<Run>> byConfig) {
        List<Run> floorRuns = null;
        List<Run> noAgentRuns = null;
        for (Map.Entry<Config, List<Run>> e : byConfig.entrySet()) {
            if (e.getKey().name().equals(FLOOR)) {
                floorRuns = e.getValue();
            } else if (e.getKey().load() == Load.NONE) {
                noAgentRuns = e.getValue();
            }
        }
        System.out.printf(Locale.ROOT, "%d thread%s%n", threads, threads == 1 ? "" : "s");
        String row = "  %-22s %9s %13s %8s %21s %7s %8s  %s%n";
        System.out.printf(Locale.ROOT, row, "configuration", "ns/alloc", "min-max", "x floor", "paired (min-max)",
                "x none", "B/alloc", "target");
        for (Map.Entry<Config, List<Run>> e : byConfig.entrySet()) {
            Config c = e.getKey();
            List<Run> runs = e.getValue();
            double[] wall = sorted(runs, Run::nsPerAlloc);
            String wallRatio = "";
            String paired = "";
            String target = "";
            if (floorRuns != null) {
                double w = median(wall) / median(sorted(floorRuns, Run::nsPerAlloc));
                wallRatio = String.format(Locale.ROOT, "%.3f", w);
                double[] p = paired(runs, floorRuns);
                paired = String.format(Locale.ROOT, "%.3f (%.3f-%.3f)", median(p), p[0], p[p.length - 1]);
                if (c.target() != null) {
                    target = String.format(Locale.ROOT, "<= %.2f %s", c.target(), w <= c.target() ? "PASS" : "MISS");
                }
            }
            String toNone = noAgentRuns == null ? ""
                    : String.format(Locale.ROOT, "%.1f", median(wall) / median(sorted(noAgentRuns, Run::nsPerAlloc)));
            double[] perAlloc = runs.stream().filter(r -> r.recordedBytes() >= 0)
                    .mapToDouble(r -> (double) r.recordedBytes() / r.allocations()).sorted().toArray();
            String bytes = perAlloc.length == 0 ? "" : String.format(Locale.ROOT, "%.2f", median(perAlloc));
            System.out.printf(Locale.ROOT, row, c.name(),
                    String.format(Locale.ROOT, "%.1f", median(wall)), range(wall), wallRatio, paired,
                    toNone, bytes, target);
        }
        System.out.println();
    }

    private static double[] sorted(List<Run> runs, ToDoubleFunction<Run> figure) {
        return runs.stream().mapToDouble(figure).sorted().toArray();
    }

    private static String range(double[] sorted) {
        return String.format(Locale.ROOT, "%.1f-%.1f", sorted[0], sorted[sorted.length - 1]);
    }

    private Run runOnce(Config c, int threads) throws IOException, InterruptedException {
        List<String> command = new ArrayList<>();
        command.add(java);
        String options = c.agentOptions().isEmpty() ? "" : "=" + c.agentOptions();
        if (c.load() == Load.FLOOR) {
            command.add("-agentpath:" + floor + options);
        } else if (c.load() == Load.AGENT) {
            command.add("-agentpath:" + agent + options);
        }
        // A fixed heap and collector, so that every configuration collects alike.
        command.addAll(List.of("-Xms512m", "-Xmx512m", "-XX:+UseG1GC"));
        command.addAll(jvmOptions);
        command.addAll(List.of("-cp", classpath, AllocationWorkload.class.getName(),
                "--threads", Integer.toString(threads),
                "--warmup-ms", Long.toString(warmupMs),
                "--measure-ms", Long.toString(measureMs),
                "--collector", c.collector(),
                "--filter", c.filter(),
                "--depth", Integer.toString(c.depth())));
        Process process = new ProcessBuilder(command).redirectErrorStream(true).start();
        String output;
        try (InputStream in = process.getInputStream()) {
            output = new String(in.readAllBytes(), StandardCharsets.UTF_8);
        }
        long limit = warmupMs + measureMs + 120_000;
        if (!process.waitFor(limit, TimeUnit.MILLISECONDS)) {
            process.destroyForcibly();
            System.err.printf("run '%s' with %d threads did not end within %d ms:%n%s%n", c.name(), threads, limit, output);
            return null;
        }
        Matcher m = RESULT.matcher(output);
        if (process.exitValue() != 0 || !m.find()) {
            System.err.printf("run '%s' with %d threads failed (exit %d):%n%s%n%s%n",
                    c.name(), threads, process.exitValue(), String.join(" ", command), output);
            return null;
        }
        return new Run(Double.parseDouble(m.group(4)), Long.parseLong(m.group(2)), Long.parseLong(m.group(6)));
    }

    private static double[] paired(List<Run> runs, List<Run> floorRuns) {
        int n = Math.min(runs.size(), floorRuns.size());
        double[] ratios = new double[n];
        for (int i = 0; i < n; i++) {
            ratios[i] = runs.get(i).nsPerAlloc() / floorRuns.get(i).nsPerAlloc();
        }
        Arrays.sort(ratios);
        return ratios;
    }

    private static double median(double[] sorted) {
        return quantile(sorted, 0.5);
    }

    /** Linear interpolation between the closest ranks of sorted values. */
    private static double quantile(double[] sorted, double q) {
        double position = q * (sorted.length - 1);
        int below = (int) Math.floor(position);
        int above = Math.min(below + 1, sorted.length - 1);
        return sorted[below] + (position - below) * (sorted[above] - sorted[below]);
    }

    private static List<Config> selectConfigs(String names) {
        if (names.isBlank()) {
            return CONFIGS;
        }
        List<Config> known = new ArrayList<>(CONFIGS);
        known.addAll(DIAGNOSTICS);
        List<Config> selected = new ArrayList<>();
        for (String name : names.split(",")) {
            String wanted = name.trim();
            Config found = known.stream().filter(c -> c.name().equals(wanted)).findFirst()
                    .orElseThrow(() -> new IllegalArgumentException("BENCH_CONFIGS: unknown configuration '" + wanted
                            + "'; known: " + known.stream().map(Config::name).toList()));
            if (!selected.contains(found)) {
                selected.add(found);
            }
        }
        return selected;
    }

    private static List<Integer> parseThreads(String text) {
        List<Integer> counts = new ArrayList<>();
        for (String part : text.split(",")) {
            int n = Integer.parseInt(part.trim());
            if (n < 1) {
                throw new IllegalArgumentException("BENCH_THREADS: thread counts must be at least 1, got " + n);
            }
            counts.add(n);
        }
        return counts;
    }

    /** The java that runs the benchmark, with the version its JDK's release file names. */
    private static String describeJvm(String java) {
        Path release = Path.of(java).toAbsolutePath().getParent().resolveSibling("release");
        try {
            for (String line : Files.readAllLines(release, StandardCharsets.UTF_8)) {
                if (line.startsWith("JAVA_VERSION=")) {
                    return java + " (Java " + line.substring("JAVA_VERSION=".length()).replace("\"", "") + ")";
                }
            }
        } catch (IOException e) {
            // no release file: the path alone
        }
        return java;
    }

    private static List<String> split(String text) {
        return text.isBlank() ? List.of() : Arrays.asList(text.trim().split("\\s+"));
    }

    private static String env(String name, String fallback) {
        String value = System.getenv(name);
        return value == null || value.isBlank() ? fallback : value;
    }

    private static int intEnv(String name, int fallback) {
        String value = env(name, Integer.toString(fallback));
        try {
            int n = Integer.parseInt(value.trim());
            if (n < 1) {
                throw new NumberFormatException();
            }
            return n;
        } catch (NumberFormatException e) {
            throw new IllegalArgumentException(name + " must be a positive whole number, got '" + value + "'");
        }
    }

    private static String loadAverage() {
        try {
            return Files.readString(Path.of("/proc/loadavg")).trim();
        } catch (IOException e) {
            return "unknown";
        }
    }
}
