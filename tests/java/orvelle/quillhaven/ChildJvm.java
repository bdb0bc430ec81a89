package orvelle.quillhaven;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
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
        // Output to a file, so that a child that hangs is noticed at the time limit (reading a pipe
        // to its end would wait for the hung child too).
        Path output = Files.createTempFile("child-jvm", ".out");
        try {
            Process child = new ProcessBuilder(command).redirectErrorStream(true)
                    .redirectOutput(output.toFile()).start();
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

    static String agentOption() {
        return "-agentpath:" + System.getProperty("quillhaven.library");
    }
}
