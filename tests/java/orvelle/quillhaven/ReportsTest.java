package orvelle.quillhaven;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.Set;
import java.util.TreeSet;
import java.util.stream.Collectors;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/** Trees rooted at the measured work, stable names, sites, inverted trees and diffs. */
class ReportsTest {
    private static final String THIS = "orvelle.quillhaven.ReportsTest.";

    /** A program for the launcher: lambdas, a stream and string concatenation, all with hidden classes. */
    public static final class Program {
        public static void main(String[] args) {
            List<String> words = new ArrayList<>();
            for (int i = 0; i < 200; i++) {
                words.add("word" + i);
            }
            Runnable join = () -> TestSupport.kept[0] = words.stream().map(w -> w + "!").collect(Collectors.joining(","));
            join.run();
            TestSupport.kept[1] = words;
        }
    }

    static void tenArrays() {
        Object[] into = TestSupport.kept;
        for (int i = 0; i < 10; i++) {
            into[i] = new byte[100];
        }
    }

    /** 16 bytes: a 12-byte header and an int. */
    static final class Item {
        int value;
    }

    static void allocate(String kind, int count) {
        Object[] into = TestSupport.kept;
        for (int i = 0; i < count; i++) {
            into[i & 1023] = switch (kind) {
                case "Item" -> new Item();
                case "byte[100]" -> new byte[100];
                default -> new Object[10];
            };
        }
    }

    @Test
    void knownAllocationsGiveExactObjectCountsInTypesNodesAndSites() {
        Object[][] cases = {{"Item", Item.class, 16L}, {"byte[100]", byte[].class, 120L}, {"Object[10]", Object[].class, 56L}};
        String allocating = THIS + "allocate(java.lang.String,int)";
        for (Object[] c : cases) {
            String kind = (String) c[0];
            Class<?> type = (Class<?>) c[1];
            long size = (Long) c[2];
            for (int count : new int[] {1, 1000}) {
                String context = count + " x " + kind;
                Runnable work = () -> allocate(kind, count);
                work.run();
                TypeAllocations types = Allocations.onCurrentThread().byType(work);
                assertEquals(count, types.objectsOf(type), context + "\n" + types);
                assertEquals(count * size, types.bytesOf(type), context);
                assertEquals(count, types.totalObjects(), context + "\n" + types);
                assertTrue(types.table(5).contains("objects   share  type"), types.table(5));

                CallTree tree = Allocations.onCurrentThread().callTree(work);
                CallTree.Node caller = tree.root().children().get(0);
                CallTree.Node node = find(caller, allocating);
                assertEquals(List.of((long) count, count * size, (long) count, count * size),
                        List.of(node.selfObjects(), node.selfBytes(), caller.totalObjects(), caller.totalBytes()),
                        context + "\n" + tree.format());
                CallTree.Site site = tree.sites().get(0);
                assertEquals(List.of(allocating, (long) count, count * size),
                        List.of(site.frame(), site.selfObjects(), site.selfBytes()), context);

                CallTree typed = Allocations.onCurrentThread().callTreeWithTypes(work);
                CallTree.Node method = find(typed.root(), allocating);
                assertEquals(1, method.children().size(), typed.format());
                CallTree.Node leaf = method.children().get(0);
                assertEquals(List.of(true, type.getTypeName(), (long) count, count * size, 0L),
                        List.of(leaf.isType(), leaf.frame(), leaf.selfObjects(), leaf.selfBytes(), method.selfBytes()),
                        context + "\n" + typed.format());
                assertEquals(Map.of(type.getTypeName(), count * size), typed.sites().get(0).types(), context);
            }
        }
    }

