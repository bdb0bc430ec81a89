package orvelle.quillhaven;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

class LauncherTest {
    /** A program for the launcher to run: allocates, then returns or exits with the given code. */
    public static final class Program {
        public static void main(String[] args) {
            List<String> words = new ArrayList<>();
            for (int i = 0; i < 1_000; i++) {
                words.add("word" + i);
            }
            TestSupport.kept[0] = words;
            if (args.length > 0) {
                System.exit(Integer.parseInt(args[0]));
            }
        }
    }

    /** A program that measures itself, as a test suite with allocation assertions does. */
    public static final class SelfMeasuringProgram {
        public static void main(String[] args) {
            Runnable work = () -> {
                for (int i = 0; i < 100; i++) {
                    TestSupport.kept[i] = new byte[1024];
                }
            };
            AllocationAssertions.assertAllocatesAtMost(104_000, work);
            AllocationAssertions.assertNoAllocation(() -> TestSupport.kept[0] = null);
            System.out.println("program measured " + AllocationAssertions.measure(work));
            AssertionError failure = null;
            try {
                AllocationAssertions.assertAllocatesAtMost(1_000, work);
            } catch (AssertionError e) {
                failure = e;
            }
            System.out.println("program failure names " + (failure != null && failure.getMessage().contains("allocated 104,000 bytes")));
        }
    }

    private static ChildJvm.Result launch(String... args) throws Exception {
        List<String> all = new ArrayList<>(List.of(args));
        return ChildJvm.run(Launcher.class, List.of(ChildJvm.agentOption()), all.toArray(new String[0]));
    }

    @Test
    void badArgumentsPrintTheUsageAndExitWith2() throws Exception {
        String[][] cases = {
            {},
            {"--by"},
            {"--by", "bytes", Program.class.getName()},
            {"--threads", "some", Program.class.getName()},
            {"--colour", "red", Program.class.getName()},
        };
        for (String[] args : cases) {
            ChildJvm.Result result = launch(args);
            String context = String.join(" ", args) + ":\n" + result.output();
            assertEquals(Launcher.USAGE, result.exitCode(), context);
            assertTrue(result.output().contains("usage: java -agentpath:"), context);
        }
    }

    @Test
    void aMissingMainClassIsAClearError() throws Exception {
        ChildJvm.Result result = launch("no.such.Main");
        assertEquals(Launcher.USAGE, result.exitCode(), result.output());
        assertTrue(result.output().contains("cannot run no.such.Main"), result.output());
    }

    @Test
    void reportsEachKindAndWritesTheOutputFile(@TempDir Path dir) throws Exception {
        ChildJvm.Result total = launch("--by", "total", "--threads", "main", Program.class.getName());
        assertEquals(0, total.exitCode(), total.output());
        assertTrue(total.output().contains("bytes allocated by " + Program.class.getName() + " (the main thread)"),
                total.output());

        Path types = dir.resolve("types.txt");
        ChildJvm.Result byType = launch("--by", "type", "--out", types.toString(), Program.class.getName());
        assertEquals(0, byType.exitCode(), byType.output());
        assertTrue(Files.readString(types).contains("java.lang.String"), Files.readString(types));

        Path html = dir.resolve("flame.html");
        ChildJvm.Result tree = launch("--out", html.toString(), "--threads", "main", Program.class.getName());
        assertEquals(0, tree.exitCode(), tree.output());
        assertTrue(tree.output().contains("LauncherTest$Program.main(java.lang.String[])"), tree.output());
        assertTrue(Files.readString(html).contains("LauncherTest$Program.main(java.lang.String[])"));

        Path folded = dir.resolve("stacks.folded");
        launch("--out", folded.toString(), Program.class.getName());
        assertTrue(Files.readString(folded).lines().anyMatch(line -> line.matches(".*Program\\.main.*;.* \\d+")),
                Files.readString(folded));
    }

    @Test
    void theReportIsWrittenWhenTheProgramCallsSystemExit(@TempDir Path dir) throws Exception {
        Path out = dir.resolve("total.txt");
        ChildJvm.Result result = launch("--by", "total", "--out", out.toString(), Program.class.getName(), "7");
        assertEquals(7, result.exitCode(), result.output());
        assertTrue(Files.readString(out).contains("bytes allocated by"), result.output());
    }

    @Test
    void aProgramThatMeasuresItselfRunsUnderTheLauncher() throws Exception {
        for (String threads : new String[] {"main", "all"}) {
            ChildJvm.Result result = launch("--by", "total", "--threads", threads, SelfMeasuringProgram.class.getName());
            assertEquals(0, result.exitCode(), result.output());
            assertTrue(result.output().contains("program measured 104000"), result.output());
            assertTrue(result.output().contains("program failure names true"), result.output());
            // Each assertion runs the work twice, the failing one four times: 8 runs of 104,000 bytes
            // at least, the program's own messages besides.
            java.util.regex.Matcher total = java.util.regex.Pattern.compile("Quillhaven: ([0-9,]+) bytes allocated").matcher(result.output());
            assertTrue(total.find(), result.output());
            long bytes = Long.parseLong(total.group(1).replace(",", ""));
            assertTrue(bytes >= 8 * 104_000 && bytes < 8 * 104_000 + 2_000_000, result.output());
        }
    }
}
