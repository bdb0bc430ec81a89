package orvelle.quillhaven;

import java.io.IOException;
import java.io.PrintStream;
import java.lang.invoke.MethodHandle;
import java.lang.invoke.MethodHandles;
import java.lang.invoke.MethodType;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Locale;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * Profiles a whole program without changing it: runs its {@code main} inside a session and
 * reports what it allocated.
 *
 * <pre>
 * java -agentpath:libQuillhaven.so -cp quillhaven.jar:app.jar orvelle.quillhaven.Launcher \
 *      [--by total|type|tree|sites] [--threads all|main] [--types yes|no] [--out FILE] [--baseline FILE]
 *      [--title TEXT] app.Main [args...]
 * </pre>
 *
 * The report goes to standard error; with {@code --out} it is also written to FILE, as its
 * extension says: {@code .html} a page (the flame graph for {@code --by tree}, a table otherwise),
 * {@code .txt} (or {@code .folded}, {@code .collapsed}, none) text: collapsed stacks for
 * {@code --by tree}, the table otherwise. {@code --baseline} compares the run with such a text file
 * saved by an earlier run. Call trees start at the program's main; with {@code --types yes} (the
 * default) each path ends in the type allocated. The report is written also when the program
 * ends with {@code System.exit}.
 */
public final class Launcher {
    static final int USAGE = 2;

    private static final String HELP = String.join("\n",
            "usage: java -agentpath:libQuillhaven.so -cp quillhaven.jar:<app classpath> orvelle.quillhaven.Launcher",
            "           [--by total|type|tree|sites] [--threads all|main] [--types yes|no] [--out FILE]",
            "           [--baseline FILE] [--title TEXT] <main class> [args...]",
            "  --by        what to report: total bytes, bytes and objects per type, the call tree, or the",
            "              allocation sites (methods by the bytes they allocate themselves) (default: tree)",
            "  --threads   all threads, or only the thread that runs main (default: all)",
            "  --types     for tree and sites: end each call path in the type it allocated (default: yes)",
            "  --out       also write the report to FILE, as its extension says: FILE.html a page (a flame",
            "              graph for --by tree, a table otherwise); FILE.txt, .folded, .collapsed or no",
            "              extension text (collapsed stacks for --by tree, the table otherwise)",
            "  --baseline  compare with the text report of an earlier run (an --out FILE.txt of the same --by;",
            "              for tree and sites, the collapsed stacks of a --by tree run)",
            "  --title     the page's title (default: the main class)");

    private Launcher() {}

    /** The parsed command line. */
    record Options(String by, boolean mainThreadOnly, boolean types, Path out, Path baseline, String title,
            String mainClass, String[] args) {
        boolean html() {
            return out != null && isHtml(out);
        }
    }

    private static boolean isHtml(Path file) {
        String name = file.getFileName().toString().toLowerCase(Locale.ROOT);
        return name.endsWith(".html") || name.endsWith(".htm");
    }

    private static final List<String> TEXT_EXTENSIONS = List.of("txt", "text", "folded", "collapsed", "log");

    // A file name's extension decides what is written into it; an extension of any other format
    // is refused instead of filled with text it does not hold.
    private static Path outputFile(String value) {
        Path file = Path.of(value);
        if (isHtml(file)) {
            return file;
        }
        String name = file.getFileName() == null ? "" : file.getFileName().toString();
        int dot = name.lastIndexOf('.');
        String extension = dot <= 0 ? "" : name.substring(dot + 1).toLowerCase(Locale.ROOT);
        if (!extension.isEmpty() && !TEXT_EXTENSIONS.contains(extension)) {
            throw new IllegalArgumentException("--out " + value + ": cannot write a ." + extension + " file; name it"
                    + " .html for a page, or .txt (.folded, .collapsed) for text");
        }
        return file;
    }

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
        Baseline baseline;
        try {
            baseline = Baseline.read(options);
        } catch (IOException | IllegalArgumentException e) {
            System.err.println("Quillhaven: cannot read the baseline " + options.baseline() + ": " + e.getMessage());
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
        new Run(options, baseline, options.mainThreadOnly() ? Filters.currentThread() : null, System.err).execute(main);
    }