    @Test
    void theRawTreeCarriesObjectCountsAndTypeLeavesKeyedBySignature() {
        allocate("Item", 10);
        try (CallTreeCollector calls = CallTreeCollector.recordingTypes(); ThreadFilter me = Filters.currentThread()) {
            assertTrue(calls.recordsTypes());
            try (ProfilingSession session = ProfilingSession.start(calls, me)) {
                allocate("Item", 10);
            }
            TrieNode root = calls.root();
            assertTrue(root.hasObjectCounts());
            List<TrieNode> leaves = new ArrayList<>();
            collect(root, "", "Lorvelle/quillhaven/ReportsTest$Item;", leaves);
            assertEquals(1, leaves.size());
            assertEquals(List.of(10L, 160L, 10L, 160L), List.of(leaves.get(0).selfObjects(), leaves.get(0).selfBytes(),
                    leaves.get(0).totalObjects(), leaves.get(0).totalBytes()));
            assertEquals(root.totalObjects(), sumSelfObjects(root));
        }
    }

    /** The first node named {@code frame} at or below {@code node}. */
    private static CallTree.Node find(CallTree.Node node, String frame) {
        if (node.frame().equals(frame)) {
            return node;
        }
        for (CallTree.Node child : node.children()) {
            CallTree.Node found = find(child, frame);
            if (found != null) {
                return found;
            }
        }
        return null;
    }

    private static void collect(TrieNode node, String key, String wanted, List<TrieNode> into) {
        if (key.equals(wanted)) {
            into.add(node);
        }
        node.children().forEach((k, child) -> collect(child, k, wanted, into));
    }

    private static long sumSelfObjects(TrieNode node) {
        long sum = node.selfObjects();
        for (TrieNode child : node.children().values()) {
            sum += sumSelfObjects(child);
        }
        return sum;
    }

    @Test
    void anApiTreeStartsAtTheCallerOfTheMeasuredWork() {
        tenArrays();
        CallTree tree = Allocations.onCurrentThread().callTree(ReportsTest::tenArrays);
        assertEquals(1, tree.root().children().size(), tree.format());
        CallTree.Node caller = tree.root().children().get(0);
        assertEquals(THIS + "anApiTreeStartsAtTheCallerOfTheMeasuredWork()", caller.frame(), tree.format());
        CallTree.Node work = caller.child("orvelle.quillhaven.ReportsTest$$Lambda.run()");
        assertNotNull(work, tree.format());
        assertEquals(1200, work.child(THIS + "tenArrays()").selfBytes(), tree.format());
        assertEquals(1200, tree.totalBytes());
        assertTrue(tree.format(3, 0).contains("tenArrays()"), tree.format(3, 0));

        // Measured work that calls the library keeps those frames and their bytes.
        Runnable usesTheLibrary = () -> TestSupport.kept[0] = TypeAllocations.of(Map.of("[B", 120L)).table(5);
        usesTheLibrary.run();
        long bytes = Allocations.onCurrentThread().bytes(usesTheLibrary);
        CallTree library = Allocations.onCurrentThread().callTree(usesTheLibrary);
        assertEquals(bytes, library.totalBytes(), library.format());
        assertTrue(library.format().contains("orvelle.quillhaven.TypeAllocations.table(int)"), library.format());
    }

    @Test
    void aSessionTreeOnOneThreadStartsAtTheFrameThatStartedIt() {
        tenArrays();
        try (CallTreeCollector calls = new CallTreeCollector(); ThreadFilter me = Filters.currentThread()) {
            try (ProfilingSession session = ProfilingSession.start(calls, me)) {
                tenArrays();
            }
            CallTree tree = calls.tree();
            assertEquals(1, tree.root().children().size(), tree.format());
            CallTree.Node starter = tree.root().children().get(0);
            assertEquals(THIS + "aSessionTreeOnOneThreadStartsAtTheFrameThatStartedIt()", starter.frame());
            assertEquals(1200, starter.child(THIS + "tenArrays()").selfBytes(), tree.format());
            assertEquals(1200, tree.totalBytes(), "the session's own allocations are cut away:\n" + tree.format());
            // The raw tree keeps every frame, from the thread's outermost one.
            TrieNode raw = calls.root();
            assertFalse(raw.children().keySet().stream().anyMatch(k -> k.contains("ReportsTest;::aSession")),
                    raw.children().keySet().toString());
            assertTrue(raw.totalBytes() >= 1200);
        }
    }

