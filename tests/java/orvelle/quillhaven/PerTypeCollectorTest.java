package orvelle.quillhaven;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNotSame;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTimeoutPreemptively;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.time.Duration;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.function.Supplier;
import org.junit.jupiter.api.Test;

class PerTypeCollectorTest {
    private static final int COUNT = 10_000;

    static final class Sample {
        long first;
        long second;
    }

    static final class Element {
        int value;
    }

    private static final String SAMPLE = "Lorvelle/quillhaven/PerTypeCollectorTest$Sample;";
    private static final String ELEMENT = "Lorvelle/quillhaven/PerTypeCollectorTest$Element;";

    /** Allocates {@code count} objects from {@code make}, keeping each one reachable. */
    private static void allocate(int count, Supplier<Object> make) {
        Object[] into = TestSupport.kept;
        for (int i = 0; i < count; i++) {
            into[i & (into.length - 1)] = make.get();
        }
    }

    /** The size of one object from {@code make}, by the JVM's own count over a warm run. */
    private static long sizeOf(Supplier<Object> make) {
        long bytes = TestSupport.threadAllocatedBytes(() -> allocate(1_000, make));
        assertEquals(0, bytes % 1_000, "the warm loop allocated something besides the objects");
        return bytes / 1_000;
    }

    private static Map<String, Long> measure(Runnable work) {
        try (PerTypeCollector perType = new PerTypeCollector()) {
            try (ProfilingSession session = ProfilingSession.start(perType)) {
                work.run();
            }
            return perType.bySignature();
        }
    }

    @Test
    void aClassAllocatedNTimesCountsNTimesItsSizeUnderItsSignature() {
        long size = sizeOf(Sample::new);
        Map<String, Long> counts = measure(() -> allocate(COUNT, Sample::new));
        assertEquals(COUNT * size, counts.get(SAMPLE));
    }

    @Test
    void arraysAndTheirElementClassHaveEntriesOfTheirOwn() {
        List<Supplier<Object>> makers = List.of(
                Element::new, () -> new Element[3], () -> new Element[2][], () -> new byte[10],
                () -> new byte[2][], () -> new Object[4]);
        long[] sizes = makers.stream().mapToLong(PerTypeCollectorTest::sizeOf).toArray();
        Map<String, Long> counts = measure(() -> {
            for (Supplier<Object> make : makers) {
                allocate(100, make);
            }
        });
        // Nothing else allocates this test's own classes; byte[], byte[][] and Object[] are
        // allocated by the JVM too.
        assertEquals(100 * sizes[0], counts.get(ELEMENT));
        assertEquals(100 * sizes[1], counts.get("[" + ELEMENT));
        assertEquals(100 * sizes[2], counts.get("[[" + ELEMENT));
        assertTrue(counts.get("[B") >= 100 * sizes[3], counts::toString);
        assertTrue(counts.get("[[B") >= 100 * sizes[4], counts::toString);
        assertTrue(counts.get("[Ljava/lang/Object;") >= 100 * sizes[5], counts::toString);
    }

    @Test
    void manyThreadsAllocatingOneClassAddUpExactly() throws InterruptedException {
        int threads = 8;
        int perThread = 20_000;
        long size = sizeOf(Sample::new);
        Object[][] keep = new Object[threads][perThread];
        AtomicBoolean go = new AtomicBoolean();
        AtomicInteger done = new AtomicInteger();
        List<Thread> workers = new ArrayList<>();
        for (int t = 0; t < threads; t++) {
            Object[] into = keep[t];
            Thread worker = new Thread(() -> {
                while (!go.get()) {
                    Thread.onSpinWait();
                }
                for (int i = 0; i < perThread; i++) {
                    into[i] = new Sample();
                }
                done.incrementAndGet();
            });
            workers.add(worker);
            worker.start();
        }
        Map<String, Long> counts = measure(() -> {
            go.set(true);
            while (done.get() < threads) {
                Thread.onSpinWait();
            }
        });
        for (Thread worker : workers) {
            worker.join();
        }
        assertEquals((long) threads * perThread * size, counts.get(SAMPLE));
    }

