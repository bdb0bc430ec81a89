package orvelle.quillhaven;

/**
 * Natives of the fan-out collector, which {@link ProfilingSession} installs while more than one
 * session is active: each sample goes to every member collector whose own filter accepts it. A
 * fan-out never changes; {@code with} and {@code without} build a new one from an old one, and
 * {@code cleanup} uninstalls an old one, waits out the samples still inside it and frees it.
 * Called with {@link Agent#LOCK} held, with the handles of live collectors and filters.
 */
final class NativeFanOutCollector {
    private NativeFanOutCollector() {}

    /** The members of {@code base} (0: none) and then {@code collector} behind {@code filter} (0: none). */
    static native long with(long base, long collector, long filter);

    /** The members of {@code base} except {@code collector}; 0 when none remain. */
    static native long without(long base, long collector);

    static native void cleanup(long handle);

    /**
     * Raises the calling thread's hiding depth and returns the new one. While it is above 0, a
     * fan-out gives the thread's samples to no member (a single session installed directly still
     * records them).
     */
    static native int hideCurrentThread();

    /** Lowers the calling thread's hiding depth and returns the new one; -1 if it was 0 already. */
    static native int unhideCurrentThread();

    /** The bytes of the calling thread's samples that a fan-out kept from its members as hidden. */
    static native long hiddenBytes();
}