    static void formatNumbers() {
        for (int i = 0; i < 20; i++) {
            TestSupport.kept[i] = String.format(Locale.ROOT, "%,d and %s", 1_000_000L + i, List.of(i));
        }
    }

    @Test
    void assertionPathsReachTheFirstFrameOutsideTheJdkHoweverDeep() {
        AssertionError failure = assertThrows(AssertionError.class,
                () -> AllocationAssertions.assertNoAllocation(ReportsTest::formatNumbers));
        String message = failure.getMessage();
        List<String> paths = message.lines().dropWhile(l -> !l.startsWith("top allocating call paths")).skip(1)
                .collect(Collectors.toList());
        assertFalse(paths.isEmpty(), message);
        boolean deep = false;
        for (String path : paths) {
            String[] frames = path.replaceFirst("^ *[0-9,]+ bytes( in [0-9,]+ objects?)?  ", "").split(" <- ");
            String last = frames[frames.length - 1].equals("...") ? frames[frames.length - 2] : frames[frames.length - 1];
            assertTrue(last.startsWith("orvelle.quillhaven.ReportsTest"), "ends outside the JDK: " + path + "\n" + message);
            deep |= frames.length > 7;
            assertFalse(message.contains("orvelle.quillhaven.Allocations"), message);
        }
        assertTrue(deep, "a path through the JDK's formatting is longer than 6 frames:\n" + message);
    }

    private static ChildJvm.Result launch(String... args) throws Exception {
        return ChildJvm.run(Launcher.class, List.of(ChildJvm.agentOption()), args);
    }

    private static Set<String> frames(String collapsed) {
        Set<String> frames = new TreeSet<>();
        for (String line : collapsed.split("\n")) {
            if (!line.isBlank()) {
                frames.addAll(List.of(line.substring(0, line.lastIndexOf(' ')).split(";")));
            }
        }
        return frames;
    }

    @Test
    void theLauncherTreeStartsAtMainAndTwoRunsNameTheirFramesAlike(@TempDir Path dir) throws Exception {
        List<Set<String>> runs = new ArrayList<>();
        for (int run = 0; run < 2; run++) {
            Path folded = dir.resolve("run" + run + ".folded");
            ChildJvm.Result result = launch("--threads", "main", "--out", folded.toString(), Program.class.getName());
            assertEquals(0, result.exitCode(), result.output());
            String stacks = Files.readString(folded);
            for (String line : stacks.split("\n")) {
                assertTrue(line.startsWith("orvelle.quillhaven.ReportsTest$Program.main(java.lang.String[])"), line);
            }
            assertTrue(result.output().contains("%    orvelle.quillhaven.ReportsTest$Program.main(java.lang.String[])"),
                    result.output());
            Set<String> names = frames(stacks);
            assertTrue(names.stream().anyMatch(n -> n.contains("$$Lambda")), names.toString());
            assertFalse(names.stream().anyMatch(n -> n.contains("0x") || n.contains("$$Lambda$")), names.toString());
            runs.add(names);
        }
        assertEquals(runs.get(0), runs.get(1));
    }

