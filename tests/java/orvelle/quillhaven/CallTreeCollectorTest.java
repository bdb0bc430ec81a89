package orvelle.quillhaven;

import static org.junit.jupiter.api.Assertions.assertAll;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicReference;
import org.junit.jupiter.api.function.Executable;
import org.junit.jupiter.api.Test;

class CallTreeCollectorTest {
    private static final String THIS = "Lorvelle/quillhaven/CallTreeCollectorTest;::";

    // a -> b -> c, twice c: a owns 3 * int[10], b 5 * Object, each c 10 * byte[100].
    static void chainA() {
        Object[] into = TestSupport.kept;
        for (int i = 0; i < 3; i++) {
            into[i] = new int[10];
        }
        chainB();
    }

    static void chainB() {
        Object[] into = TestSupport.kept;
        for (int i = 0; i < 5; i++) {
            into[8 + i] = new Object();
        }
        chainC();
        chainC();
    }

    static void chainC() {
        Object[] into = TestSupport.kept;
        for (int i = 0; i < 10; i++) {
            into[16 + i] = new byte[100];
        }
    }

    static void recurse(int depth) {
        if (depth == 0) {
            TestSupport.kept[40] = new byte[100];
            return;
        }
        recurse(depth - 1);
    }

    /** A generic class with a generic method, whose frame key carries both generic signatures. */
    static final class Box<T extends Comparable<T>> {
        <U extends Number> U pick(List<T> items, U fallback) {
            TestSupport.kept[50] = new long[4];
            return items.isEmpty() ? fallback : null;
        }
    }

    /**
     * Runs {@code work} on a new thread with a large stack and waits for it: deep recursions,
     * whose samples the tree records, must not depend on the default stack size (which a
     * sanitizer runtime loaded into the JVM makes much smaller).
     */
    private static void onDeepStack(Runnable work) throws InterruptedException {
        AtomicReference<Throwable> failure = new AtomicReference<>();
        Thread thread = new Thread(null, () -> {
            try {
                work.run();
            } catch (Throwable t) {
                failure.set(t);
            }
        }, "deep", 64L << 20);
        thread.start();
        thread.join();
        if (failure.get() != null) {
            throw new AssertionError("failed on the deep-stack thread", failure.get());
        }
    }

    /** Returns once every sample already being recorded, on any thread, has been recorded. */
    private static void waitForSamplesInFlight() {
        // Freeing a collector waits out every dispatch in progress, whichever collector it serves.
        new TotalsCollector().close();
    }

    private static void collect(TrieNode node, String key, String wanted, List<TrieNode> into) {
        if (key.equals(wanted)) {
            into.add(node);
        }
        node.children().forEach((k, child) -> collect(child, k, wanted, into));
    }

    /** The one node keyed {@code key} anywhere in the tree. */
    private static TrieNode only(TrieNode root, String key) {
        List<TrieNode> found = new ArrayList<>();
        collect(root, "", key, found);
        assertEquals(1, found.size(), "nodes keyed " + key);
        return found.get(0);
    }

    private static void assertSums(TrieNode node) {
        long children = 0;
        for (TrieNode child : node.children().values()) {
            assertSums(child);
            children += child.totalBytes();
        }
        assertEquals(node.totalBytes(), node.selfBytes() + children, node.toString());
    }

    private static void assertConsistent(TrieNode root) {
        assertEquals(0, root.selfBytes());
        assertSums(root);
    }

    private static int depth(TrieNode node) {
        int deepest = 0;
        for (TrieNode child : node.children().values()) {
            deepest = Math.max(deepest, 1 + depth(child));
        }
        return deepest;
    }

