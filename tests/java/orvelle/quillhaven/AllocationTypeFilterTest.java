package orvelle.quillhaven;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.Iterator;
import java.util.LinkedHashMap;
import java.util.LinkedHashSet;
import java.util.List;
import java.util.Map;
import java.util.function.LongSupplier;
import java.util.stream.Stream;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * The class filter in a real JVM: a workload allocates a known number of objects of several
 * kinds, and the filtered count must be exactly the bytes of the kinds whose class was listed.
 */
class AllocationTypeFilterTest {
    private static final int COUNT = 2_000;

    static class Base {
        int value;
    }

    static final class Sub extends Base {
        long more;
    }

    private static final String SOURCE = "shared value";

    /** One kind of allocation each, COUNT objects of exactly one class. */
    private static final Map<Class<?>, Runnable> KINDS = new LinkedHashMap<>();

    static {
        KINDS.put(Object.class, () -> fill(i -> new Object()));
        KINDS.put(Base.class, () -> fill(i -> new Base()));
        KINDS.put(Sub.class, () -> fill(i -> new Sub()));
        KINDS.put(byte[].class, () -> fill(i -> new byte[16]));
        KINDS.put(int[].class, () -> fill(i -> new int[4]));
        // Shares SOURCE's value array: one String object per call.
        KINDS.put(String.class, () -> fill(i -> new String(SOURCE)));
        KINDS.put(String[].class, () -> fill(i -> new String[2]));
    }

    private static final Runnable EVERY_KIND = () -> KINDS.values().forEach(Runnable::run);

    /** What the JVM counts for each kind alone. */
    private static final Map<Class<?>, Long> BYTES = new LinkedHashMap<>();

    interface Allocation {
        Object make(int i);
    }

    private static void fill(Allocation allocation) {
        Object[] into = TestSupport.kept;
        for (int i = 0; i < COUNT; i++) {
            into[i] = allocation.make(i);
        }
    }

    @BeforeAll
    static void measureEveryKindAlone() throws InterruptedException {
        QuietJvm.settle();
        for (Map.Entry<Class<?>, Runnable> kind : KINDS.entrySet()) {
            long bytes = TestSupport.threadAllocatedBytes(kind.getValue());
            assertTrue(bytes >= 16L * COUNT, kind.getKey() + ": " + bytes);
            BYTES.put(kind.getKey(), bytes);
        }
        // Resolves the call sites of the mixed workload outside any measurement.
        EVERY_KIND.run();
    }

    private static long bytesOf(Class<?>... kinds) {
        return Arrays.stream(kinds).mapToLong(BYTES::get).sum();
    }

    static Stream<Arguments> cases() {
        List<Arguments> cases = new ArrayList<>();
        for (CollectorKind collector : CollectorKind.values()) {
            cases.addAll(List.of(
                    // listed classes, the kinds that must be counted
                    Arguments.of(collector, "a subclass of a listed class is rejected",
                            List.of(Base.class), List.of(Base.class)),
                    Arguments.of(collector, "a subclass counts once it is listed too",
                            List.of(Base.class, Sub.class), List.of(Base.class, Sub.class)),
                    Arguments.of(collector, "Object accepts exactly Object",
                            List.of(Object.class), List.of(Object.class)),
                    Arguments.of(collector, "int[] is a class of its own",
                            List.of(int[].class), List.of(int[].class)),
                    Arguments.of(collector, "String does not accept String[]",
                            List.of(String.class), List.of(String.class)),
                    Arguments.of(collector, "String[] does not accept String",
                            List.of(String[].class), List.of(String[].class)),
                    Arguments.of(collector, "byte[] and String",
                            List.of(byte[].class, String.class), List.of(byte[].class, String.class)),
                    Arguments.of(collector, "duplicates and order do not matter",
                            List.of(String.class, byte[].class, String.class, byte[].class, String.class),
                            List.of(byte[].class, String.class)),
                    Arguments.of(collector, "a class that is not allocated adds nothing",
                            List.of(Thread.class, Sub.class), List.of(Sub.class)),
                    Arguments.of(collector, "an empty choice records nothing", List.of(), List.of())));
        }
        return cases.stream();
    }

    @ParameterizedTest(name = "{1} ({0})")
    @MethodSource("cases")
    void countsExactlyTheListedClasses(CollectorKind collector, String behaviour, List<Class<?>> listed,
            List<Class<?>> counted) {
        try (ClassFilter filter = Filters.ofClasses(listed)) {
            long expected = bytesOf(counted.toArray(new Class<?>[0]));
            assertExactly(expected, () -> collector.measure(filter, EVERY_KIND), behaviour);
        }
    }

