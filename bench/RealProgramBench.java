package orvelle.quillhaven.bench;

import java.io.BufferedReader;
import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Comparator;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.concurrent.ForkJoinPool;
import java.util.function.Function;
import java.util.stream.Collectors;
import java.util.stream.IntStream;
import java.util.stream.Stream;
import orvelle.quillhaven.CallTreeCollector;
import orvelle.quillhaven.Collector;
import orvelle.quillhaven.PerTypeCollector;
import orvelle.quillhaven.ProfilingSession;
import orvelle.quillhaven.TotalsCollector;
import orvelle.quillhaven.TrieNode;

/**
 * What the collectors cost on real programs, next to the reference agents, each configuration in a
 * JVM of its own and the configurations interleaved over rounds (the order reversed every other
 * round):
 *
 * <ul>
 *   <li>javac: the JDK's compiler in-process ({@code javax.tools}) on a fresh thread, compiling a
 *       fixed copy of this project's Java sources (bench/real-program-sources), cold, once per JVM;
 *   <li>streams: a parallel stream over boxed values on a pool of its own (sorting, grouping,
 *       counting), on several threads at once.
 * </ul>
 *
 * Configurations: no agent; floor (every allocation reported to an empty handler); stack walk
 * (GetStackTrace alone); naming (GetStackTrace and the three naming calls per frame); and
 * Quillhaven's totals, per-type and call-tree collectors in a session around the work.
 *
 * <p>Knobs, from the environment: BENCH_REAL_ROUNDS (3), BENCH_JAVAC_LINES (how many lines of the
 * sources to compile, whole files in name order; 700, and 0 for all 2,300), BENCH_STREAM_SIZE
 * (values in the stream, 300000), BENCH_STREAM_THREADS (4), BENCH_REAL_CONFIGS (names,
 * comma-separated), BENCH_REAL_WORKLOADS ("javac,streams"), BENCH_JVM_OPTS.
 */
public final class RealProgramBench {
    record Config(String name, String agent, String collector) {}

    private static final List<Config> CONFIGS = List.of(
            new Config("no agent", "none", "none"),
            new Config("floor", "walk:floor", "none"),
            new Config("stack walk", "walk:stack", "none"),
            new Config("naming", "walk:walk", "none"),
            new Config("totals", "quillhaven", "totals"),
            new Config("per-type", "quillhaven", "per-type"),
            new Config("call tree", "quillhaven", "call-tree"));

    static volatile Object sink;

    public static void main(String[] args) throws Exception {
        if (args[0].equals("run")) {
            run(args[1], args[2], args[3]);
        } else {
            driver(args[1], args[2], args[3], args[4], args[5]);
        }
    }

    // ---- driver ----

    private static void driver(String java, String classpath, String quillhaven, String walkAgent, String sources)
            throws Exception {
        int rounds = intEnv("BENCH_REAL_ROUNDS", 3);
        List<String> wanted = List.of(env("BENCH_REAL_CONFIGS", String.join(",", CONFIGS.stream().map(Config::name).toList())).split(","));
        List<Config> configs = CONFIGS.stream().filter(c -> wanted.contains(c.name())).toList();
        List<String> workloads = List.of(env("BENCH_REAL_WORKLOADS", "javac,streams").split(","));
        List<String> jvmOptions = List.of(env("BENCH_JVM_OPTS", "").trim().split("\\s+")).stream().filter(s -> !s.isEmpty()).toList();
        String input = sourceList(Path.of(sources), intEnv("BENCH_JAVAC_LINES", 700));

        System.out.printf(Locale.ROOT, "real programs: %d rounds, each configuration in a JVM of its own, interleaved%n", rounds);
        for (String workload : workloads) {
            String argument = workload.equals("javac") ? input : env("BENCH_STREAM_SIZE", "300000") + ":" + env("BENCH_STREAM_THREADS", "4");
            Map<String, double[]> seconds = new LinkedHashMap<>();
            Map<String, String> details = new LinkedHashMap<>();
            for (Config c : configs) {
                seconds.put(c.name(), new double[rounds]);
            }
            System.out.println();
            System.out.println(workload.equals("javac") ? "javac " + describe(input) : "streams: " + argument.replace(":", " values, threads: "));
            for (int round = 0; round < rounds; round++) {
                StringBuilder line = new StringBuilder(String.format(Locale.ROOT, "round %d:", round + 1));
                for (int i = 0; i < configs.size(); i++) {
                    Config c = configs.get(round % 2 == 0 ? i : configs.size() - 1 - i);
                    List<String> command = new ArrayList<>(List.of(java, "-Xms1g", "-Xmx1g"));
                    command.addAll(jvmOptions);
                    if (c.agent().equals("quillhaven")) {
                        command.add("-agentpath:" + quillhaven);
                    } else if (c.agent().startsWith("walk:")) {
                        command.add("-agentpath:" + walkAgent + "=" + c.agent().substring(5));
                    }
                    command.addAll(List.of("-cp", classpath, RealProgramBench.class.getName(), "run", workload, c.collector(), argument));
                    Map<String, String> result = runJvm(command);
                    seconds.get(c.name())[round] = Double.parseDouble(result.get("seconds"));
                    if (result.containsKey("detail")) {
                        details.put(c.name(), result.get("detail").replace('_', ' ').replace("-", ""));
                    }
                }
                for (Config c : configs) {
                    line.append(String.format(Locale.ROOT, "  %s %.2f s", c.name(), seconds.get(c.name())[round]));
                }
                System.out.println(line);
            }
            System.out.println("configuration     median s    (min - max)    x no agent   x floor");
            double none = seconds.containsKey("no agent") ? median(seconds.get("no agent")) : Double.NaN;
            double floor = seconds.containsKey("floor") ? median(seconds.get("floor")) : Double.NaN;
            for (Config c : configs) {
                double[] s = seconds.get(c.name());
                double[] sorted = s.clone();
                Arrays.sort(sorted);
                System.out.printf(Locale.ROOT, "%-16s %9.2f   (%5.2f - %5.2f)   %9s  %8s   %s%n", c.name(), median(s), sorted[0],
                        sorted[sorted.length - 1], times(median(s) / none), times(median(s) / floor),
                        details.getOrDefault(c.name(), ""));
            }
            ratio(seconds, "call tree", "stack walk", workload.equals("javac") ? 1.3 : Double.NaN);
            ratio(seconds, "call tree", "naming", Double.NaN);
            ratio(seconds, "per-type", "totals", workload.equals("javac") ? 1.15 : Double.NaN);
            ratio(seconds, "totals", "floor", Double.NaN);
        }
    }

