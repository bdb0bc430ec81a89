package orvelle.quillhaven;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import orvelle.quillhaven.programs.KnownAllocations;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * An unchanged program profiled whole through -agentpath:libQuillhaven.so=OPTIONS: its class
 * path has only the program; the agent brings its own classes from the jar beside it.
 */
class AgentOptionsWithoutAgentTest {
    private static final String PAYLOAD = KnownAllocations.Payload.class.getName();
    private static final String ALL_PAYLOADS =
            String.format("%,d", KnownAllocations.COUNT * KnownAllocations.PAYLOAD_BYTES);

    private static ChildJvm.Result profile(String options, Map<String, String> environment, String... args) throws Exception {
        List<String> command = new ArrayList<>(List.of(ChildJvm.java(), "-Xcheck:jni"));
        if (options != null) {
            command.add(ChildJvm.agentOption() + "=" + options);
        }
        command.addAll(List.of("-cp", ChildJvm.programsJar(), KnownAllocations.class.getName()));
        command.addAll(List.of(args));
        ChildJvm.Result result = ChildJvm.exec(command, environment);
        // Shown, so that a JNI warning or a sanitizer's report in the child fails the test.
        System.out.print(result.output());
        return result;
    }

    private static ChildJvm.Result profile(String options, String... args) throws Exception {
        return profile(options, Map.of(), args);
    }

    @Test
    void eachKindReportsTheWholeRunOfTheMainThreadToTheByte(@TempDir Path dir) throws Exception {
        ChildJvm.Result total = profile("by=total,threads=main");
        assertEquals(0, total.exitCode(), total.output());
        assertTrue(total.output().contains("program ran"), total.output());
        assertTrue(total.output().matches("(?s).*Quillhaven: [0-9,]+ bytes allocated by " + KnownAllocations.class.getName()
                + " \\(the main thread\\).*"), total.output());

        Path types = dir.resolve("types.txt");
        ChildJvm.Result byType = profile("by=type,threads=main,out=" + types);
        assertEquals(0, byType.exitCode(), byType.output());
        String table = Files.readString(types);
        assertTrue(table.lines().anyMatch(line -> line.contains(ALL_PAYLOADS) && line.endsWith(PAYLOAD)), table);

        Path html = dir.resolve("flame.html");
        ChildJvm.Result tree = profile("by=tree,out=" + html + ",title=Known allocations");
        assertEquals(0, tree.exitCode(), tree.output());
        String main = "KnownAllocations.main(java.lang.String[])";
        assertTrue(tree.output().contains(main), tree.output());
        String page = Files.readString(html);
        assertTrue(page.contains(main) && page.contains("Known allocations"), "flame graph of " + html);

        ChildJvm.Result sites = profile("by=sites,threads=main");
        assertEquals(0, sites.exitCode(), sites.output());
        assertTrue(sites.output().contains(main), sites.output());
    }

    @Test
    void theReportIsWrittenAtSystemExitAndTheProgramKeepsItsExitCode(@TempDir Path dir) throws Exception {
        Path out = dir.resolve("total.txt");
        ChildJvm.Result result = profile("by=total,out=" + out, "7");
        assertEquals(7, result.exitCode(), result.output());
        assertTrue(Files.readString(out).contains("bytes allocated by " + KnownAllocations.class.getName()), result.output());
    }

    @Test
    void javaToolOptionsCarryTheAgentForProgramsStartedByScripts(@TempDir Path dir) throws Exception {
        ChildJvm.Result result = profile(null,
                Map.of("JAVA_TOOL_OPTIONS", ChildJvm.agentOption() + "=by=type,threads=main,out=" + dir.resolve("types-%p.txt")));
        assertEquals(0, result.exitCode(), result.output());
        try (var files = Files.list(dir)) {
            Path out = files.filter(file -> file.getFileName().toString().matches("types-[0-9]+\\.txt")).findFirst().orElseThrow();
            assertTrue(Files.readString(out).contains(PAYLOAD), result.output());
        }
    }

    @Test
    void badOptionsStopTheJvmWithOneLineSayingWhy() throws Exception {
        String[][] cases = {
            {"by=bytes", "by takes total, type, tree or sites, not 'bytes'"},
            {"by=tree,colour=red", "unknown option 'colour'"},
            {"by=tree,by=type", "by is given twice"},
            {"threads=some", "threads takes all or main, not 'some'"},
            {"out=", "out needs a value of 1 to 4096 bytes"},
            {"duration=5", "unknown option 'duration' (only for an attach)"},
            {"by=tree,,out=x", "an empty item between commas"},
            {"x".repeat(9000), "longer than 8192 bytes"},
        };
        for (String[] row : cases) {
            ChildJvm.Result result = profile(row[0]);
            String context = row[0] + ":\n" + result.output();
            assertNotEquals(0, result.exitCode(), context);
            assertFalse(result.output().contains("program ran"), context);
            List<String> lines = result.output().lines().filter(line -> line.startsWith("Quillhaven:")).toList();
            assertEquals(1, lines.size(), context);
            assertTrue(lines.get(0).startsWith("Quillhaven: bad agent options (" + row[1] + ")"), context);
        }
    }

    @Test
    void withoutOptionsTheAgentStartsNoProfile() throws Exception {
        ChildJvm.Result result = profile("");
        assertEquals(0, result.exitCode(), result.output());
        assertEquals("program ran", result.output().strip());
    }
}