    @Test
    void aKnownCallChainHasItsExactBytesAtItsNodes() {
        chainA();  // resolves the calls, which allocates, outside the measurement
        try (CallTreeCollector calls = new CallTreeCollector()) {
            try (ProfilingSession session = ProfilingSession.start(calls)) {
                chainA();
            }
            TrieNode a = only(calls.root(), THIS + "chainA()V");
            TrieNode b = a.child(THIS + "chainB()V");
            TrieNode c = b.child(THIS + "chainC()V");
            assertEquals(1, a.children().size());
            assertEquals(1, b.children().size(), "both calls of c share one node");
            assertTrue(c.children().isEmpty());
            assertEquals(3 * 56, a.selfBytes());
            assertEquals(5 * 16, b.selfBytes());
            assertEquals(2 * 10 * 120, c.selfBytes());
            assertEquals(c.selfBytes(), c.totalBytes());
            assertEquals(b.selfBytes() + c.totalBytes(), b.totalBytes());
            assertEquals(a.selfBytes() + b.totalBytes(), a.totalBytes());

            CallTree tree = calls.tree();
            assertTrue(tree.format().contains("orvelle.quillhaven.CallTreeCollectorTest.chainC()  (self 2,400 B)"),
                    tree.format());
            String chain = "orvelle.quillhaven.CallTreeCollectorTest.chainA();"
                    + "orvelle.quillhaven.CallTreeCollectorTest.chainB();"
                    + "orvelle.quillhaven.CallTreeCollectorTest.chainC() 2400\n";
            assertTrue(tree.collapsed().contains(chain), tree.collapsed());
        }
    }

    @Test
    void genericSignaturesAreInTheKeysAndNotInTheNames() {
        Box<String> box = new Box<>();
        box.pick(List.of(), 1);
        try (CallTreeCollector calls = new CallTreeCollector()) {
            try (ProfilingSession session = ProfilingSession.start(calls)) {
                box.pick(List.of(), 2);
            }
            String key = "Lorvelle/quillhaven/CallTreeCollectorTest$Box;"
                    + "<T::Ljava/lang/Comparable<TT;>;>Ljava/lang/Object;"
                    + "::pick<U:Ljava/lang/Number;>(Ljava/util/List<TT;>;TU;)TU;"
                    + "(Ljava/util/List;Ljava/lang/Number;)Ljava/lang/Number;";
            assertEquals(48, only(calls.root(), key).selfBytes());
            assertEquals("orvelle.quillhaven.CallTreeCollectorTest$Box.pick(java.util.List,java.lang.Number)",
                    CallTree.displayName(key));
        }
    }

    @Test
    void aStackDeeperThanTheLimitIsRecordedByItsInnermostThousandFrames() throws InterruptedException {
        recurse(10);
        try (CallTreeCollector calls = new CallTreeCollector()) {
            try (ProfilingSession session = ProfilingSession.start(calls)) {
                onDeepStack(() -> recurse(1499));
            }
            TrieNode[] exported = new TrieNode[1];
            onDeepStack(() -> exported[0] = calls.root());
            TrieNode root = exported[0];
            TrieNode node = root.child(THIS + "recurse(I)V");
            assertNotNull(node, "the path does not start at the 1000th frame from the allocation");
            int frames = 1;
            while (node.child(THIS + "recurse(I)V") != null) {
                assertEquals(120, node.totalBytes());
                node = node.child(THIS + "recurse(I)V");
                frames++;
            }
            assertEquals(CallTreeCollector.MAX_FRAMES, frames);
            assertEquals(120, node.selfBytes());
            assertTrue(node.children().isEmpty());
            assertTrue(depth(root) <= CallTreeCollector.MAX_FRAMES);
        }
    }

    @Test
    void aFreshCollectorExportsAnEmptyRoot() {
        try (CallTreeCollector calls = new CallTreeCollector()) {
            TrieNode root = calls.root();
            assertTrue(root.children().isEmpty());
            assertEquals(0, root.selfBytes());
            assertEquals(0, root.totalBytes());
            TrieNode again = calls.root();
            assertTrue(root != again, "each read builds a new tree");
            CallTree tree = calls.tree();
            assertEquals(0, tree.size());
            assertEquals("", tree.collapsed());
            assertEquals("0 B 0 obj   0.0%  all\n", tree.format());
        }
    }

