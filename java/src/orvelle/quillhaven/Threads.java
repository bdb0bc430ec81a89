package orvelle.quillhaven;

import java.lang.invoke.MethodHandle;
import java.lang.invoke.MethodHandles;
import java.lang.invoke.MethodType;

/** How messages name a thread; virtual threads (JDK 21 and later) usually have no name. */
final class Threads {
    // Thread.isVirtual() exists from JDK 21 on; the library is built for 17.
    private static final MethodHandle IS_VIRTUAL = isVirtualHandle();

    private Threads() {}

    /** {@code thread "main"}, or for an unnamed one {@code virtual thread #42} / {@code thread #42}. */
    static String describe(Thread thread) {
        String kind = isVirtual(thread) ? "virtual thread" : "thread";
        String name = thread.getName();
        @SuppressWarnings("deprecation")  // threadId() exists from JDK 19 on; getId() answers the same
        long id = thread.getId();
        return name.isEmpty() ? kind + " #" + id : kind + " \"" + name + "\"";
    }

    static boolean isVirtual(Thread thread) {
        if (IS_VIRTUAL == null) {
            return false;
        }
        try {
            return (boolean) IS_VIRTUAL.invokeExact(thread);
        } catch (Throwable e) {
            return false;
        }
    }

    private static MethodHandle isVirtualHandle() {
        try {
            return MethodHandles.publicLookup().findVirtual(Thread.class, "isVirtual", MethodType.methodType(boolean.class));
        } catch (NoSuchMethodException | IllegalAccessException e) {
            return null;
        }
    }
}