    /** Prints the ratio of two configurations' medians, and of their times paired within each round. */
    private static void ratio(Map<String, double[]> seconds, String a, String b, double target) {
        if (!seconds.containsKey(a) || !seconds.containsKey(b)) {
            return;
        }
        double[] x = seconds.get(a);
        double[] y = seconds.get(b);
        double[] paired = new double[x.length];
        for (int i = 0; i < x.length; i++) {
            paired[i] = x[i] / y[i];
        }
        double ofMedians = median(x) / median(y);
        String verdict = Double.isNaN(target) ? "" : String.format(Locale.ROOT, "   target <= %.2f: %s", target,
                ofMedians <= target ? "PASS" : "MISS");
        System.out.printf(Locale.ROOT, "%-10s / %-10s  %.3f (paired median %.3f)%s%n", a, b, ofMedians, median(paired), verdict);
    }

    private static String times(double ratio) {
        return Double.isNaN(ratio) ? "-" : String.format(Locale.ROOT, "%.2f", ratio);
    }

    /** Whole files, in name order, until `lines` lines are reached (0: all); as one path list. */
    private static String sourceList(Path root, int lines) throws IOException {
        List<Path> files;
        try (Stream<Path> walk = Files.walk(root)) {
            files = walk.filter(p -> p.toString().endsWith(".java")).sorted(Comparator.comparing(Path::toString)).toList();
        }
        List<String> chosen = new ArrayList<>();
        long total = 0;
        for (Path file : files) {
            if (lines > 0 && total >= lines) {
                break;
            }
            total += Files.readAllLines(file).size();
            chosen.add(file.toAbsolutePath().toString());
        }
        return String.join(java.io.File.pathSeparator, chosen);
    }

    private static String describe(String input) throws IOException {
        long lines = 0;
        String[] files = input.split(java.io.File.pathSeparator);
        for (String f : files) {
            lines += Files.readAllLines(Path.of(f)).size();
        }
        return String.format(Locale.ROOT, "(in-process, fresh thread, cold): %d files, %d lines", files.length, lines);
    }

    private static double median(double[] values) {
        double[] sorted = values.clone();
        Arrays.sort(sorted);
        int n = sorted.length;
        return n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
    }

    private static String env(String name, String fallback) {
        String value = System.getenv(name);
        return value == null || value.isBlank() ? fallback : value.trim();
    }

    private static int intEnv(String name, int fallback) {
        return Integer.parseInt(env(name, String.valueOf(fallback)));
    }

    private static Map<String, String> runJvm(List<String> command) throws Exception {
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
        if (process.waitFor() != 0 || !result.containsKey("seconds")) {
            throw new IllegalStateException("benchmark JVM failed: " + command + "\n" + output);
        }
        return result;
    }

