package orvelle.quillhaven;

import java.io.IOException;
import java.io.InputStream;
import java.net.URISyntaxException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;

/**
 * Loading the native agent into a JVM that was started without {@code -agentpath}.
 *
 * <pre>{@code
 * Quillhaven.attach();   // once, before the first measurement
 * long bytes = Allocations.bytes(() -> work());
 * }</pre>
 *
 * The library is taken from the system property {@code quillhaven.library}, else from
 * {@code libQuillhaven.so} next to the Quillhaven jar, else from the copy inside the jar.
 */
public final class Quillhaven {
    private static final String LIBRARY_RESOURCE = "/orvelle/quillhaven/native/linux-x86_64/libQuillhaven.so";
    private static final long ATTACH_TIMEOUT_SECONDS = 60;

    private Quillhaven() {}

    /** Whether the agent runs in this JVM. */
    public static boolean isLoaded() {
        return Agent.isRunning();
    }

    /**
     * Throws unless the agent runs in this JVM, with a message that says how to load it; for code
     * that must know before it starts the work it will measure (the JUnit extension checks this
     * before a test runs).
     *
     * @throws IllegalStateException if the agent is not loaded
     */
    public static void requireLoaded() {
        Agent.ensureLoaded();
    }

    /**
     * Loads the agent into this JVM through the JDK's attach API, unless it runs already. Once it
     * returns, measurements are exact on every thread, those already running included.
     *
     * @throws IllegalStateException if the JVM does not allow attaching, with what to do instead
     */
    public static void attach() {
        synchronized (Agent.LOCK) {
            if (Agent.isRunning()) {
                return;
            }
            Path library = library();
            String pid = Long.toString(ProcessHandle.current().pid());
            // Attaching to oneself needs -Djdk.attach.allowAttachSelf=true; a helper process needs
            // nothing but the attach mechanism, so it is the way in when self-attach is refused.
            String selfAttachFailure;
            try {
                AttachHelper.load(pid, library.toString());
                selfAttachFailure = null;
            } catch (Exception | LinkageError e) {
                selfAttachFailure = e.toString();
            }
            if (selfAttachFailure != null) {
                attachFromHelperProcess(pid, library, selfAttachFailure);
            }
            if (!Agent.isRunning()) {
                throw cannotAttach("the agent was loaded but did not start; see the JVM's standard error", null);
            }
        }
        Agent.ensureLoaded();
    }

    /**
     * Makes the calling thread's allocations exact from now on. A session does this for the
     * thread that starts it; call it on a thread that was already running when the agent was
     * attached and that a session started elsewhere measures. Such a thread, left alone, goes
     * unmeasured until it has allocated about half a megabyte (a random amount) after the attach.
     * Costs that much allocation once per thread; later calls return at once.
     */
    public static void armCurrentThread() {
        synchronized (Agent.LOCK) {
            Agent.ensureLoaded();
            if (ProfilingSession.anyActive()) {
                throw new IllegalStateException("armCurrentThread() needs the profiler to itself: call it before starting the session");
            }
            Agent.armCurrentThread();
        }
    }

    private static void attachFromHelperProcess(String pid, Path library, String selfAttachFailure) {
        List<String> command = new ArrayList<>();
        command.add(Path.of(System.getProperty("java.home"), "bin", "java").toString());
        command.add("-cp");
        command.add(ownJar().toString());
        command.add(AttachHelper.class.getName());
        command.add(pid);
        command.add(library.toString());
        try {
            Process helper = new ProcessBuilder(command).redirectErrorStream(true).start();
            String output = new String(helper.getInputStream().readAllBytes());
            if (!helper.waitFor(ATTACH_TIMEOUT_SECONDS, TimeUnit.SECONDS) || helper.exitValue() != 0) {
                helper.destroyForcibly();
                throw cannotAttach("self-attach: " + selfAttachFailure + "; helper process: " + output.strip(), null);
            }
        } catch (IOException e) {
            throw cannotAttach("self-attach: " + selfAttachFailure + "; helper process: " + e, e);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            throw cannotAttach("interrupted while attaching", e);
        }
    }

    private static IllegalStateException cannotAttach(String why, Throwable cause) {
        IllegalStateException e = new IllegalStateException("Quillhaven could not attach its agent to this JVM ("
                + why + "). Start java with -agentpath:/path/to/libQuillhaven.so instead, or allow attaching: "
                + "do not pass -XX:+DisableAttachMechanism, and run the JVM as the same user");
        if (cause != null) {
            e.initCause(cause);
        }
        return e;
    }

    /** The native library to load: configured, next to the jar, or extracted from the jar. */
    static Path library() {
        String configured = System.getProperty("quillhaven.library");
        if (configured != null) {
            return Path.of(configured).toAbsolutePath();
        }
        Path jar = ownJar();
        Path beside = jar.resolveSibling("libQuillhaven.so");
        if (Files.isRegularFile(beside)) {
            return beside.toAbsolutePath();
        }
        try (InputStream in = Quillhaven.class.getResourceAsStream(LIBRARY_RESOURCE)) {
            if (in == null) {
                throw cannotAttach("no libQuillhaven.so beside " + jar + " nor inside it; set -Dquillhaven.library", null);
            }
            Path extracted = Files.createTempFile("libQuillhaven", ".so");
            extracted.toFile().deleteOnExit();
            Files.copy(in, extracted, StandardCopyOption.REPLACE_EXISTING);
            return extracted;
        } catch (IOException e) {
            throw cannotAttach("could not extract the library: " + e, e);
        }
    }

    private static Path ownJar() {
        try {
            return Path.of(Quillhaven.class.getProtectionDomain().getCodeSource().getLocation().toURI());
        } catch (URISyntaxException | SecurityException | NullPointerException e) {
            throw cannotAttach("cannot locate the Quillhaven jar: " + e, e);
        }
    }
}
