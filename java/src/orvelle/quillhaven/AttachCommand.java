package orvelle.quillhaven;

import com.sun.tools.attach.AgentInitializationException;
import com.sun.tools.attach.AgentLoadException;
import com.sun.tools.attach.AttachNotSupportedException;
import com.sun.tools.attach.VirtualMachine;
import java.io.IOException;
import java.io.InputStream;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.AccessDeniedException;
import java.nio.file.Files;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.security.SecureRandom;
import java.util.HexFormat;
import java.util.Optional;

/**
 * {@code java -jar quillhaven.jar attach <pid> [options]}: loads the agent into a running JVM (or
 * reuses the one loaded there), profiles it for a while and writes the report. The agent in the
 * target does the profiling and writes the file; this process waits and prints where it went.
 */
final class AttachCommand {
    static final int FAILED = 1;
    private static final String LIBRARY_RESOURCE = "/orvelle/quillhaven/native/linux-x86_64/libQuillhaven.so";
    private static final long REPORT_TIMEOUT_MILLIS = 120_000;

    private AttachCommand() {}

    /** A failure that ends the command with one line. */
    static final class Failure extends Exception {
        private static final long serialVersionUID = 1L;
        final int exitCode;

        Failure(int exitCode, String message) {
            super(message);
            this.exitCode = exitCode;
        }
    }

    /** The parsed command line. */
    record Options(long pid, long seconds, String agentOptions, Path out) {}

    /** Runs the command; returns the exit code: 0, 1 when the attach or the profile fails, 2 on bad arguments. */
    static int run(String[] args, PrintStream out, PrintStream err) {
        try {
            Options options = parse(args);
            attach(options, out, err);
            return 0;
        } catch (Failure e) {
            err.println("Quillhaven: " + e.getMessage());
            return e.exitCode;
        } catch (InterruptedException e) {
            err.println("Quillhaven: interrupted");
            return FAILED;
        }
    }

    static Options parse(String[] args) throws Failure {
        if (args.length == 0 || !args[0].matches("[0-9]{1,18}")) {
            throw usage(args.length == 0 ? "attach needs the pid of a running JVM" : "not a pid: '" + args[0] + "'");
        }
        long pid = Long.parseLong(args[0]);
        long seconds = 10;
        String by = "tree";
        String threads = "all";
        String title = null;
        Path out = null;
        for (int i = 1; i < args.length; i += 2) {
            String option = args[i];
            if (i + 1 >= args.length) {
                throw usage(option + " needs a value");
            }
            String value = args[i + 1];
            if (value.isEmpty() || value.contains(",") || value.chars().anyMatch(c -> c < 0x20 || c == 0x7f)) {
                throw usage(option + " takes a value without commas or control characters, not '" + value + "'");
            }
            switch (option) {
                case "--by" -> by = value;
                case "--threads" -> threads = value;
                case "--title" -> title = value;
                case "--out" -> out = Path.of(value).toAbsolutePath();
                case "--duration" -> {
                    if (!value.matches("[0-9]{1,6}") || Long.parseLong(value) < 1 || Long.parseLong(value) > 86_400) {
                        throw usage("--duration takes whole seconds from 1 to 86400, not '" + value + "'");
                    }
                    seconds = Long.parseLong(value);
                }
                default -> throw usage("unknown option " + option);
            }
        }
        try {
            // The same values as the launcher takes; it says what is wrong with them.
            Launcher.parse(new String[] {"--by", by, "--threads", threads, "target"});
        } catch (IllegalArgumentException e) {
            throw usage(e.getMessage());
        }
        if (out == null) {
            out = Path.of("quillhaven-" + pid + (by.equals("tree") ? ".html" : ".txt")).toAbsolutePath();
        }
        if (out.toString().contains(",")) {
            throw usage("the report's path cannot contain a comma: " + out);
        }
        String agentOptions = "by=" + by + ",threads=" + threads + ",out=" + out + ",duration=" + seconds
                + (title == null ? "" : ",title=" + title);
        return new Options(pid, seconds, agentOptions, out);
    }

    private static Failure usage(String why) {
        return new Failure(Launcher.USAGE, why + "\n  usage: java -jar quillhaven.jar attach <pid> [--by total|type|tree|sites]"
                + " [--threads all|main] [--duration SECONDS] [--out FILE] [--title TEXT]");
    }

