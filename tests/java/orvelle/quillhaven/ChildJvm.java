package orvelle.quillhaven;

import java.io.IOException;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;

/** Runs a main class of the test jar in a JVM of its own, with the agent and -Xcheck:jni. */
final class ChildJvm {
    /** The child's exit code and everything it printed. */
    record Result(int exitCode, String output) {}

    private ChildJvm() {}

    static Result run(Class<?> main, List<String> jvmOptions, String... args) throws IOException, InterruptedException {
        List<String> command = new ArrayList<>();
        command.add(Path.of(System.getProperty("java.home"), "bin", "java").toString());
        command.add("-Xcheck:jni");
        command.addAll(jvmOptions);
        command.add("-cp");
        command.add(System.getProperty("quillhaven.classpath"));
        command.add(main.getName());
        command.addAll(List.of(args));
        return exec(command, Map.of());
    }

    /** Runs {@code command} with {@code environment} added to this JVM's, and waits for it. */
    static Result exec(List<String> command, Map<String, String> environment) throws IOException, InterruptedException {
        ProcessBuilder builder = new ProcessBuilder(command).redirectErrorStream(true);
        builder.environment().putAll(environment);
        Process child = builder.start();
        byte[] output = child.getInputStream().readAllBytes();
        if (!child.waitFor(120, TimeUnit.SECONDS)) {
            child.destroyForcibly();
            throw new AssertionError("child JVM hung: " + command);
        }
        return new Result(child.exitValue(), new String(output));
    }

    /** The java command of this JDK. */
    static String java() {
        return Path.of(System.getProperty("java.home"), "bin", "java").toString();
    }

    /** The entry of the test class path whose file name is {@code name}: quillhaven.jar, quillhaven-tests.jar. */
    static String jar(String name) {
        for (String entry : System.getProperty("quillhaven.classpath").split(java.io.File.pathSeparator)) {
            if (Path.of(entry).getFileName().toString().equals(name)) {
                return entry;
            }
        }
        throw new AssertionError("no " + name + " in " + System.getProperty("quillhaven.classpath"));
    }

    static String agentOption() {
        return "-agentpath:" + System.getProperty("quillhaven.library");
    }
}