    // ---- one measured run, in the benchmark JVM ----

    private static void run(String workload, String collectorKind, String argument) throws Exception {
        Collector collector = switch (collectorKind) {
            case "none" -> null;
            case "totals" -> new TotalsCollector();
            case "per-type" -> new PerTypeCollector();
            case "call-tree" -> new CallTreeCollector();
            default -> throw new IllegalArgumentException(collectorKind);
        };
        Runnable work = workload.equals("javac") ? () -> compile(argument) : () -> streams(argument);
        long[] elapsed = new long[1];
        Throwable[] failure = new Throwable[1];
        Thread worker = new Thread(() -> {
            long start = System.nanoTime();
            try {
                work.run();
            } catch (Throwable t) {
                failure[0] = t;
            }
            elapsed[0] = System.nanoTime() - start;
        }, "measured");
        ProfilingSession session = collector == null ? null : ProfilingSession.start(collector);
        worker.start();
        worker.join();
        if (session != null) {
            session.close();
        }
        if (failure[0] != null) {
            throw new IllegalStateException("workload failed", failure[0]);
        }
        String detail = "";
        if (collector instanceof TotalsCollector t) {
            detail = String.format(Locale.ROOT, "%,d_bytes", t.bytes());
        } else if (collector instanceof PerTypeCollector p) {
            long sum = p.bySignature().values().stream().mapToLong(Long::longValue).sum();
            detail = String.format(Locale.ROOT, "%,d_bytes,_%d_types", sum, p.bySignature().size());
        } else if (collector instanceof CallTreeCollector c) {
            TrieNode root = c.root();
            detail = String.format(Locale.ROOT, "%,d_bytes,_%,d_nodes", root.totalBytes(), countNodes(root));
        }
        if (collector != null) {
            collector.close();
        }
        System.out.printf(Locale.ROOT, "RESULT seconds=%.3f detail=%s%n", elapsed[0] / 1e9, detail.isEmpty() ? "-" : detail);
    }

    private static long countNodes(TrieNode node) {
        long n = node.children().size();
        for (TrieNode child : node.children().values()) {
            n += countNodes(child);
        }
        return n;
    }

    private static void compile(String input) {
        try {
            Path out = Files.createTempDirectory("quillhaven-bench-javac");
            try {
                List<String> files = List.of(input.split(java.io.File.pathSeparator));
                // The types the files refer to come from the same fixed copy (its root is two
                // package levels above a file), never from the library on this JVM's class path,
                // which changes from version to version.
                Path root = Path.of(files.get(0)).toAbsolutePath().getParent().getParent().getParent();
                List<String> args = new ArrayList<>(List.of("-d", out.toString(), "-proc:none", "-nowarn", "-Xlint:none",
                        "-sourcepath", root.toString(), "-classpath", out.toString(), "-implicit:none"));
                args.addAll(files);
                ByteArrayOutputStream messages = new ByteArrayOutputStream();
                int status = javax.tools.ToolProvider.getSystemJavaCompiler().run(null, messages, messages, args.toArray(String[]::new));
                if (status != 0) {
                    throw new IllegalStateException("javac failed with status " + status + ": " + messages);
                }
            } finally {
                try (Stream<Path> walk = Files.walk(out)) {
                    for (Path p : walk.sorted(Comparator.reverseOrder()).toList()) {
                        Files.deleteIfExists(p);
                    }
                }
            }
        } catch (IOException e) {
            throw new IllegalStateException(e);
        }
    }

    private static void streams(String argument) {
        String[] parts = argument.split(":");
        int size = Integer.parseInt(parts[0]);
        int threads = Integer.parseInt(parts[1]);
        ForkJoinPool pool = new ForkJoinPool(threads);
        try {
            sink = pool.submit(() -> {
                List<Long> values = IntStream.range(0, size).parallel()
                        .mapToObj(i -> (i * 2_654_435_761L) % 1_000_003L)
                        .collect(Collectors.toList());
                List<Long> sorted = values.parallelStream().sorted().collect(Collectors.toList());
                Map<Long, Long> byRemainder = sorted.parallelStream()
                        .collect(Collectors.groupingByConcurrent(v -> v % 1_000, Collectors.counting()));
                Map<String, List<Long>> byText = values.parallelStream()
                        .collect(Collectors.groupingBy(v -> Long.toString(v % 97), Collectors.toList()));
                return List.of(sorted.get(size / 2), byRemainder.size(), byText.size(),
                        values.parallelStream().map(Function.identity()).reduce(0L, Long::sum));
            }).get();
        } catch (Exception e) {
            throw new IllegalStateException(e);
        } finally {
            pool.shutdown();
        }
    }
}