    private static void attach(Options options, PrintStream out, PrintStream err) throws Failure, InterruptedException {
        long pid = options.pid();
        String maps = checkTarget(pid);
        Path library = loadedLibrary(maps).orElse(null);
        if (library == null) {
            library = agentFiles();
        }
        String id = HexFormat.of().formatHex(randomBytes(8));
        String key = AgentMain.STATUS_PREFIX + id;
        VirtualMachine vm;
        try {
            vm = VirtualMachine.attach(Long.toString(pid));
        } catch (AttachNotSupportedException | IOException e) {
            throw new Failure(FAILED, "could not attach to process " + pid + " (" + e.getMessage() + "); is it a JVM that"
                    + " allows attaching (no -XX:+DisableAttachMechanism), run by this user?");
        }
        try {
            try {
                vm.loadAgentPath(library.toString(), options.agentOptions() + ",id=" + id);
            } catch (AgentInitializationException e) {
                String status = status(vm, key);
                if (status != null && status.startsWith(AgentMain.FAILED + "\n")) {
                    throw new Failure(FAILED, status.substring(AgentMain.FAILED.length() + 1));
                }
                throw new Failure(FAILED, "the agent did not start in process " + pid + " (error " + e.returnValue()
                        + "); its standard error says why");
            } catch (AgentLoadException | IOException e) {
                throw new Failure(FAILED, "could not load the agent into process " + pid + ": " + e.getMessage());
            }
            String started = await(vm, key, REPORT_TIMEOUT_MILLIS, AgentMain.RUNNING, options, err);
            if (started == null) {
                return;
            }
            err.printf("Quillhaven: profiling process %d for %d s; the report goes to %s%n", pid, options.seconds(), options.out());
            Thread.sleep(options.seconds() * 1000);
            String report = await(vm, key, REPORT_TIMEOUT_MILLIS, AgentMain.DONE, options, err);
            if (report != null) {
                out.print(report);
                out.flush();
                if (!Files.isRegularFile(options.out())) {
                    throw new Failure(FAILED, "process " + pid + " could not write its report to " + options.out());
                }
            }
        } finally {
            try {
                vm.detach();
            } catch (IOException e) {
                // the target is gone; nothing to release
            }
        }
    }

    /**
     * Waits for the target's status to reach {@code state} and returns its detail; null when the
     * target ended meanwhile with its report written (said on standard error).
     */
    private static String await(VirtualMachine vm, String key, long timeoutMillis, String state, Options options,
            PrintStream err)
            throws Failure, InterruptedException {
        long deadline = System.currentTimeMillis() + timeoutMillis;
        while (true) {
            String status;
            try {
                status = vm.getSystemProperties().getProperty(key);
            } catch (IOException e) {
                if (state.equals(AgentMain.DONE) && Files.isRegularFile(options.out())) {
                    err.println("Quillhaven: process " + options.pid() + " ended during the profile; report written to "
                            + options.out());
                    return null;
                }
                throw new Failure(FAILED, "process " + options.pid() + " ended before its report was written");
            }
            if (status != null && status.startsWith(state + "\n")) {
                return status.substring(state.length() + 1);
            }
            if (status != null && status.startsWith(AgentMain.FAILED + "\n")) {
                throw new Failure(FAILED, status.substring(AgentMain.FAILED.length() + 1));
            }
            if (System.currentTimeMillis() > deadline) {
                throw new Failure(FAILED, "process " + options.pid() + " did not answer within " + timeoutMillis / 1000 + " s");
            }
            Thread.sleep(50);
        }
    }

    private static byte[] randomBytes(int count) {
        byte[] bytes = new byte[count];
        new SecureRandom().nextBytes(bytes);
        return bytes;
    }

    private static String status(VirtualMachine vm, String key) {
        try {
            return vm.getSystemProperties().getProperty(key);
        } catch (IOException e) {
            return null;
        }
    }

