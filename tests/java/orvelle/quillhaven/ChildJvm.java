package orvelle.quillhaven;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;

/** Runs a main class of the test jar in a JVM of its own, with the agent and -Xcheck:jni. */
final class ChildJvm {
    /** The child's exit code and everything it printed. */
    record Result(int exitCode, String output) {}

    static final long TIME_LIMIT_SECONDS = 120;

    private ChildJvm() {}

    static Result run(Class<?> main, List<String> jvmOptions, String... args) throws IOException, InterruptedException {
        return run(System.getProperty("quillhaven.classpath"), main.getName(), jvmOptions, args);
    }

    /** Runs {@code main} from {@code classPath}, for a class path other than the test jar's. */
    static Result run(String classPath, String main, List<String> jvmOptions, String... args)
            throws IOException, InterruptedException {
        List<String> command = new ArrayList<>();
        command.add(Path.of(System.getProperty("java.home"), "bin", "java").toString());
        command.add("-Xcheck:jni");
        command.addAll(jvmOptions);
        command.add("-cp");
        command.add(classPath);
        command.add(main);
        command.addAll(List.of(args));
        return exec(command, Map.of());
    }

    /** Runs {@code command} with {@code environment} added to this JVM's, and waits for it. */
    static Result exec(List<String> command, Map<String, String> environment) throws IOException, InterruptedException {
        // Output to a file, so that a child that hangs is noticed at the time limit (reading a pipe
        // to its end would wait for the hung child too).
        Path output = Files.createTempFile("child-jvm", ".out");
        try {
            ProcessBuilder builder = new ProcessBuilder(command).redirectErrorStream(true).redirectOutput(output.toFile());
            builder.environment().putAll(environment);
            Process child = builder.start();
            if (!child.waitFor(TIME_LIMIT_SECONDS, TimeUnit.SECONDS)) {
                child.destroyForcibly().waitFor();
                throw new AssertionError("child JVM hung for " + TIME_LIMIT_SECONDS + " s: " + command
                        + "\n" + new String(Files.readAllBytes(output)));
            }
            return new Result(child.exitValue(), new String(Files.readAllBytes(output)));
        } finally {
            Files.deleteIfExists(output);
        }
    }

    /** The java command of this JDK. */
    static String java() {
        return Path.of(System.getProperty("java.home"), "bin", "java").toString();
    }

    /** The library's real (sealed) jar, with the library beside it. */
    static String quillhavenJar() {
        return System.getProperty("quillhaven.jar");
    }

    /**
     * The jar of the programs in {@code orvelle.quillhaven.programs}, which know nothing of
     * Quillhaven: a class path without any of the library's classes.
     */
    static String programsJar() {
        return System.getProperty("quillhaven.programs.jar");
    }

    static String agentOption() {
        return "-agentpath:" + System.getProperty("quillhaven.library");
    }
}