    /** byte[] and String, held by collections of different kinds. */
    static Stream<Arguments> iterables() {
        List<Class<?>> list = List.of(byte[].class, String.class);
        Iterable<Class<?>> custom = () -> new Iterator<>() {
            private int next;

            @Override
            public boolean hasNext() {
                return next < list.size();
            }

            @Override
            public Class<?> next() {
                return list.get(next++);
            }
        };
        List<Class<?>> many = new ArrayList<>();
        for (int i = 0; i < 1_000; i++) {
            many.add(i % 2 == 0 ? byte[].class : String.class);
        }
        return Stream.of(
                Arguments.of("a List", list),
                Arguments.of("a Set", new LinkedHashSet<>(list)),
                Arguments.of("a custom Iterable", custom),
                Arguments.of("a thousand elements", many));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("iterables")
    void anyIterableWorksThroughTheNativeAndTheApi(String kind, Iterable<Class<?>> classes) {
        long expected = bytesOf(byte[].class, String.class);
        // The native reads the Iterable itself; a thousand elements would trip -Xcheck:jni's
        // local-reference check if an element's references outlived it.
        long handle = NativeAllocationTypeFilter.init(classes);
        try {
            assertExactly(expected, () -> measureNatively(handle, EVERY_KIND), kind + ", native");
        } finally {
            NativeAllocationTypeFilter.cleanup(handle);
        }
        try (ClassFilter filter = Filters.ofClasses(classes)) {
            assertExactly(expected, () -> CollectorKind.TOTALS.measure(filter, EVERY_KIND), kind + ", API");
            assertEquals("[[B, java.lang.String]", filter.classNames().toString());
        }
    }

    /** Whatever getName() gives counts, so an element of another class can name a class too. */
    @Test
    void anElementWithAGetNameMethodContributesItsName() {
        Object namesByteArrays = new Object() {
            @SuppressWarnings("unused")
            public String getName() {
                return "[B";
            }
        };
        long handle = NativeAllocationTypeFilter.init(List.of(namesByteArrays));
        try {
            assertExactly(bytesOf(byte[].class), () -> measureNatively(handle, EVERY_KIND), "[B by getName()");
        } finally {
            NativeAllocationTypeFilter.cleanup(handle);
        }
    }

    @Test
    void aListedClassIsCountedOnAnyThreadAndAtEverySize() throws InterruptedException {
        Runnable sizes = () -> {
            Object[] into = TestSupport.kept;
            for (int i = 0; i < 100; i++) {
                into[i] = new Base();
                into[i + 100] = new byte[i * 1000];
            }
        };
        // byte[n] is a 16-byte header and n bytes, here always a multiple of 8: up to 99 KB,
        // beyond a TLAB's free space for the larger ones.
        long byteArrays = 100 * 16L + 1000L * (99 * 100 / 2);
        sizes.run();
        try (ClassFilter filter = Filters.ofClasses(byte[].class)) {
            long counted = CollectorKind.TOTALS.measure(filter, () -> {
                try {
                    TestSupport.onNewThread(sizes);
                } catch (InterruptedException e) {
                    throw new AssertionError(e);
                }
            });
            // The new thread starts and ends inside the session, and that allocates a few small
            // byte arrays too (its name, at least).
            assertTrue(counted >= byteArrays && counted < byteArrays + 65536, counted + " vs " + byteArrays);
        }
    }

    @Test
    void theFilterRunsWithoutACollectorAndNothingIsRecorded() {
        long filter = NativeAllocationTypeFilter.init(List.of(byte[].class));
        long totals = NativeTotalsCollector.init();
        try {
            NativeProfiler.setFilter(filter);
            NativeProfiler.setCollector(totals);
            assertEquals(Agent.JVMTI_ERROR_NONE, NativeProfiler.enable());
            NativeProfiler.setCollector(0);
            EVERY_KIND.run();
            NativeProfiler.disable();
            assertEquals(0, NativeTotalsCollector.get(totals));
        } finally {
            NativeProfiler.disable();
            NativeProfiler.setFilter(0);
            NativeTotalsCollector.cleanup(totals);
            NativeAllocationTypeFilter.cleanup(filter);
        }
        NativeAllocationTypeFilter.cleanup(0);
    }

    @Test
    void oneFilterServesSessionsOneAfterTheOther() {
        try (ClassFilter filter = Filters.ofClasses(Sub.class)) {
            for (int i = 0; i < 3; i++) {
                assertExactly(bytesOf(Sub.class), () -> CollectorKind.TOTALS.measure(filter, EVERY_KIND), "session " + i);
            }
        }
    }

    /**
     * Passes when one of three measurements is exact. The collectors see every thread, and now
     * and then the JVM allocates a few hundred bytes of JDK objects (String, byte[]) of its own
     * during a measured region, which its ThreadMXBean count shows as well. A filter that lets a
     * wrong kind through, or drops a listed one, misses by thousands of bytes every time.
     */
    static void assertExactly(long expected, LongSupplier measurement, String what) {
        List<Long> measured = new ArrayList<>();
        for (int attempt = 0; attempt < 3; attempt++) {
            long bytes = measurement.getAsLong();
            if (bytes == expected) {
                return;
            }
            measured.add(bytes);
        }
        assertEquals(expected, measured.get(0), what + ": measured " + measured);
    }

    /** The filter installed through the natives alone, with a totals collector. */
    static long measureNatively(long filter, Runnable work) {
        long totals = NativeTotalsCollector.init();
        try {
            NativeProfiler.setFilter(filter);
            NativeProfiler.setCollector(totals);
            // Checked only afterwards: the first assertEquals(int, int) loads classes, which
            // allocates arrays and strings.
            int enabled = NativeProfiler.enable();
            work.run();
            NativeProfiler.disable();
            assertEquals(Agent.JVMTI_ERROR_NONE, enabled);
            return NativeTotalsCollector.get(totals);
        } finally {
            NativeProfiler.disable();
            NativeProfiler.setCollector(0);
            NativeProfiler.setFilter(0);
            NativeTotalsCollector.cleanup(totals);
        }
    }
}