    @Test
    void readingWhileRecordingSeesItsOwnAllocationsAndNeverBlocks() {
        chainA();
        try (CallTreeCollector calls = new CallTreeCollector()) {
            long previous = 0;
            try (ProfilingSession session = ProfilingSession.start(calls)) {
                // Each read of an N-node tree makes about 5N samples of its own.
                for (int i = 0; i < 5; i++) {
                    chainA();
                    TrieNode root = calls.root();
                    assertTrue(root.totalBytes() >= previous, root.totalBytes() + " < " + previous);
                    previous = root.totalBytes();
                }
            }
            waitForSamplesInFlight();
            TrieNode root = calls.root();
            assertConsistent(root);
            assertTrue(root.totalBytes() >= previous);
            List<TrieNode> exports = new ArrayList<>();
            collect(root, "",
                    "Lorvelle/quillhaven/NativeCallTreeCollector;::getWithCounts(J)Lorvelle/quillhaven/TrieNode;",
                    exports);
            assertEquals(1, exports.size(), "the export's own allocations were not recorded");
            assertTrue(exports.get(0).totalBytes() > 0);
            assertEquals(5 * 2 * 10 * 120L, only(root, THIS + "chainC()V").selfBytes());
        }
    }

    static void work(int rounds) {  // 120 bytes a round
        Object[] into = TestSupport.kept;
        for (int i = 0; i < rounds; i++) {
            into[64 + (i & 63)] = new byte[100];
        }
    }

    @Test
    void manyThreadsRecordWhileAnotherExportsInALoop() throws InterruptedException {
        int threads = 6;
        int rounds = 20_000;
        work(10);
        AtomicBoolean go = new AtomicBoolean();
        AtomicInteger done = new AtomicInteger();
        // What the JVM itself counts for each worker's work(): the JVM allocates now and then on
        // its own in a running method, a few hundred bytes in 2.4 MB here.
        long[] allocated = new long[threads];
        List<Thread> workers = new ArrayList<>();
        for (int t = 0; t < threads; t++) {
            int index = t;
            Thread worker = new Thread(() -> {
                while (!go.get()) {
                    Thread.onSpinWait();
                }
                long before = TestSupport.THREADS.getCurrentThreadAllocatedBytes();
                work(rounds);
                allocated[index] = TestSupport.THREADS.getCurrentThreadAllocatedBytes() - before;
                done.incrementAndGet();
            });
            worker.start();
            workers.add(worker);
        }
        try (CallTreeCollector calls = new CallTreeCollector()) {
            AtomicReference<Throwable> failure = new AtomicReference<>();
            AtomicInteger exports = new AtomicInteger();
            Thread exporter = new Thread(() -> {
                try {
                    long previous = 0;
                    while (done.get() < threads) {
                        TrieNode root = calls.root();
                        assertTrue(root.totalBytes() >= previous);
                        previous = root.totalBytes();
                        exports.incrementAndGet();
                    }
                } catch (Throwable t) {
                    failure.set(t);
                }
            });
            try (ProfilingSession session = ProfilingSession.start(calls)) {
                exporter.start();
                go.set(true);
                for (Thread worker : workers) {
                    worker.join();
                }
                exporter.join();
            }
            assertNull(failure.get());
            assertTrue(exports.get() > 1, "exports: " + exports.get());
            waitForSamplesInFlight();
            TrieNode root = calls.root();
            assertConsistent(root);
            long expected = 0;
            for (long each : allocated) {
                assertTrue(each >= rounds * 120L, "a worker allocated " + each);
                expected += each;
            }
            assertEquals(expected, only(root, THIS + "work(I)V").selfBytes());
        }
    }

