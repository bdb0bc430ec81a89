package orvelle.quillhaven;

import java.util.HashMap;

/** Natives of the per-type collector: bytes by class signature. */
final class NativePerTypeCollector {
    private NativePerTypeCollector() {}

    static native long init();

    static native void cleanup(long handle);

    /**
     * A new map from class signature ({@code Ljava/lang/String;}, {@code [I}, or {@code unknown})
     * to bytes. Throws what the JVM raised when it could not build the map (such as
     * {@link OutOfMemoryError}), and {@link IllegalArgumentException} for the handle 0.
     */
    static native HashMap<String, Long> get(long handle);

    /**
     * As {@link #get}, with counts: a new map from class signature to a new {@code long[]} of
     * bytes and objects.
     */
    static native HashMap<String, long[]> getWithCounts(long handle);
}
