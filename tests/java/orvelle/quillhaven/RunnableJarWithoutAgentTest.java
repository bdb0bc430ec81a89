package orvelle.quillhaven;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.List;
import java.util.Map;
import orvelle.quillhaven.programs.KnownAllocations;
import org.junit.jupiter.api.Test;

/** java -jar quillhaven.jar: the usage of its commands, and run, which attaches the agent itself. */
class RunnableJarWithoutAgentTest {
    private static ChildJvm.Result quillhaven(String... args) throws Exception {
        List<String> command = new java.util.ArrayList<>(List.of(ChildJvm.java(), "-jar", ChildJvm.quillhavenJar()));
        command.addAll(List.of(args));
        ChildJvm.Result result = ChildJvm.exec(command, Map.of());
        System.out.print(result.output());
        return result;
    }

    @Test
    void withoutACommandItPrintsTheUsageOfEachAndExitsWith2() throws Exception {
        for (String[] args : new String[][] {{}, {"profile"}}) {
            ChildJvm.Result result = quillhaven(args);
            assertEquals(Launcher.USAGE, result.exitCode(), result.output());
            assertTrue(result.output().contains("usage: java -jar quillhaven.jar <command>"), result.output());
            assertTrue(result.output().contains("\n  run ") && result.output().contains("\n  attach <pid>"), result.output());
        }
    }

    @Test
    void runProfilesAProgramFromItsClassPathWithTheAgentAttachedByItself() throws Exception {
        ChildJvm.Result result = quillhaven("run", "--class-path", ChildJvm.programsJar(), "--by", "type",
                "--threads", "main", KnownAllocations.class.getName());
        assertEquals(0, result.exitCode(), result.output());
        assertTrue(result.output().contains("program ran"), result.output());
        String payloads = String.format("%,d", KnownAllocations.COUNT * KnownAllocations.PAYLOAD_BYTES);
        assertTrue(result.output().lines().anyMatch(line -> line.contains(payloads)
                && line.endsWith(KnownAllocations.Payload.class.getName())), result.output());
    }
}
