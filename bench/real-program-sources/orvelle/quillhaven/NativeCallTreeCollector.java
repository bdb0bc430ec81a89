package orvelle.quillhaven;

/** Natives of the call-tree collector: bytes per call stack, read back as a tree of {@link TrieNode}. */
final class NativeCallTreeCollector {
    private NativeCallTreeCollector() {}

    static native long init();

    static native void cleanup(long handle);

    /** A new tree of the counts at this moment; throws what the JVM raised while building it. */
    static native TrieNode get(long handle);
}