    @Test
    void readingWhileInstalledAndEnabledNeitherDeadlocksNorLosesCounts() {
        long size = sizeOf(Sample::new);
        // The export's own allocations are sampled on this thread while the export runs.
        assertTimeoutPreemptively(Duration.ofSeconds(60), () -> {
            try (PerTypeCollector perType = new PerTypeCollector();
                    ProfilingSession session = ProfilingSession.start(perType)) {
                long previousLongs = 0;
                int previousEntries = 0;
                for (int round = 1; round <= 50; round++) {
                    allocate(100, Sample::new);
                    Map<String, Long> counts = perType.bySignature();
                    assertEquals(round * 100 * size, counts.get(SAMPLE));
                    // Every entry of the previous export was a new Long, counted as it was made.
                    long longs = counts.getOrDefault("Ljava/lang/Long;", 0L);
                    assertTrue(longs >= previousLongs + 16L * previousEntries, longs + " after " + previousLongs);
                    assertTrue(round == 1 || counts.containsKey("Ljava/util/HashMap;"), counts::toString);
                    previousLongs = longs;
                    previousEntries = counts.size();
                }
            }
        });
    }

    @Test
    void twoReadsWithProfilingOffGiveEqualDistinctMaps() {
        try (PerTypeCollector perType = new PerTypeCollector()) {
            assertTrue(perType.bySignature().isEmpty());
            try (ProfilingSession session = ProfilingSession.start(perType)) {
                allocate(100, Sample::new);
            }
            Map<String, Long> first = perType.bySignature();
            Map<String, Long> second = perType.bySignature();
            assertNotSame(first, second);
            assertEquals(first, second);
            first.clear();  // the caller's own map
            assertEquals(second, perType.bySignature());
            assertEquals(second, perType.byType().bySignature());
        }
    }

    @Test
    void theMapsTotalEqualsTheTotalsCollectorsForTheSameRegion() {
        Runnable work = () -> {
            List<String> strings = new ArrayList<>();
            for (int i = 0; i < 1_000; i++) {
                strings.add("item " + i);
            }
            TestSupport.kept[0] = strings;
        };
        // Passes 0 and 1 warm the work up (its call sites allocate when first resolved); passes
        // 2 and 3 measure the same work with each collector, next to the JVM's own count.
        long[] ours = new long[4];
        long[] jvms = new long[4];
        for (int pass = 0; pass < 4; pass++) {
            Collector collector = pass % 2 == 0 ? new PerTypeCollector() : new TotalsCollector();
            try (collector) {
                long before;
                long after;
                try (ProfilingSession session = ProfilingSession.start(collector)) {
                    before = TestSupport.THREADS.getCurrentThreadAllocatedBytes();
                    work.run();
                    after = TestSupport.THREADS.getCurrentThreadAllocatedBytes();
                }
                ours[pass] = collector instanceof TotalsCollector
                        ? ((TotalsCollector) collector).bytes()
                        : ((PerTypeCollector) collector).byType().total();
                jvms[pass] = after - before;
            }
        }
        assertEquals(jvms[2], ours[2], "per-type total against the JVM");
        assertEquals(jvms[3], ours[3], "totals against the JVM");
        assertEquals(ours[3], ours[2], "per-type total against totals");
    }

    @Test
    void signaturesReadAsJavaTypeNames() {
        String[][] cases = {
            {"Ljava/lang/String;", "java.lang.String"},
            {"LTopLevel;", "TopLevel"},
            {"[I", "int[]"},
            {"[[[D", "double[][][]"},
            {"[Z", "boolean[]"}, {"[B", "byte[]"}, {"[C", "char[]"}, {"[S", "short[]"},
            {"[J", "long[]"}, {"[F", "float[]"},
            {"[Ljava/util/Map$Entry;", "java.util.Map$Entry[]"},
            {"[[Ljava/lang/Object;", "java.lang.Object[][]"},
            {"Lp/Main$$Lambda$14.0x0000000800c0b000;", "p.Main$$Lambda"},
            {"[Lp/Main$$Lambda$14.0x0000000800c0b000;", "p.Main$$Lambda[]"},
            {"Ljava/lang/invoke/LambdaForm$MH.0x00007f71ec008400;", "java.lang.invoke.LambdaForm$MH"},
            {"unknown", "unknown"},
            {"[Q", "[Q"}, {"L;", "L;"}, {"", ""},
        };
        for (String[] c : cases) {
            assertEquals(c[1], TypeAllocations.typeName(c[0]), c[0]);
        }
    }

