package orvelle.quillhaven;

import java.io.ByteArrayOutputStream;
import java.io.PrintStream;
import java.lang.management.ManagementFactory;
import java.lang.management.ThreadInfo;
import java.nio.charset.Charset;
import java.nio.charset.StandardCharsets;
import java.util.ArrayDeque;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashMap;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.Set;
import java.util.stream.Collectors;

/**
 * What the native agent calls when it is given options: a profile of the whole run when the
 * options come with {@code -agentpath} (from VM start-up to exit), or a timed profile when they
 * come with an attach. The agent has checked the options' syntax; the values are checked here as
 * the {@link Launcher} checks its own, and reported the way it reports.
 */
final class AgentMain {
    /** An attach's state, read by the attaching process: {@code quillhaven.attach.<id>}. */
    static final String STATUS_PREFIX = "quillhaven.attach.";
    static final String RUNNING = "running";
    static final String DONE = "done";
    static final String FAILED = "failed";

    private static final int KEPT_STATUSES = 8;
    private static final ArrayDeque<String> statusKeys = new ArrayDeque<>();
    /** The threads alive when an attach loaded the agent: the ones an attach may not see at first. */
    private static volatile Set<Long> runningAtLoad = Set.of();

    private AgentMain() {}

    /** At VM start-up, on the thread that will run main. Returns 0, or 1 after one line on standard error. */
    static int start(byte[] options) {
        try {
            Map<String, String> given = parse(options);
            // One option line in JAVA_TOOL_OPTIONS reaches every JVM that a script starts: %p keeps their reports apart.
            given.computeIfPresent("out", (key, out) -> out.replace("%p", Long.toString(ProcessHandle.current().pid())));
            Launcher.Options run = Launcher.parse(launcherArguments(given, programName()));
            new Launcher.Run(run, run.mainThreadOnly() ? Filters.currentThread() : null, System.err).begin();
            return 0;
        } catch (RuntimeException | LinkageError e) {
            System.err.println("Quillhaven: the profile did not start (" + e.getMessage() + "); the program runs without it");
            return 1;
        }
    }

    /**
     * Inside an attach, on the JVM's attach thread: checks the options and returns 0 with a
     * profile of {@code duration} seconds on its way, or returns 1. With an {@code id}, the
     * outcome goes into the system property {@code quillhaven.attach.<id>} for the attaching
     * process to read ({@value #RUNNING}, then {@value #DONE} with the report's text, or
     * {@value #FAILED} with the reason); without one, to standard error.
     */
    static int attach(byte[] options) {
        Map<String, String> given = parse(options);
        String id = given.remove("id");
        if (!Agent.isRunning()) {
            // This attach loads the agent (its natives are bound only once the attach returns).
            runningAtLoad = Arrays.stream(ManagementFactory.getThreadMXBean().getAllThreadIds()).boxed()
                    .collect(Collectors.toUnmodifiableSet());
        }
        Launcher.Options run;
        Thread main;
        long seconds;
        ByteArrayOutputStream text = new ByteArrayOutputStream();
        PrintStream out = id == null ? System.err : new PrintStream(text, true, StandardCharsets.UTF_8);
        try {
            seconds = Long.parseLong(given.getOrDefault("duration", "10"));
            given.remove("duration");
            String subject = programName() + ", pid " + ProcessHandle.current().pid();
            run = Launcher.parse(launcherArguments(given, subject));
            main = run.mainThreadOnly() ? mainThread() : null;
        } catch (RuntimeException | LinkageError e) {
            failed(id, e);
            return 1;
        }
        // The JVM binds the natives to this agent only once the attach has returned.
        Thread timer = new Thread(() -> {
            Launcher.Run profile;
            Unseen unseen = new Unseen(main);
            try {
                awaitAgent();
                profile = new Launcher.Run(run, main != null ? Filters.ofThreads(main) : null, out);
                profile.atClose(unseen::end);
                unseen.begin();
                profile.begin();
            } catch (RuntimeException | LinkageError | InterruptedException e) {
                failed(id, e);
                return;
            }
            status(id, RUNNING, "");
            try {
                Thread.sleep(seconds * 1000);
            } catch (InterruptedException e) {
                // report what there is
            }
            profile.finish();
            out.print(unseen.describe(profile.reportedBytes()));
            out.flush();
            status(id, DONE, text.toString(StandardCharsets.UTF_8));
        }, "Quillhaven attach profile");
        timer.setDaemon(true);
        timer.start();
        return 0;
    }

    private static void awaitAgent() throws InterruptedException {
        long deadline = System.nanoTime() + 30_000_000_000L;
        while (!Agent.isRunning()) {
            if (System.nanoTime() > deadline) {
                throw Agent.notLoaded(null);
            }
            Thread.sleep(5);
        }
    }

    private static void failed(String id, Throwable e) {
        String why = String.valueOf(e.getMessage());
        if (id == null) {
            System.err.println("Quillhaven: the attached profile did not start: " + why);
        }
        status(id, FAILED, why);
    }

    private static synchronized void status(String id, String state, String detail) {
        if (id == null) {
            return;
        }
        String key = STATUS_PREFIX + id;
        if (!statusKeys.contains(key)) {
            statusKeys.addLast(key);
            while (statusKeys.size() > KEPT_STATUSES) {
                System.clearProperty(statusKeys.removeFirst());
            }
        }
        System.setProperty(key, state + "\n" + detail);
    }