    @Test
    void theLauncherWritesWhatTheExtensionSaysAndComparesWithABaseline(@TempDir Path dir) throws Exception {
        ChildJvm.Result json = launch("--by", "type", "--out", dir.resolve("types.json").toString(), Program.class.getName());
        assertEquals(Launcher.USAGE, json.exitCode(), json.output());
        assertTrue(json.output().contains("cannot write a .json file"), json.output());

        Path html = dir.resolve("types.html");
        assertEquals(0, launch("--by", "type", "--out", html.toString(), Program.class.getName()).exitCode());
        String page = Files.readString(html);
        assertTrue(page.startsWith("<!DOCTYPE html>") && page.contains("<td>java.lang.String</td>"), page);

        Path types = dir.resolve("types.txt");
        assertEquals(0, launch("--by", "type", "--threads", "main", "--out", types.toString(), Program.class.getName())
                .exitCode());
        ChildJvm.Result typeDiff = launch("--by", "type", "--threads", "main", "--baseline", types.toString(),
                Program.class.getName());
        assertEquals(0, typeDiff.exitCode(), typeDiff.output());
        assertTrue(typeDiff.output().contains("compared with " + types), typeDiff.output());
        assertTrue(typeDiff.output().matches("(?s).*bytes before, [0-9,]+ after.*types changed.*"), typeDiff.output());

        Path stacks = dir.resolve("stacks.folded");
        assertEquals(0, launch("--threads", "main", "--out", stacks.toString(), Program.class.getName()).exitCode());
        Path diffPage = dir.resolve("diff.html");
        ChildJvm.Result treeDiff = launch("--threads", "main", "--baseline", stacks.toString(), "--out",
                diffPage.toString(), Program.class.getName());
        assertEquals(0, treeDiff.exitCode(), treeDiff.output());
        assertTrue(treeDiff.output().contains("call paths changed"), treeDiff.output());
        assertTrue(Files.readString(diffPage).contains("DIFF = true"));

        ChildJvm.Result sites = launch("--by", "sites", "--threads", "main", Program.class.getName());
        assertEquals(0, sites.exitCode(), sites.output());
        assertTrue(sites.output().contains("method (own allocations, over all callers)"), sites.output());

        ChildJvm.Result badBaseline = launch("--baseline", html.toString(), Program.class.getName());
        assertEquals(Launcher.USAGE, badBaseline.exitCode(), badBaseline.output());
        assertTrue(badBaseline.output().contains("a page cannot be read back"), badBaseline.output());
    }

    // main -> parse (allocates String and byte[]) -> String.<init> (byte[]); main -> log (byte[])
    static CallTree knownTree() {
        return CallTree.of(TestSupport.node(0,
                "Lapp/Main;::main([Ljava/lang/String;)V", TestSupport.node(0,
                        "Lapp/Parser;::parse(Ljava/lang/String;)V", TestSupport.node(0,
                                "Ljava/lang/String;", TestSupport.node(240),
                                "[B", TestSupport.node(1200),
                                "Ljava/lang/String;::<init>([C)V", TestSupport.node(0, "[B", TestSupport.node(300))),
                        "Lapp/Main;::log(I)V", TestSupport.node(0, "[B", TestSupport.node(100)))));
    }

    @Test
    void typeNodesSitesAndTheInvertedTree() {
        CallTree tree = knownTree();
        CallTree.Node parse = tree.root().child("app.Main.main(java.lang.String[])").child("app.Parser.parse(java.lang.String)");
        CallTree.Node bytes = parse.child("new byte[]");
        assertTrue(bytes.isType() && bytes.frame().equals("byte[]") && bytes.selfBytes() == 1200, bytes.toString());
        assertTrue(tree.format().contains("      new byte[]\n"), tree.format());
        assertTrue(tree.collapsed().contains("app.Main.main(java.lang.String[]);app.Parser.parse(java.lang.String);new byte[] 1200\n"),
                tree.collapsed());

        List<CallTree.Site> sites = tree.sites();
        assertEquals(List.of("app.Parser.parse(java.lang.String)", "java.lang.String.<init>(char[])", "app.Main.log(int)"),
                sites.stream().map(CallTree.Site::frame).collect(Collectors.toList()));
        assertEquals(1440, sites.get(0).selfBytes());
        assertEquals(Map.of("byte[]", 1200L, "java.lang.String", 240L), sites.get(0).types());
        assertEquals(List.of("byte[]", "java.lang.String"), new ArrayList<>(sites.get(0).types().keySet()));
        assertTrue(tree.sitesTable(2).contains("app.Parser.parse(java.lang.String)  allocates byte[] 1,200 B, java.lang.String 240 B"),
                tree.sitesTable(2));
        assertTrue(tree.sitesTable(2).contains("(1 more method)"), tree.sitesTable(2));

        CallTree inverted = tree.inverted();
        assertEquals(tree.totalBytes(), inverted.totalBytes());
        assertEquals(List.of("app.Parser.parse(java.lang.String)", "java.lang.String.<init>(char[])", "app.Main.log(int)"),
                inverted.root().children().stream().map(CallTree.Node::frame).collect(Collectors.toList()));
        CallTree.Node init = inverted.root().child("java.lang.String.<init>(char[])");
        assertEquals(300, init.child("app.Parser.parse(java.lang.String)").child("app.Main.main(java.lang.String[])")
                .selfBytes());
    }