    private static Runnable capturing(int[] box) {
        return () -> box[0]++;  // a new instance on every call
    }

    @Test
    void theJvmsSignaturesReadAsTheTypeNamesJavaGives() {
        int[] box = {0};
        Class<?> lambda = capturing(box).getClass();
        assertTrue(lambda.isHidden(), "lambdas are hidden classes in JDK 17");
        List<Supplier<Object>> makers = List.of(Sample::new, () -> new String[1], () -> new int[1][1],
                () -> new Map.Entry<?, ?>[1], () -> new char[1], () -> capturing(box),
                () -> java.lang.reflect.Array.newInstance(lambda, 1));
        try (PerTypeCollector perType = new PerTypeCollector()) {
            try (ProfilingSession session = ProfilingSession.start(perType)) {
                for (Supplier<Object> make : makers) {
                    allocate(10, make);
                }
            }
            TypeAllocations byType = perType.byType();
            for (Supplier<Object> make : makers) {
                Class<?> type = make.get().getClass();
                String signature = type.descriptorString();
                TypeAllocations.Entry entry = byType.entries().stream()
                        .filter(e -> e.signature().equals(signature)).findFirst().orElse(null);
                assertNotNull(entry, signature + " in " + byType.bySignature().keySet());
                // Hidden classes without the per-run part of their name, which two runs do not share.
                assertEquals(CallTree.stableClassName(type.getTypeName()), entry.typeName());
                assertTrue(entry.bytes() > 0);
                assertEquals(entry.bytes(), byType.bytesOf(type));
            }
        }
    }

    @Test
    void theReadableViewSortsLargestFirstWithTotalSharesAndATable() {
        TypeAllocations view = TypeAllocations.of(Map.of(
                "[B", 4_000L, "Ljava/lang/String;", 1_200L, "[I", 1_200L, "unknown", 16L));
        assertEquals(6_416, view.total());
        assertEquals(List.of("byte[]", "int[]", "java.lang.String", "unknown"),
                view.entries().stream().map(TypeAllocations.Entry::typeName).toList());
        assertEquals(4_000.0 / 6_416, view.entries().get(0).share(), 1e-12);
        assertEquals(view.entries().subList(0, 2), view.top(2));
        assertEquals(view.entries(), view.top(10));
        assertTrue(view.top(0).isEmpty());
        assertThrows(IllegalArgumentException.class, () -> view.top(-1));
        assertEquals(1_200, view.bytesOf(String.class));
        assertEquals(0, view.bytesOf(Sample.class));
        assertThrows(UnsupportedOperationException.class, () -> view.entries().clear());

        String nl = System.lineSeparator();
        assertEquals("6,416 bytes in 4 types" + nl
                + "  bytes   share  type" + nl
                + "  4,000   62.3%  byte[]" + nl
                + "  1,200   18.7%  int[]" + nl
                + "  1,216   19.0%  (2 more types)" + nl, view.table(2));
        assertTrue(view.toString().contains("  1,200   18.7%  java.lang.String" + nl), view.toString());
        assertEquals("0 bytes in 0 types" + nl, TypeAllocations.of(Map.of()).toString());
    }

    @Test
    void aClosedCollectorRefusesToBeReadAndCloseIsIdempotent() {
        PerTypeCollector perType = new PerTypeCollector();
        try (ProfilingSession session = ProfilingSession.start(perType)) {
            perType.close();  // uninstalls it from the running session first
            allocate(100, Sample::new);
        }
        perType.close();
        assertTrue(perType.isClosed());
        IllegalStateException e = assertThrows(IllegalStateException.class, perType::bySignature);
        assertTrue(e.getMessage().contains("closed"), e.getMessage());
        assertThrows(IllegalStateException.class, perType::byType);
        assertThrows(IllegalStateException.class, () -> ProfilingSession.start(perType));
        // The natives themselves: the handle 0 is "none".
        assertThrows(IllegalArgumentException.class, () -> NativePerTypeCollector.get(0));
        NativePerTypeCollector.cleanup(0);
    }
}