    /** The options as key to value; the agent has checked that they are key=value pairs. */
    static Map<String, String> parse(byte[] options) {
        String text = new String(options, nativeCharset());
        Map<String, String> parsed = new LinkedHashMap<>();
        for (String item : text.split(",", -1)) {
            int equals = item.indexOf('=');
            if (equals <= 0) {
                throw new IllegalArgumentException("'" + item + "' is not key=value");
            }
            parsed.put(item.substring(0, equals), item.substring(equals + 1));
        }
        return parsed;
    }

    private static String[] launcherArguments(Map<String, String> options, String subject) {
        List<String> arguments = new ArrayList<>();
        for (Map.Entry<String, String> option : options.entrySet()) {
            arguments.add("--" + option.getKey());
            arguments.add(option.getValue());
        }
        arguments.add(subject);
        return arguments.toArray(new String[0]);
    }

    /** The command line's main class, or the jar's name for {@code -jar}. */
    static String programName() {
        String command = System.getProperty("sun.java.command", "").strip();
        if (command.isEmpty()) {
            return "the program";
        }
        String first = command.split(" ", 2)[0];
        return first.substring(first.lastIndexOf('/') + 1);
    }

    private static Thread mainThread() {
        for (Thread thread : Thread.getAllStackTraces().keySet()) {
            if (thread.getName().equals("main") && thread.isAlive()) {
                return thread;
            }
        }
        throw new IllegalArgumentException("--threads main: the process has no thread named main");
    }

    private static Charset nativeCharset() {
        try {
            return Charset.forName(System.getProperty("sun.jnu.encoding", "UTF-8"));
        } catch (IllegalArgumentException e) {
            return StandardCharsets.UTF_8;
        }
    }

    /**
     * What the JVM counted (ThreadMXBean) against what the profile recorded. A thread that was
     * running before the agent was loaded is not reported until it passes its next sample point,
     * which the JVM drew before the agent started: about half a megabyte of its allocation ahead,
     * at random. Threads that end during the profile drop out of the JVM's count.
     */
    static final class Unseen {
        private final com.sun.management.ThreadMXBean threads =
                (com.sun.management.ThreadMXBean) ManagementFactory.getThreadMXBean();
        private final Thread only;
        private Map<Long, Long> before = Map.of();
        private long counted = -1;
        /** JVM-counted bytes during the profile of the threads that ran before the agent was loaded, by name. */
        private final List<Map.Entry<String, Long>> earlier = new ArrayList<>();

        /** Counts {@code only}, or every thread when it is null. */
        Unseen(Thread only) {
            this.only = only;
        }

        void begin() {
            before = snapshot();
        }

        /** Called on the thread that reports, right after recording stopped. */
        void end() {
            long reporter = Thread.currentThread().getId();
            long sum = 0;
            Set<Long> loadedBefore = runningAtLoad;
            for (Map.Entry<Long, Long> now : snapshot().entrySet()) {
                if (now.getKey() == reporter && !before.containsKey(reporter)) {
                    continue;
                }
                long during = now.getValue() - before.getOrDefault(now.getKey(), 0L);
                sum += during;
                ThreadInfo info = loadedBefore.contains(now.getKey()) && during > 0 ? threads.getThreadInfo(now.getKey()) : null;
                if (info != null) {
                    earlier.add(Map.entry(info.getThreadName(), during));
                }
            }
            earlier.sort(Map.Entry.<String, Long>comparingByValue().reversed());
            counted = sum;
        }

        private Map<Long, Long> snapshot() {
            if (!threads.isThreadAllocatedMemorySupported() || !threads.isThreadAllocatedMemoryEnabled()) {
                return Map.of();
            }
            long[] ids = only != null ? new long[] {only.getId()} : threads.getAllThreadIds();
            long[] bytes = threads.getThreadAllocatedBytes(ids);
            Map<Long, Long> byThread = new HashMap<>();
            for (int i = 0; i < ids.length; i++) {
                if (bytes[i] >= 0) {
                    byThread.put(ids[i], bytes[i]);
                }
            }
            return byThread;
        }

        String describe(long recorded) {
            String limits = "An attach cannot see a thread that was running before the agent was loaded until"
                    + " the thread passes its next sample point, about half a megabyte of its allocation at random.";
            if (counted < 0 || recorded < 0) {
                return "Quillhaven: " + limits + "\n";
            }
            long missed = Math.max(0, counted - recorded);
            StringBuilder text = new StringBuilder(String.format(Locale.ROOT,
                    "Quillhaven: the JVM counted %,d bytes on %s during the profile; %,d bytes (%.1f%%) of them are"
                            + " not in the report (threads that ended during the profile are not in the JVM's count). %s%n",
                    counted, only != null ? "the main thread" : "its threads", missed,
                    counted == 0 ? 0.0 : 100.0 * missed / counted, limits));
            if (missed > 0 && !earlier.isEmpty()) {
                text.append("Quillhaven: threads that ran before the agent was loaded, with what the JVM counted on them"
                        + " during the profile:");
                for (int i = 0; i < earlier.size() && i < 5; i++) {
                    text.append(String.format(Locale.ROOT, "%s \"%s\" %,d bytes", i == 0 ? "" : ";",
                            earlier.get(i).getKey(), earlier.get(i).getValue()));
                }
                text.append(earlier.size() > 5 ? "; " + (earlier.size() - 5) + " more\n" : "\n");
            }
            return text.toString();
        }
    }
}