    @Test
    void exportingAThousandLevelTreeWhileRecordingRaisesNoJniWarning() throws InterruptedException {
        recurse(10);
        try (CallTreeCollector calls = new CallTreeCollector();
                ProfilingSession session = ProfilingSession.start(calls)) {
            onDeepStack(() -> {
                recurse(1200);
                // The export's allocations arrive as samples at every level of the 1000-deep export.
                TrieNode root = calls.root();
                TrieNode node = root.child(THIS + "recurse(I)V");
                int frames = 0;
                while (node != null) {
                    frames++;
                    node = node.child(THIS + "recurse(I)V");
                }
                assertEquals(CallTreeCollector.MAX_FRAMES, frames);
                assertTrue(calls.tree().size() > CallTreeCollector.MAX_FRAMES);
            });
        }
    }

    @Test
    void aClosedCollectorRefusesToExport() {
        CallTreeCollector calls = new CallTreeCollector();
        calls.close();
        IllegalStateException e = assertThrows(IllegalStateException.class, calls::root);
        assertTrue(e.getMessage().contains("CallTreeCollector is closed"), e.getMessage());
    }

    @Test
    void frameKeysReadAsJavaNames() {
        String[][] cases = {
            {"Ljava/lang/Object;::<init>()V", "java.lang.Object.<init>()"},
            {"Ljava/lang/String;::<init>([C)V", "java.lang.String.<init>(char[])"},
            {"Lapp/Config;::<clinit>()V", "app.Config.<clinit>()"},
            {"Ljava/util/HashMap;::putVal(ILjava/lang/Object;Ljava/lang/Object;ZZ)Ljava/lang/Object;",
                "java.util.HashMap.putVal(int,java.lang.Object,java.lang.Object,boolean,boolean)"},
            {"LP;::m(BCDFIJSZ)V", "P.m(byte,char,double,float,int,long,short,boolean)"},
            {"Lapp/Outer$Inner;::run([[IJ[Ljava/lang/String;)[J", "app.Outer$Inner.run(int[][],long,java.lang.String[])"},
            {"Lapp/Main$$Lambda$14.0x0000000800c03000;::run()V", "app.Main$$Lambda.run()"},
            {"Ljava/lang/invoke/LambdaForm$MH.0x00007f71ec008400;::invoke(Ljava/lang/Object;)V",
                "java.lang.invoke.LambdaForm$MH.invoke(java.lang.Object)"},
            {"Lapp/Main$$Lambda.0x0000000800c03000;::run()V", "app.Main$$Lambda.run()"},
            {"Lapp/Main;::lambda$main$0(Ljava/lang/String;)V", "app.Main.lambda$main$0(java.lang.String)"},
            // Generic class (its signature holds "::" of its own), generic method, both.
            {"Ljava/util/ArrayList;<E:Ljava/lang/Object;>Ljava/util/AbstractList<TE;>;Ljava/util/List<TE;>;"
                    + "::add(TE;)Z(Ljava/lang/Object;)Z", "java.util.ArrayList.add(java.lang.Object)"},
            {"LBox;<T::Ljava/lang/Comparable<TT;>;>Ljava/lang/Object;::max<U:Ljava/lang/Number;>"
                    + "(Ljava/util/List<TT;>;TU;)TU;(Ljava/util/List;Ljava/lang/Number;)Ljava/lang/Number;",
                "Box.max(java.util.List,java.lang.Number)"},
            // A method that is not generic but has a generic parameter type has a generic signature.
            {"LFoo;::names(Ljava/util/List<Ljava/lang/String;>;)V(Ljava/util/List;)V", "Foo.names(java.util.List)"},
            {"Lcafé/Ünï;::naïve()V", "café.Ünï.naïve()"},
            // Not frame keys: shown as they are.
            {"", ""},
            {"not a frame", "not a frame"},
            {"LFoo;::bar", "LFoo;::bar"},
            {"LFoo;::(I)V", "LFoo;::(I)V"},
            {"LFoo;::bar(Q)V", "LFoo;::bar(Q)V"},
            {"LFoo;::bar()", "LFoo;::bar()"},
        };
        List<Executable> checks = new ArrayList<>();
        for (String[] each : cases) {
            checks.add(() -> assertEquals(each[1], CallTree.displayName(each[0]), each[0]));
        }
        assertAll(checks);
    }