    /**
     * Says in one line why {@code pid} cannot be attached to, before the attach itself: the JDK's
     * attach on Linux signals the process (SIGQUIT), which ends a process that is not a JVM.
     * Returns the target's memory map.
     */
    static String checkTarget(long pid) throws Failure {
        if (pid == ProcessHandle.current().pid()) {
            throw new Failure(FAILED, "process " + pid + " is this one; a program profiles itself with Quillhaven.attach()");
        }
        if (ProcessHandle.of(pid).isEmpty()) {
            throw new Failure(FAILED, "no process with pid " + pid);
        }
        String maps;
        try {
            maps = Files.readString(Path.of("/proc", Long.toString(pid), "maps"), StandardCharsets.ISO_8859_1);
        } catch (AccessDeniedException e) {
            throw new Failure(FAILED, "attaching to process " + pid + " is not allowed: it belongs to another user;"
                    + " run this as the user that runs the JVM");
        } catch (NoSuchFileException e) {
            throw new Failure(FAILED, "no process with pid " + pid);
        } catch (IOException e) {
            throw new Failure(FAILED, "cannot inspect process " + pid + ": " + e);
        }
        if (!maps.contains("/libjvm.so")) {
            throw new Failure(FAILED, "process " + pid + " is not a Java virtual machine");
        }
        if (startedWith(pid, "cmdline", "-XX:+DisableAttachMechanism") || startedWith(pid, "environ", "-XX:+DisableAttachMechanism")) {
            throw new Failure(FAILED, "process " + pid + " does not allow attaching: it runs with -XX:+DisableAttachMechanism");
        }
        if (!catchesQuit(pid)) {
            throw new Failure(FAILED, "process " + pid + " does not handle SIGQUIT yet (a JVM still starting?), which starts"
                    + " a JVM's attach mechanism; attaching would end it");
        }
        return maps;
    }

    /**
     * Whether the signal that starts the attach mechanism (SIGQUIT) is caught by the target, or
     * the mechanism already runs (its socket exists): otherwise the signal would end the process.
     */
    private static boolean catchesQuit(long pid) {
        try {
            String status = Files.readString(Path.of("/proc", Long.toString(pid), "status"), StandardCharsets.ISO_8859_1);
            String namespacePid = Long.toString(pid);
            for (String line : status.split("\n")) {
                if (line.startsWith("NSpid:")) {
                    String[] pids = line.substring(6).trim().split("\\s+");
                    namespacePid = pids[pids.length - 1];
                }
            }
            if (Files.exists(Path.of("/proc", Long.toString(pid), "root", "tmp", ".java_pid" + namespacePid))) {
                return true;
            }
            for (String line : status.split("\n")) {
                if (line.startsWith("SigCgt:")) {
                    long caught = Long.parseUnsignedLong(line.substring(7).trim(), 16);
                    return (caught & (1L << (3 - 1))) != 0;
                }
            }
        } catch (IOException | RuntimeException e) {
            // cannot tell: leave it to the attach
        }
        return true;
    }

    private static boolean startedWith(long pid, String file, String text) {
        try {
            return new String(Files.readAllBytes(Path.of("/proc", Long.toString(pid), file)), StandardCharsets.ISO_8859_1)
                    .contains(text);
        } catch (IOException e) {
            return false;
        }
    }

    /**
     * The agent library already loaded into the target, from its memory map: loading that same
     * path again reaches the running agent (the JVM grants the sampling capability to one agent only).
     */
    static Optional<Path> loadedLibrary(String maps) {
        for (String line : maps.split("\n")) {
            int slash = line.indexOf('/');
            if (slash < 0) {
                continue;
            }
            String path = line.substring(slash).replace(" (deleted)", "");
            String name = path.substring(path.lastIndexOf('/') + 1);
            if (name.startsWith("libQuillhaven") && name.endsWith(".so")) {
                return Optional.of(Path.of(path));
            }
        }
        return Optional.empty();
    }

    /**
     * A library with the agent's jar beside it, for the target to load: the ones of this jar's
     * folder, or copies in a new private folder, which the target keeps using for its lifetime.
     */
    private static Path agentFiles() throws Failure {
        Path jar;
        try {
            jar = Path.of(AttachCommand.class.getProtectionDomain().getCodeSource().getLocation().toURI());
        } catch (Exception e) {
            throw new Failure(FAILED, "cannot locate the Quillhaven jar: " + e);
        }
        Path beside = jar.resolveSibling("libQuillhaven.so");
        if (Files.isRegularFile(jar) && Files.isRegularFile(beside)) {
            return beside.toAbsolutePath();
        }
        try (InputStream in = AttachCommand.class.getResourceAsStream(LIBRARY_RESOURCE)) {
            if (in == null || !Files.isRegularFile(jar)) {
                throw new Failure(FAILED, "no libQuillhaven.so beside " + jar + " nor inside it");
            }
            Path folder = Files.createTempDirectory("quillhaven-attach-");
            Path library = folder.resolve("libQuillhaven.so");
            Files.copy(in, library, StandardCopyOption.REPLACE_EXISTING);
            Files.copy(jar, folder.resolve("quillhaven.jar"), StandardCopyOption.REPLACE_EXISTING);
            return library;
        } catch (IOException e) {
            throw new Failure(FAILED, "could not extract the agent: " + e);
        }
    }
}
