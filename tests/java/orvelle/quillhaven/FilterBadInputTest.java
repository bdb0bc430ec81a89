package orvelle.quillhaven;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.ConcurrentModificationException;
import java.util.Iterator;
import java.util.List;
import java.util.function.Function;
import java.util.function.ToLongFunction;
import java.util.stream.Stream;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.function.Executable;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * Bad input to both filters' init natives, called directly, and to the public API: each case
 * throws a Java exception that says what is wrong, creates no filter, and the JVM runs on. All
 * cases share this one JVM, and -Xcheck:jni must stay silent through all of them.
 */
class FilterBadInputTest {
    static final class Boom extends RuntimeException {
        private static final long serialVersionUID = 1L;

        Boom(String where) {
            super(where);
        }
    }

    /** Has both methods that the filters read, each throwing. */
    public static final class Failing {
        public String getName() {
            throw new Boom("getName");
        }

        public long getId() {
            throw new Boom("getId");
        }
    }

    /** Has the methods by name, with return types the filters do not read. */
    public static final class WrongReturnTypes {
        public int getName() {
            return 1;
        }

        public int getId() {
            return 1;
        }
    }

    public static final class NullName {
        public String getName() {
            return null;
        }
    }

    /** Adds to the list that holds it when it is read, as code racing with the walk would. */
    public static final class Mutator {
        private final List<Object> holder;

        Mutator(List<Object> holder) {
            this.holder = holder;
        }

        public String getName() {
            holder.add(String.class);
            return "x";
        }

        public long getId() {
            holder.add(Thread.currentThread());
            return 1;
        }
    }

    /** An Iterable whose iterator throws from the method named. */
    static Iterable<Object> throwingFrom(String method, Object element) {
        return () -> new Iterator<>() {
            @Override
            public boolean hasNext() {
                if (method.equals("hasNext")) {
                    throw new Boom("hasNext");
                }
                return true;
            }

            @Override
            public Object next() {
                if (method.equals("next")) {
                    throw new Boom("next");
                }
                return element;
            }
        };
    }

    private static final String NOT_AN_ITERABLE = "not a collection";

    enum Native {
        CLASSES("classes", String.class, NativeAllocationTypeFilter::init, NativeAllocationTypeFilter::cleanup),
        THREADS("threads", Thread.currentThread(), NativeThreadIdFilter::init, NativeThreadIdFilter::cleanup);

        final String what;
        final Object valid;
        final ToLongFunction<Object> init;
        final java.util.function.LongConsumer cleanup;

        Native(String what, Object valid, ToLongFunction<Object> init, java.util.function.LongConsumer cleanup) {
            this.what = what;
            this.valid = valid;
            this.init = init;
            this.cleanup = cleanup;
        }
    }

    /** name, input made from a valid element, expected exception, text its message must hold. */
    static Stream<Arguments> badCollections() {
        List<Arguments> cases = new ArrayList<>();
        for (Native n : Native.values()) {
            Object valid = n.valid;
            List<Object[]> table = new ArrayList<>(List.of(
                    row("a null collection", v -> null, NullPointerException.class, "collection of " + n.what + " is null"),
                    row("an object without iterator()", v -> NOT_AN_ITERABLE, IllegalArgumentException.class,
                            "collection of " + n.what + " is not an Iterable"),
                    row("iterator() returning null", v -> (Iterable<Object>) () -> null, NullPointerException.class,
                            "iterator() of the collection of " + n.what + " returned null"),
                    row("a null element", v -> Arrays.asList(v, v, null), NullPointerException.class,
                            "element 2 of the " + n.what + " is null"),
                    row("an element without the method", v -> List.of(v, 42L), IllegalArgumentException.class,
                            "element 1 of the " + n.what + " is not a"),
                    row("a method of the wrong return type", v -> List.of(new WrongReturnTypes()),
                            IllegalArgumentException.class, "element 0 of the " + n.what + " is not a"),
                    row("iterator() throwing", v -> (Iterable<Object>) () -> {
                        throw new Boom("iterator");
                    }, Boom.class, "iterator"),
                    row("hasNext() throwing", v -> throwingFrom("hasNext", v), Boom.class, "hasNext"),
                    row("next() throwing", v -> throwingFrom("next", v), Boom.class, "next"),
                    row("the element's method throwing", v -> List.of(v, new Failing()), Boom.class,
                            n == Native.CLASSES ? "getName" : "getId"),
                    row("the collection changed while it is read", v -> {
                        List<Object> list = new ArrayList<>();
                        list.add(v);
                        list.add(new Mutator(list));
                        list.add(v);
                        return list;
                    }, ConcurrentModificationException.class, null)));
            if (n == Native.CLASSES) {
                table.add(row("getName() returning null", v -> List.of(new NullName()), NullPointerException.class,
                        "getName() of element 0 of the classes returned null"));
            }
            for (Object[] row : table) {
                cases.add(Arguments.of(n, row[0], applied(row[1], valid), row[2], row[3]));
            }
        }
        return cases.stream();
    }

