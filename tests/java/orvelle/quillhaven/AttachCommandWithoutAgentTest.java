package orvelle.quillhaven;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import orvelle.quillhaven.programs.AllocatingLoop;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/** java -jar quillhaven.jar attach: a JVM started without any flag, profiled from outside. */
class AttachCommandWithoutAgentTest {
    private static final String BLOCK = AllocatingLoop.Block.class.getName();
    private final List<Process> targets = new ArrayList<>();
    private final StringBuffer targetOutput = new StringBuffer();

    /** Ends the targets and shows what they printed, where a sanitizer's report fails the test. */
    @AfterEach
    void endTargets() throws Exception {
        for (Process target : targets) {
            target.getOutputStream().close();
            if (!target.waitFor(20, java.util.concurrent.TimeUnit.SECONDS)) {
                target.destroyForcibly();
            }
        }
        System.out.print(targetOutput);
    }

    /** Starts the allocating program, plain, and waits until it runs. */
    private Process target(String... jvmOptions) throws Exception {
        List<String> command = new ArrayList<>(List.of(ChildJvm.java()));
        command.addAll(List.of(jvmOptions));
        command.addAll(List.of("-cp", ChildJvm.programsJar(), AllocatingLoop.class.getName()));
        Process target = new ProcessBuilder(command).redirectErrorStream(true).start();
        targets.add(target);
        BufferedReader lines = new BufferedReader(new InputStreamReader(target.getInputStream()));
        assertEquals("ready", lines.readLine());
        // Keep draining what the target prints (the JDK's warnings, the agent's lines).
        Thread drain = new Thread(() -> lines.lines().forEach(line -> targetOutput.append("target: ").append(line).append('\n')));
        drain.setDaemon(true);
        drain.start();
        return target;
    }

    private static ChildJvm.Result quillhaven(String... args) throws Exception {
        List<String> command = new ArrayList<>(List.of(ChildJvm.java(), "-jar", ChildJvm.quillhavenJar()));
        command.addAll(List.of(args));
        ChildJvm.Result result = ChildJvm.exec(command, Map.of());
        System.out.print(result.output());
        return result;
    }

    private static long bytesOf(String type, String table) {
        // bytes, objects (where counted), share, type
        Matcher row = Pattern.compile("(?m)^\\s*([0-9,]+)\\s+(?:[0-9,]+\\s+)?[0-9.]+%\\s+" + Pattern.quote(type) + "$")
                .matcher(table);
        assertTrue(row.find(), type + " in:\n" + table);
        return Long.parseLong(row.group(1).replace(",", ""));
    }

    @Test
    void attachProfilesARunningJvmForTheDurationAndASecondAttachReusesTheAgent(@TempDir Path dir) throws Exception {
        Process target = target();
        String pid = Long.toString(target.pid());
        long seconds = 2;
        for (String round : List.of("first", "second")) {
            Path out = dir.resolve(round + ".txt");
            ChildJvm.Result result = quillhaven("attach", pid, "--by", "type", "--duration", Long.toString(seconds),
                    "--out", out.toString());
            String context = round + " attach:\n" + result.output();
            assertEquals(0, result.exitCode(), context);
            assertTrue(result.output().contains("report written to " + out), context);
            assertTrue(result.output().contains("not in the report"), context);
            // At most what the loop can allocate in the time; at least a quarter of it on a busy
            // machine, less what a thread running before the first attach hides (half a MB or so).
            long bytes = bytesOf(BLOCK, Files.readString(out));
            long most = AllocatingLoop.MAX_BYTES_PER_SECOND * (seconds + 1);
            assertTrue(bytes <= most && bytes >= most / 4 - (1 << 20), bytes + " bytes of " + BLOCK + "; " + context);
        }
        // The thread named main alone, which the attaches before have walked past its sample point.
        ChildJvm.Result main = quillhaven("attach", pid, "--by", "total", "--threads", "main", "--duration", "1",
                "--out", dir.resolve("main.txt").toString());
        assertEquals(0, main.exitCode(), main.output());
        assertTrue(main.output().contains("bytes allocated by " + AllocatingLoop.class.getName() + ", pid " + pid
                + " (the main thread)"), main.output());
        assertTrue(main.output().contains("the JVM counted"), main.output());
    }

    @Test
    void aSecondAttachWhileOneRunsProfilesAlongsideIt(@TempDir Path dir) throws Exception {
        Process target = target();
        String pid = Long.toString(target.pid());
        Process first = new ProcessBuilder(ChildJvm.java(), "-jar", ChildJvm.quillhavenJar(), "attach", pid, "--by", "total",
                "--duration", "10", "--out", dir.resolve("a.txt").toString()).redirectErrorStream(true).start();
        try {
            BufferedReader lines = new BufferedReader(new InputStreamReader(first.getInputStream()));
            String line;
            do {
                line = lines.readLine();
            } while (line != null && !line.startsWith("Quillhaven: profiling process " + pid));
            assertTrue(line != null, "the first attach did not start");

            // Sessions nest: the second profile runs inside the first, and each reports its own.
            ChildJvm.Result second = quillhaven("attach", pid, "--by", "total", "--duration", "1", "--out",
                    dir.resolve("b.txt").toString());
            assertEquals(0, second.exitCode(), second.output());
            assertTrue(Files.readString(dir.resolve("b.txt")).contains("bytes allocated by"), second.output());
            lines.lines().forEach(System.out::println);
            assertEquals(0, first.waitFor(), "the first attach");
        } finally {
            first.destroy();
        }
    }

    @Test
    void attachErrorsAreOneLineAndANonZeroExit() throws Exception {
        Process ended = new ProcessBuilder(ChildJvm.java(), "-version").start();
        ended.waitFor();
        Process notJava = new ProcessBuilder("sleep", "60").start();
        Process closed = target("-XX:+DisableAttachMechanism");
        try {
            Object[][] cases = {
                {new String[] {"attach", Long.toString(ended.pid())}, 1, "no process with pid " + ended.pid()},
                {new String[] {"attach", Long.toString(notJava.pid())}, 1, "process " + notJava.pid() + " is not a Java virtual machine"},
                {new String[] {"attach", Long.toString(closed.pid())}, 1, "process " + closed.pid() + " does not allow attaching"},
                {new String[] {"attach", "12x"}, 2, "not a pid: '12x'"},
                {new String[] {"attach", "1", "--by", "bytes"}, 2, "--by takes total, type, tree or sites, not 'bytes'"},
                {new String[] {"attach", "1", "--duration", "0"}, 2, "--duration takes whole seconds from 1 to 86400"},
            };
            for (Object[] row : cases) {
                ChildJvm.Result result = quillhaven((String[]) row[0]);
                String context = String.join(" ", (String[]) row[0]) + ":\n" + result.output();
                assertEquals(row[1], result.exitCode(), context);
                assertTrue(result.output().startsWith("Quillhaven: " + row[2]), context);
            }
            assertTrue(notJava.isAlive(), "a process that is not a JVM is left alone");
        } finally {
            notJava.destroy();
        }
    }
}
