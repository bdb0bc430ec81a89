package orvelle.quillhaven;

/**
 * Attributes every allocation reported to it to the call stack that made it: one node per
 * distinct call path, from the thread's outermost frame down to the method that allocated, with the
 * bytes allocated by paths ending there ({@link TrieNode#selfBytes()}) and through it
 * ({@link TrieNode#totalBytes()}).
 *
 * <pre>{@code
 * try (CallTreeCollector calls = new CallTreeCollector()) {
 *     try (ProfilingSession session = ProfilingSession.start(calls)) {
 *         work();
 *     }
 *     System.out.print(calls.tree().format(12, 0.01));
 * }
 * }</pre>
 *
 * Stacks deeper than {@link #MAX_FRAMES} frames are recorded by their innermost frames only, so
 * their paths start at the {@code MAX_FRAMES}-th frame from the allocation. A frame that the JVM
 * cannot name ends the path at the frame outside it, which then counts the bytes as its own.
 */
public final class CallTreeCollector extends Collector {
    /** The most frames recorded per allocation. */
    public static final int MAX_FRAMES = 1000;

    /** A collector with an empty tree. Throws {@link IllegalStateException} when the agent is not loaded. */
    public CallTreeCollector() {
        super("CallTreeCollector", NativeCallTreeCollector::init, NativeCallTreeCollector::cleanup);
    }

    /**
     * The call tree as recorded so far, as a new tree of nodes keyed by JVM frame keys such as
     * {@code Ljava/lang/String;::<init>([C)V} (class signature, {@code ::}, method name and
     * descriptor, generic signatures included where the class or method has one). Reading resets
     * nothing. While this collector is in an active session, the allocations made to build the
     * result are recorded too, and the counts of one node may be read while others are still being
     * added; once the session has ended, every node's total is its self plus its children's totals.
     *
     * @throws IllegalStateException if the collector is closed
     */
    public TrieNode root() {
        return handle.apply(NativeCallTreeCollector::get);
    }

    /** The call tree as recorded so far, with readable frame names; see {@link CallTree}. */
    public CallTree tree() {
        return CallTree.of(root());
    }
}