    private static Object[] row(String name, Function<Object, Object> input, Class<? extends Throwable> expected,
            String message) {
        return new Object[] {name, input, expected, message};
    }

    @SuppressWarnings("unchecked")
    private static Object applied(Object input, Object valid) {
        return ((Function<Object, Object>) input).apply(valid);
    }

    @ParameterizedTest(name = "{0}: {1}")
    @MethodSource("badCollections")
    void initThrowsWhatWentWrongAndCreatesNoFilter(Native n, String name, Object input,
            Class<? extends Throwable> expected, String message) {
        long[] handle = new long[1];
        Throwable thrown = assertThrows(Throwable.class, () -> handle[0] = n.init.applyAsLong(input), name);
        if (handle[0] != 0) {
            n.cleanup.accept(handle[0]);
        }
        assertSame(expected, thrown.getClass(), name + ": " + thrown);
        if (message != null) {
            assertTrue(thrown.getMessage() != null && thrown.getMessage().contains(message),
                    name + ": \"" + thrown.getMessage() + "\" should contain \"" + message + "\"");
        }
    }

    static Stream<Arguments> apiMisuse() {
        Iterable<Class<?>> failingClasses = () -> {
            throw new Boom("iterator");
        };
        @SuppressWarnings({"unchecked", "rawtypes"})
        Iterable<Class<?>> notClasses = (List) List.of(String.class, "java.lang.String");
        @SuppressWarnings({"unchecked", "rawtypes"})
        Iterable<Thread> notThreads = (List) List.of(1L);
        return Stream.of(
                Arguments.of("ofClasses(null array)", (Executable) () -> Filters.ofClasses((Class<?>[]) null),
                        NullPointerException.class, "classes"),
                Arguments.of("ofClasses with a null class", (Executable) () -> Filters.ofClasses(String.class, null),
                        NullPointerException.class, "classes[1] is null"),
                Arguments.of("ofClasses(null Iterable)",
                        (Executable) () -> Filters.ofClasses((Iterable<Class<?>>) null), NullPointerException.class,
                        "classes"),
                Arguments.of("ofClasses with a null element",
                        (Executable) () -> Filters.ofClasses(Arrays.asList(String.class, null)),
                        NullPointerException.class, "classes[1] is null"),
                Arguments.of("ofClasses with a String element", (Executable) () -> Filters.ofClasses(notClasses),
                        IllegalArgumentException.class, "classes[1] is a java.lang.String, not a java.lang.Class"),
                Arguments.of("ofClasses with an abstract class", (Executable) () -> Filters.ofClasses(Number.class),
                        IllegalArgumentException.class, "classes[0] is java.lang.Number, an abstract class"),
                Arguments.of("ofClasses with an interface",
                        (Executable) () -> Filters.ofClasses(List.of(String.class, CharSequence.class)),
                        IllegalArgumentException.class, "classes[1] is java.lang.CharSequence, an interface"),
                Arguments.of("ofClasses with a primitive type", (Executable) () -> Filters.ofClasses(int.class),
                        IllegalArgumentException.class, "never match"),
                Arguments.of("Allocations.ofClasses with an abstract class",
                        (Executable) () -> Allocations.ofClasses(Number.class), IllegalArgumentException.class,
                        "no object is ever exactly of an abstract class"),
                Arguments.of("ofClasses whose iterator() throws",
                        (Executable) () -> Filters.ofClasses(failingClasses), Boom.class, "iterator"),
                Arguments.of("ofThreads(null array)", (Executable) () -> Filters.ofThreads((Thread[]) null),
                        NullPointerException.class, "threads"),
                Arguments.of("ofThreads with a null thread",
                        (Executable) () -> Filters.ofThreads(Thread.currentThread(), null), NullPointerException.class,
                        "threads[1] is null"),
                Arguments.of("ofThreads(null Iterable)", (Executable) () -> Filters.ofThreads((Iterable<Thread>) null),
                        NullPointerException.class, "threads"),
                Arguments.of("ofThreads with a Long element", (Executable) () -> Filters.ofThreads(notThreads),
                        IllegalArgumentException.class, "threads[0] is a java.lang.Long, not a java.lang.Thread"),
                Arguments.of("ofThreads with a thread whose getId() throws",
                        (Executable) () -> Filters.ofThreads(new Thread() {
                            @Override
                            public long getId() {
                                throw new Boom("getId");
                            }
                        }), Boom.class, "getId"));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("apiMisuse")
    void theApiRefusesMisuseClearly(String name, Executable misuse, Class<? extends Throwable> expected,
            String message) {
        Throwable thrown = assertThrows(expected, misuse, name);
        assertSame(expected, thrown.getClass(), name + ": " + thrown);
        assertTrue(thrown.getMessage() != null && thrown.getMessage().contains(message),
                name + ": \"" + thrown.getMessage() + "\" should contain \"" + message + "\"");
    }

    @Test
    void aClosedFilterCannotBeInstalledAndCloseIsIdempotent() {
        ClassFilter filter = Filters.ofClasses(String.class);
        filter.close();
        filter.close();
        assertTrue(filter.isClosed());
        assertEquals("ClassFilter[java.lang.String][closed]", filter.toString());
        try (TotalsCollector totals = new TotalsCollector()) {
            IllegalStateException e = assertThrows(IllegalStateException.class,
                    () -> ProfilingSession.start(totals, filter));
            assertTrue(e.getMessage().contains("ClassFilter is closed"), e.getMessage());
            // The refused start left nothing installed: a new session works.
            try (ProfilingSession session = ProfilingSession.start(totals)) {
                TestSupport.allocateBytes(10, 16);
            }
            assertTrue(totals.bytes() >= 320);
        }
    }

    /**
     * Closing a filter uninstalls it; its session must then record nothing more rather than
     * every allocation unfiltered.
     */
    @Test
    void closingTheFilterOfAnActiveSessionStopsItsRecording() {
        try (TotalsCollector totals = new TotalsCollector()) {
            ThreadFilter filter = Filters.currentThread();
            try (ProfilingSession session = ProfilingSession.start(totals, filter)) {
                TestSupport.allocateBytes(100, 16);
                filter.close();
                long atClose = totals.bytes();
                assertTrue(atClose >= 3_200, "counted " + atClose);
                TestSupport.allocateBytes(100, 16);
                assertEquals(atClose, totals.bytes());
                assertTrue(session.isActive());
            }
            assertEquals("ThreadFilter[" + Thread.currentThread().getId() + "][closed]", filter.toString());
        }
    }

    @AfterAll
    static void theJvmRunsOnAndFiltersStillWork() {
        NativeAllocationTypeFilter.cleanup(0);
        NativeThreadIdFilter.cleanup(0);
        try (ThreadFilter filter = Filters.currentThread(); TotalsCollector totals = new TotalsCollector()) {
            assertFalse(filter.isClosed());
            try (ProfilingSession session = ProfilingSession.start(totals, filter)) {
                TestSupport.allocateBytes(1_000, 16);
            }
            assertTrue(totals.bytes() >= 32_000, "counted " + totals.bytes());
        }
    }
}
