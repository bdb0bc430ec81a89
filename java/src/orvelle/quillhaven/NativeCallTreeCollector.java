package orvelle.quillhaven;

/** Natives of the call-tree collector: bytes per call stack, read back as a tree of {@link TrieNode}. */
final class NativeCallTreeCollector {
    private NativeCallTreeCollector() {}

    static native long init();

    /** A collector whose paths end in the allocated object's class signature. */
    static native long initRecordingTypes();

    static native void cleanup(long handle);

    /** A new tree of the counts at this moment; throws what the JVM raised while building it. */
    static native TrieNode get(long handle);

    /** As {@link #get}, with object counts: nodes built through the five-argument constructor. */
    static native TrieNode getWithCounts(long handle);
}