    static Options parse(String[] args) {
        String by = "tree";
        boolean mainThreadOnly = false;
        boolean types = true;
        Path out = null;
        Path baseline = null;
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
                    if (!List.of("total", "type", "tree", "sites").contains(value)) {
                        throw new IllegalArgumentException("--by takes total, type, tree or sites, not '" + value + "'");
                    }
                    by = value;
                }
                case "--threads" -> {
                    if (!value.equals("all") && !value.equals("main")) {
                        throw new IllegalArgumentException("--threads takes all or main, not '" + value + "'");
                    }
                    mainThreadOnly = value.equals("main");
                }
                case "--types" -> {
                    if (!value.equals("yes") && !value.equals("no")) {
                        throw new IllegalArgumentException("--types takes yes or no, not '" + value + "'");
                    }
                    types = value.equals("yes");
                }
                case "--out" -> out = outputFile(value);
                case "--baseline" -> {
                    baseline = Path.of(value);
                    if (isHtml(baseline)) {
                        throw new IllegalArgumentException("--baseline " + value + ": a page cannot be read back; compare"
                                + " with the text report of the earlier run (--out FILE.txt)");
                    }
                }
                case "--title" -> title = value;
                default -> throw new IllegalArgumentException("unknown option " + option);
            }
            i += 2;
        }
        if (i >= args.length) {
            throw new IllegalArgumentException("no main class given");
        }
        String mainClass = args[i];
        return new Options(by, mainThreadOnly, types, out, baseline, title == null ? mainClass : title, mainClass,
                Arrays.copyOfRange(args, i + 1, args.length));
    }

    private static MethodHandle findMain(String className) throws ReflectiveOperationException {
        // The context loader is the system class loader unless the runnable jar set up a class path.
        Class<?> mainClass = Class.forName(className, false, Thread.currentThread().getContextClassLoader());
        return MethodHandles.publicLookup().findStatic(mainClass, "main", MethodType.methodType(void.class, String[].class));
    }

    /** An earlier run's report, read before the program starts so that a bad file fails at once. */
    record Baseline(Long total, TypeAllocations types, CallTree tree) {
        static Baseline read(Options options) throws IOException {
            if (options.baseline() == null) {
                return null;
            }
            String text = Files.readString(options.baseline(), StandardCharsets.UTF_8);
            return switch (options.by()) {
                case "total" -> {
                    Matcher bytes = TOTAL.matcher(text);
                    if (!bytes.find()) {
                        throw new IllegalArgumentException("no 'N bytes allocated' line, as --by total writes it");
                    }
                    yield new Baseline(Long.parseLong(bytes.group(1).replace(",", "")), null, null);
                }
                case "type" -> new Baseline(null, TypeAllocations.parseTable(text), null);
                default -> new Baseline(null, null, CallTree.parseCollapsed(text));
            };
        }

        private static final Pattern TOTAL = Pattern.compile("([0-9][0-9,]*) bytes allocated");
    }

    /**
     * One profiled run of the program, reported once: when main returns (or the agent's timed
     * profile ends), or at System.exit. The agent's options and attach use it too.
     */
    static final class Run {
        private final Options options;
        private final Baseline baseline;
        private final Collector collector;
        private final AllocationFilter filter;
        private final PrintStream err;
        private final Thread reportAtExit = new Thread(this::report, "Quillhaven report");
        private ProfilingSession session;
        private boolean reported;
        private long reportedBytes = -1;
        private Runnable atClose = () -> {};

        /**
         * A run that records what {@code filter} (null: everything) accepts and reports to
         * {@code err}, comparing with the options' baseline, read here.
         *
         * @throws IllegalArgumentException if the baseline cannot be read
         */
        Run(Options options, AllocationFilter filter, PrintStream err) {
            this(options, readBaseline(options), filter, err);
        }

        Run(Options options, Baseline baseline, AllocationFilter filter, PrintStream err) {
            this.options = options;
            this.baseline = baseline;
            this.collector = switch (options.by()) {
                case "total" -> new TotalsCollector();
                case "type" -> new PerTypeCollector();
                default -> options.types() ? CallTreeCollector.recordingTypes() : new CallTreeCollector();
            };
            this.filter = filter;
            this.err = err;
        }

        private static Baseline readBaseline(Options options) {
            try {
                return Baseline.read(options);
            } catch (IOException e) {
                throw new IllegalArgumentException("cannot read the baseline " + options.baseline() + ": " + e, e);
            }
        }

        void execute(MethodHandle main) throws Throwable {
            begin();
            try {
                main.invokeExact(options.args());
            } finally {
                finish();
            }
        }

        /** Starts the session; the report follows at {@link #finish()} or at exit, whichever is first. */
        void begin() {
            Runtime.getRuntime().addShutdownHook(reportAtExit);
            try {
                session = ProfilingSession.start(collector, filter);
            } catch (RuntimeException e) {
                Runtime.getRuntime().removeShutdownHook(reportAtExit);
                throw e;
            }
        }

        /** Runs {@code action} on the reporting thread right after recording stops, before the report is built. */
        void atClose(Runnable action) {
            this.atClose = action;
        }

        /** Reports now, unless the exit has already reported. */
        void finish() {
            report();
            try {
                Runtime.getRuntime().removeShutdownHook(reportAtExit);
            } catch (IllegalStateException shuttingDown) {
                // main returned by way of System.exit from another thread: the hook has reported
            }
        }

        /** The bytes the report shows in all, once reported; -1 before, or for a report without a total. */
        synchronized long reportedBytes() {
            return reportedBytes;
        }

        private synchronized void report() {
            if (reported) {
                return;
            }
            reported = true;
            session.close();
            atClose.run();
            String scope = options.mainThreadOnly() ? "the main thread" : "all threads";
            String of = options.mainClass() + " (" + scope + ")";
            String text;
            String diff = null;
            String file;
            if (collector instanceof TotalsCollector totals) {
                long bytes = totals.bytes();
                reportedBytes = bytes;
                text = String.format(Locale.ROOT, "%,d bytes allocated by %s%n", bytes, of);
                if (baseline != null) {
                    diff = String.format(Locale.ROOT, "%,d bytes before, %,d now (%+,d)%n", baseline.total(), bytes,
                            bytes - baseline.total());
                }
                file = options.html() ? Tables.html(options.title(), text.strip(), new String[] {"bytes", "allocated by"},
                        List.<String[]>of(new String[] {String.format(Locale.ROOT, "%,d", bytes), of})) : text;
            } else if (collector instanceof PerTypeCollector types) {
                TypeAllocations result = types.byType();
                reportedBytes = result.total();
                text = "allocations of " + of + " by type:\n" + result.table(20);
                if (baseline != null) {
                    diff = result.diff(baseline.types()).table(20);
                }
                file = options.html() ? result.html(options.title()) : result.table(Integer.MAX_VALUE);
            } else {
                CallTree tree = ((CallTreeCollector) collector).tree();
                reportedBytes = tree.totalBytes();
                if (options.by().equals("sites")) {
                    text = "allocation sites of " + of + ", the methods that allocate the most themselves:\n"
                            + tree.sitesTable(30);
                    if (baseline != null) {
                        diff = tree.diffSites(baseline.tree()).table(20);
                    }
                    file = options.html() ? sitesHtml(tree) : tree.sitesTable(Integer.MAX_VALUE);
                } else {
                    text = "allocations of " + of + " by call path:\n" + tree.format(40, 0.01);
                    if (baseline != null) {
                        diff = tree.diff(baseline.tree()).table(20);
                    }
                    file = !options.html() ? tree.collapsed()
                            : baseline != null ? FlameGraph.diffHtml(tree, baseline.tree(), options.title())
                            : FlameGraph.html(tree, options.title());
                }
            }
            err.print("Quillhaven: " + text);
            if (diff != null) {
                err.print("Quillhaven: compared with " + options.baseline() + ":\n" + diff);
            }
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

        private String sitesHtml(CallTree tree) {
            List<String[]> rows = new ArrayList<>();
            for (CallTree.Site site : tree.sites()) {
                StringBuilder types = new StringBuilder();
                site.types().forEach((type, bytes) -> types.append(types.length() == 0 ? "" : ", ").append(type)
                        .append(String.format(Locale.ROOT, " %,d B", bytes)));
                rows.add(new String[] {String.format(Locale.ROOT, "%,d", site.selfBytes()),
                    String.format(Locale.ROOT, "%,d", site.selfObjects()),
                    String.format(Locale.ROOT, "%.1f%%", 100 * site.share()), site.frame() + (types.length() > 0
                        ? "  allocates " + types : "")});
            }
            return Tables.html(options.title(), String.format(Locale.ROOT, "%,d bytes allocated by %,d methods",
                    tree.totalBytes(), rows.size()), new String[] {"bytes", "objects", "share", "method"}, rows);
        }
    }
}