    @Test
    void collapsedStacksAndTypeTablesReadBack() {
        CallTree tree = knownTree();
        CallTree back = CallTree.parseCollapsed(tree.collapsed());
        assertEquals(tree.collapsed(), back.collapsed());
        assertTrue(back.root().child("app.Main.main(java.lang.String[])").child("app.Main.log(int)").child("new byte[]").isType());
        assertThrows(IllegalArgumentException.class, () -> CallTree.parseCollapsed("a;b twelve\n"));

        TypeAllocations types = TypeAllocations.of(Map.of("[B", 1200L, "Ljava/lang/String;", 240L, "[[I", 56L));
        TypeAllocations read = TypeAllocations.parseTable(types.table(Integer.MAX_VALUE));
        assertEquals(types.bySignature(), read.bySignature());
        IllegalArgumentException cut = assertThrows(IllegalArgumentException.class,
                () -> TypeAllocations.parseTable(types.table(1)));
        assertTrue(cut.getMessage().contains("types left out"), cut.getMessage());
    }

    @Test
    void theDiffOfTwoKnownResultsSaysWhatGrewShrankAndIsNew() {
        TypeAllocations before = TypeAllocations.of(Map.of("[B", 1000L, "Ljava/lang/String;", 240L, "[I", 56L, "[J", 32L));
        TypeAllocations after = TypeAllocations.of(Map.of("[B", 3000L, "Ljava/lang/String;", 120L, "[I", 56L,
                "Ljava/util/ArrayList;", 24L));
        AllocationDiff diff = after.diff(before);
        Object[][] expected = {
            {"byte[]", 1000L, 3000L, AllocationDiff.Change.GREW},
            {"java.lang.String", 240L, 120L, AllocationDiff.Change.SHRANK},
            {"long[]", 32L, 0L, AllocationDiff.Change.GONE},
            {"java.util.ArrayList", 0L, 24L, AllocationDiff.Change.NEW},
            {"int[]", 56L, 56L, AllocationDiff.Change.SAME},
        };
        for (int i = 0; i < expected.length; i++) {
            AllocationDiff.Entry entry = diff.entries().get(i);
            assertEquals(List.of(expected[i]), List.of(entry.name(), entry.beforeBytes(), entry.afterBytes(), entry.change()));
        }
        assertEquals(1328, diff.beforeBytes());
        assertEquals(3200, diff.afterBytes());
        String table = diff.table(10);
        assertTrue(table.startsWith("1,328 bytes before, 3,200 after (+1,872); 4 of 5 types changed"), table);
        assertTrue(table.contains("1,000  3,000  +2,000  grew    byte[]"), table);
        assertFalse(table.contains("int[]"), "unchanged entries are left out:\n" + table);

        CallTree newer = CallTree.parseCollapsed("app.Main.main();app.Parser.parse();new byte[] 2000\n"
                + "app.Main.main();app.Main.log() 50\napp.Main.main();app.Cache.fill() 700\n");
        CallTree older = CallTree.parseCollapsed("app.Main.main();app.Parser.parse();new byte[] 1200\n"
                + "app.Main.main();app.Main.log() 100\n");
        AllocationDiff paths = newer.diff(older);
        assertEquals(AllocationDiff.Change.GREW, paths.entry("app.Main.main();app.Parser.parse();new byte[]").change());
        assertEquals(AllocationDiff.Change.NEW, paths.entry("app.Main.main();app.Cache.fill()").change());
        assertEquals(-50, paths.entry("app.Main.main();app.Main.log()").deltaBytes());
        assertTrue(paths.table(5).contains("new byte[] <- app.Parser.parse()"), paths.table(5));
        assertEquals(800, newer.diffSites(older).entry("app.Parser.parse()").deltaBytes());

        String page = FlameGraph.diffHtml(newer, older, "change");
        assertTrue(page.contains("DIFF = true"), "a comparison page");
    }
}
