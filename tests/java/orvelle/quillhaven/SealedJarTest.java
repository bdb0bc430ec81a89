package orvelle.quillhaven;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.List;
import org.junit.jupiter.api.Test;

/** The real quillhaven.jar: its package is sealed, and the launcher and attach work from it. */
class SealedJarTest {
    private static final String JAR = System.getProperty("quillhaven.jar");
    private static final String EXAMPLES = System.getProperty("quillhaven.examples.jar");

    /** A class of another jar that puts itself into the package to reach the natives. */
    public static final class Intruder {
        public static void main(String[] args) {
            System.out.println("reached the natives: " + NativeTotalsCollector.get(0));
        }
    }

    @Test
    void anotherJarCannotAddClassesToThePackage() throws Exception {
        String testJar = System.getProperty("quillhaven.classpath");
        ChildJvm.Result result = ChildJvm.run(JAR + ":" + testJar, Intruder.class.getName(),
                List.of(ChildJvm.agentOption()));
        assertNotEquals(0, result.exitCode(), result.output());
        assertTrue(result.output().contains("sealing violation"), result.output());
        assertTrue(!result.output().contains("reached the natives"), result.output());
    }

    @Test
    void theLauncherRunsFromTheSealedJarWithTheAgentAndByAttaching() throws Exception {
        String classPath = JAR + ":" + EXAMPLES;
        String program = "orvelle.quillhaven.examples.WordReport";
        for (List<String> options : List.of(List.of(ChildJvm.agentOption()), List.<String>of())) {
            ChildJvm.Result result = ChildJvm.run(classPath, Launcher.class.getName(), options,
                    "--by", "type", "--threads", "main", program);
            assertEquals(0, result.exitCode(), options + ": " + result.output());
            assertTrue(result.output().contains("java.lang.String"), options + ": " + result.output());
        }
    }
}