    private static TrieNode node(long self, long total, Object... keysAndChildren) {
        HashMap<String, TrieNode> children = new HashMap<>();
        for (int i = 0; i < keysAndChildren.length; i += 2) {
            children.put((String) keysAndChildren[i], (TrieNode) keysAndChildren[i + 1]);
        }
        return new TrieNode(children, self, total);
    }

    @Test
    void textTreeAndCollapsedStacks() {
        TrieNode root = node(0, 1340, "Lapp/Main;::main([Ljava/lang/String;)V", node(0, 1340,
                "Lapp/Parser;::parse(Ljava/lang/String;)Lapp/Ast;", node(1000, 1200,
                        "Ljava/lang/String;::<init>([C)V", node(200, 200)),
                "Lapp/Main;::log(I)V", node(140, 140)));
        CallTree tree = CallTree.of(root);
        assertEquals(4, tree.size());
        assertEquals(1340, tree.totalBytes());
        assertEquals(""
                + "1,340 B 100.0%  all\n"
                + "1,340 B 100.0%    app.Main.main(java.lang.String[])\n"
                + "1,200 B  89.6%      app.Parser.parse(java.lang.String)  (self 1,000 B)\n"
                + "  200 B  14.9%        java.lang.String.<init>(char[])  (self 200 B)\n"
                + "  140 B  10.4%      app.Main.log(int)  (self 140 B)\n", tree.format());
        assertEquals(""
                + "1,340 B 100.0%  all\n"
                + "1,340 B 100.0%    app.Main.main(java.lang.String[])\n"
                + "1,200 B  89.6%      app.Parser.parse(java.lang.String)  (self 1,000 B)\n"
                + "  200 B  14.9%        ... 1 more\n"
                + "  140 B  10.4%      ... 1 more\n", tree.format(2, 0.12));
        assertEquals("1,340 B 100.0%  all\n1,340 B 100.0%    ... 1 more\n", tree.format(0, 0));
        assertEquals(""
                + "app.Main.main(java.lang.String[]);app.Parser.parse(java.lang.String) 1000\n"
                + "app.Main.main(java.lang.String[]);app.Parser.parse(java.lang.String);java.lang.String.<init>(char[]) 200\n"
                + "app.Main.main(java.lang.String[]);app.Main.log(int) 140\n", tree.collapsed());

        CallTree.Node parse = tree.root().child("app.Main.main(java.lang.String[])").child(
                "Lapp/Parser;::parse(Ljava/lang/String;)Lapp/Ast;");
        assertEquals("app.Parser.parse(java.lang.String)", parse.frame());
        assertEquals(2, parse.depth());
        assertThrows(IllegalArgumentException.class, () -> tree.format(-1, 0));
        assertThrows(IllegalArgumentException.class, () -> tree.format(3, 1.5));
        assertThrows(IllegalArgumentException.class, () -> tree.format(3, Double.NaN));
        // A key that is no frame stays one frame of the collapsed line.
        assertEquals("a,b 5\n", CallTree.of(node(0, 5, "a;b", node(5, 5))).collapsed());
    }

    @Test
    void childrenAreOrderedLargestFirst() {
        Map<String, Long> sizes = Map.of("LA;::a()V", 5L, "LB;::b()V", 50L, "LC;::c()V", 20L);
        HashMap<String, TrieNode> children = new HashMap<>();
        sizes.forEach((key, size) -> children.put(key, node(size, size)));
        List<String> order = new ArrayList<>();
        CallTree.of(new TrieNode(children, 0, 75)).root().children().forEach(n -> order.add(n.frame()));
        assertEquals(List.of("B.b()", "C.c()", "A.a()"), order);
    }
}
