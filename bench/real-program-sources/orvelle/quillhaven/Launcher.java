package orvelle.quillhaven;

import java.io.IOException;
import java.io.PrintStream;
import java.lang.invoke.MethodHandle;
import java.lang.invoke.MethodHandles;
import java.lang.invoke.MethodType;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;
import java.util.Locale;

/**
 * Profiles a whole program without changing it: runs its {@code main} inside a session and
 * reports what it allocated.
 *
 * <pre>
 * java -agentpath:libQuillhaven.so -cp quillhaven.jar:app.jar orvelle.quillhaven.Launcher \
 *      [--by total|type|tree] [--threads all|main] [--out FILE] [--title TEXT] app.Main [args...]
 * </pre>
 *
 * The report goes to standard error; with {@code --out} it is also written to FILE: for
 * {@code --by tree} a flame graph when FILE ends in {@code .html}, collapsed stacks otherwise.
 * The report is written also when the program ends with {@code System.exit}.
 */
public final class Launcher {
    static final int USAGE = 2;

    private static final String HELP = String.join("\n",
            "usage: java -agentpath:libQuillhaven.so -cp quillhaven.jar:<app classpath> orvelle.quillhaven.Launcher",
            "           [--by total|type|tree] [--threads all|main] [--out FILE] [--title TEXT] <main class> [args...]",
            "  --by       what to report: total bytes, bytes per type, or the call tree (default: tree)",
            "  --threads  all threads, or only the thread that runs main (default: all)",
            "  --out      also write the report to FILE; for --by tree, FILE.html is a flame graph and",
            "             any other name gets collapsed stacks",
            "  --title    the flame graph's title (default: the main class)");

    private Launcher() {}

    /** The parsed command line. */
    record Options(String by, boolean mainThreadOnly, Path out, String title, String mainClass, String[] args) {}

    /**
     * Runs the program named on the command line under a session and reports its allocations.
     * Exits with 2 on bad arguments or a main class that cannot be run.
     */
    public static void main(String[] args) throws Throwable {
        if (args.length > 0 && (args[0].equals("--help") || args[0].equals("-h"))) {
            System.out.println(HELP);
            return;
        }
        Options options;
        try {
            options = parse(args);
        } catch (IllegalArgumentException e) {
            System.err.println("Quillhaven: " + e.getMessage());
            System.err.println(HELP);
            System.exit(USAGE);
            return;
        }
        MethodHandle main;
        try {
            main = findMain(options.mainClass());
        } catch (ReflectiveOperationException | LinkageError e) {
            System.err.println("Quillhaven: cannot run " + options.mainClass() + ": " + e
                    + "\n  (is it on the class path, and does it have public static void main(String[])?)");
            System.exit(USAGE);
            return;
        }
        if (!Quillhaven.isLoaded()) {
            Quillhaven.attach();
        }
        new Run(options).execute(main);
    }

    static Options parse(String[] args) {
        String by = "tree";
        boolean mainThreadOnly = false;
        Path out = null;
        String title = null;
        int i = 0;
        while (i < args.length && args[i].startsWith("--")) {
            String option = args[i];
            if (i + 1 >= args.length) {
                throw new IllegalArgumentException(option + " needs a value");
            }
            String value = args[i + 1];
            switch (option) {
                case "--by" -> {
                    if (!value.equals("total") && !value.equals("type") && !value.equals("tree")) {
                        throw new IllegalArgumentException("--by takes total, type or tree, not '" + value + "'");
                    }
                    by = value;
                }
                case "--threads" -> {
                    if (!value.equals("all") && !value.equals("main")) {
                        throw new IllegalArgumentException("--threads takes all or main, not '" + value + "'");
                    }
                    mainThreadOnly = value.equals("main");
                }
                case "--out" -> out = Path.of(value);
                case "--title" -> title = value;
                default -> throw new IllegalArgumentException("unknown option " + option);
            }
            i += 2;
        }
        if (i >= args.length) {
            throw new IllegalArgumentException("no main class given");
        }
        String mainClass = args[i];
        return new Options(by, mainThreadOnly, out, title == null ? mainClass : title, mainClass,
                Arrays.copyOfRange(args, i + 1, args.length));
    }

    private static MethodHandle findMain(String className) throws ReflectiveOperationException {
        Class<?> mainClass = Class.forName(className, false, ClassLoader.getSystemClassLoader());
        return MethodHandles.publicLookup().findStatic(mainClass, "main", MethodType.methodType(void.class, String[].class));
    }

    /** One profiled run of the program, reported once: when main returns, or at System.exit. */
    private static final class Run {
        private final Options options;
        private final Collector collector;
        private final AllocationFilter filter;
        private final Thread reportAtExit = new Thread(this::report, "Quillhaven report");
        private ProfilingSession session;
        private boolean reported;

        Run(Options options) {
            this.options = options;
            this.collector = switch (options.by()) {
                case "total" -> new TotalsCollector();
                case "type" -> new PerTypeCollector();
                default -> new CallTreeCollector();
            };
            this.filter = options.mainThreadOnly() ? Filters.currentThread() : null;
        }

        void execute(MethodHandle main) throws Throwable {
            Runtime.getRuntime().addShutdownHook(reportAtExit);
            session = ProfilingSession.start(collector, filter);
            try {
                main.invokeExact(options.args());
            } finally {
                report();
                try {
                    Runtime.getRuntime().removeShutdownHook(reportAtExit);
                } catch (IllegalStateException shuttingDown) {
                    // main returned by way of System.exit from another thread: the hook has reported
                }
            }
        }

        private synchronized void report() {
            if (reported) {
                return;
            }
            reported = true;
            session.close();
            String scope = options.mainThreadOnly() ? "the main thread" : "all threads";
            PrintStream err = System.err;
            String text;
            String file = null;
            if (collector instanceof TotalsCollector totals) {
                text = String.format(Locale.ROOT, "%,d bytes allocated by %s (%s)%n", totals.bytes(), options.mainClass(), scope);
                file = text;
            } else if (collector instanceof PerTypeCollector types) {
                TypeAllocations result = types.byType();
                text = "allocations of " + options.mainClass() + " (" + scope + ") by type:\n" + result.table(20);
                file = result.table(Integer.MAX_VALUE);
            } else {
                CallTree tree = ((CallTreeCollector) collector).tree();
                text = "allocations of " + options.mainClass() + " (" + scope + ") by call path:\n" + tree.format(40, 0.01);
                if (options.out() != null) {
                    file = options.out().toString().endsWith(".html") ? FlameGraph.html(tree, options.title()) : tree.collapsed();
                }
            }
            err.print("Quillhaven: " + text);
            if (options.out() != null) {
                try {
                    Files.writeString(options.out(), file, StandardCharsets.UTF_8);
                    err.println("Quillhaven: report written to " + options.out().toAbsolutePath());
                } catch (IOException e) {
                    err.println("Quillhaven: could not write " + options.out() + ": " + e);
                }
            }
            err.flush();
        }
    }
}
