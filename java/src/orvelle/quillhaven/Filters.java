package orvelle.quillhaven;

import java.lang.reflect.Modifier;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Objects;

/**
 * Builds the filters that narrow a {@link ProfilingSession} to some allocations:
 *
 * <pre>{@code
 * try (TotalsCollector totals = new TotalsCollector();
 *         ClassFilter strings = Filters.ofClasses(byte[].class, String.class)) {
 *     try (ProfilingSession session = ProfilingSession.start(totals, strings)) {
 *         work();
 *     }
 *     System.out.println(totals.bytes() + " bytes of byte[] and String");
 * }
 * }</pre>
 *
 * A filter works with any collector and may serve any number of sessions, also at once.
 * Close it when it is no longer needed. The classes or threads are read once, when the filter is
 * built; an empty choice gives a filter that accepts nothing.
 */
public final class Filters {
    @SuppressWarnings("unchecked")
    private static final Class<Class<?>> CLASS = (Class<Class<?>>) (Class<?>) Class.class;

    private Filters() {}

    /**
     * A filter that accepts only objects of exactly these classes (see {@link ClassFilter}).
     *
     * @throws NullPointerException if {@code classes} or one of them is null
     * @throws IllegalArgumentException if one of them is an interface, an abstract class or a
     *     primitive type: no object is ever exactly of such a type, so the filter could never match
     * @throws IllegalStateException if the agent is not loaded
     */
    public static ClassFilter ofClasses(Class<?>... classes) {
        Objects.requireNonNull(classes, "classes");
        return new ClassFilter(checkAllocatable(copy(Arrays.asList(classes), CLASS, "classes")));
    }

    /**
     * A filter that accepts only objects of exactly the classes that {@code classes} holds now
     * (see {@link ClassFilter}). Any {@link Iterable} works; it is read once, here.
     *
     * @throws NullPointerException if {@code classes} or one of its elements is null
     * @throws IllegalArgumentException if an element is not a {@link Class}, or is an interface,
     *     an abstract class or a primitive type, which the filter could never match
     * @throws IllegalStateException if the agent is not loaded
     */
    public static ClassFilter ofClasses(Iterable<? extends Class<?>> classes) {
        Objects.requireNonNull(classes, "classes");
        return new ClassFilter(checkAllocatable(copy(classes, CLASS, "classes")));
    }

    /**
     * A filter that accepts only allocations made by these threads (see {@link ThreadFilter}).
     * A thread may be listed before it is started.
     *
     * @throws NullPointerException if {@code threads} or one of them is null
     * @throws IllegalStateException if the agent is not loaded
     */
    public static ThreadFilter ofThreads(Thread... threads) {
        Objects.requireNonNull(threads, "threads");
        return new ThreadFilter(copy(Arrays.asList(threads), Thread.class, "threads"));
    }

    /**
     * A filter that accepts only allocations made by the threads that {@code threads} holds now
     * (see {@link ThreadFilter}). Any {@link Iterable} works; it is read once, here.
     *
     * @throws NullPointerException if {@code threads} or one of its elements is null
     * @throws IllegalArgumentException if an element is not a {@link Thread}
     * @throws IllegalStateException if the agent is not loaded
     */
    public static ThreadFilter ofThreads(Iterable<? extends Thread> threads) {
        Objects.requireNonNull(threads, "threads");
        return new ThreadFilter(copy(threads, Thread.class, "threads"));
    }

    /**
     * A filter that accepts only allocations made by the calling thread.
     *
     * @throws IllegalStateException if the agent is not loaded
     */
    public static ThreadFilter currentThread() {
        return new ThreadFilter(List.of(Thread.currentThread()));
    }

    /**
     * A snapshot of {@code elements}, checked: the native side then reads a plain list that
     * nothing else can change while it is read, and misuse is reported here, by position.
     */
    private static <T> List<T> copy(Iterable<?> elements, Class<T> type, String what) {
        List<T> copy = new ArrayList<>();
        int index = 0;
        for (Object element : elements) {
            if (element == null) {
                throw new NullPointerException(what + "[" + index + "] is null");
            }
            if (!type.isInstance(element)) {
                throw new IllegalArgumentException(what + "[" + index + "] is a " + element.getClass().getName()
                        + ", not a " + type.getName());
            }
            copy.add(type.cast(element));
            index++;
        }
        return copy;
    }

    /**
     * Refuses classes that no allocated object is ever exactly of: a class filter compares the
     * object's own class, so an interface or abstract class would silently match nothing.
     */
    static List<Class<?>> checkAllocatable(List<Class<?>> classes) {
        for (int i = 0; i < classes.size(); i++) {
            Class<?> type = classes.get(i);
            if (type == null) {
                continue;  // reported as null where the list is copied
            }
            String kind = type.isPrimitive() ? "a primitive type"
                    : type.isArray() ? null
                    : type.isInterface() ? "an interface"
                    : Modifier.isAbstract(type.getModifiers()) ? "an abstract class" : null;
            if (kind != null) {
                throw new IllegalArgumentException("classes[" + i + "] is " + type.getTypeName() + ", " + kind
                        + ": a class filter matches objects whose class is exactly a listed class, and no object is"
                        + " ever exactly of " + kind + ", so it would never match; list the concrete classes instead"
                        + (type.isPrimitive() ? " (or the array type, such as " + type.getTypeName() + "[].class)" : ""));
            }
        }
        return classes;
    }

    /** The native side throws when it cannot build a filter; 0 without an exception is a fault. */
    static long checkHandle(long handle, String what) {
        if (handle == 0) {
            throw new IllegalStateException("Quillhaven could not create the " + what);
        }
        return handle;
    }
}
