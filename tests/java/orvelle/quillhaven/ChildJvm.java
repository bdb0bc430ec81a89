package orvelle.quillhaven;

import java.io.IOException;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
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
        Process child = new ProcessBuilder(command).redirectErrorStream(true).start();
        byte[] output = child.getInputStream().readAllBytes();
        if (!child.waitFor(120, TimeUnit.SECONDS)) {
            child.destroyForcibly();
            throw new AssertionError("child JVM hung: " + command);
        }
        return new Result(child.exitValue(), new String(output));
    }

    static String agentOption() {
        return "-agentpath:" + System.getProperty("quillhaven.library");
    }
}
