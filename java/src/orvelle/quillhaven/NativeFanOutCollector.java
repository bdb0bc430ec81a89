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

    /**
     * The members and hidden threads of {@code base} with {@code thread} hidden: no member gets its
     * allocations, which go to {@code probe} instead when it is not 0 (a totals collector).
     */
    static native long hiding(long base, Thread thread, long probe);

    /** The members and hidden threads of {@code base} without {@code thread} among the hidden. */
    static native long unhiding(long base, Thread thread);

    /** Uninstalls the fan-out if installed, waits out the samples still inside it, frees it. */
    static native void cleanup(long handle);

    /** Frees a fan-out that was never installed, at once. */
    static native void discard(long handle);

    /**
     * Waits until every sample that was being dispatched when it was called has left the
     * profiler. False, without waiting, when called from inside a sample (which cannot wait for
     * itself). Call without {@link Agent#LOCK} held.
     */
    static native boolean awaitDispatches();
}
