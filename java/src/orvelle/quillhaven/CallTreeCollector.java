package orvelle.quillhaven;

import java.util.List;
import java.util.Set;
import java.util.concurrent.ConcurrentHashMap;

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

    private final boolean recordsTypes;

    /** A collector with an empty tree. Throws {@link IllegalStateException} when the agent is not loaded. */
    public CallTreeCollector() {
        super("CallTreeCollector", NativeCallTreeCollector::init, NativeCallTreeCollector::cleanup);
        recordsTypes = false;
    }

    private CallTreeCollector(boolean recordsTypes) {
        super("CallTreeCollector", NativeCallTreeCollector::initRecordingTypes, NativeCallTreeCollector::cleanup);
        this.recordsTypes = recordsTypes;
    }

    /**
     * A collector that also records the type of each allocated object, as the innermost node of
     * its path: a child of the allocating method keyed by the class signature ({@code [B}), shown
     * as {@code new byte[]} ({@link CallTree.Node#isType()}). One run then gives both the call
     * paths and what they allocate. Naming the class costs a little more per allocation.
     *
     * @throws IllegalStateException when the agent is not loaded
     */
    public static CallTreeCollector recordingTypes() {
        return new CallTreeCollector(true);
    }

    /** Whether this collector records the allocated types. */
    public boolean recordsTypes() {
        return recordsTypes;
    }

    /**
     * The call tree as recorded so far, with bytes and objects, as a new tree of nodes keyed by JVM
     * frame keys (and, when types are recorded, class signatures) such as
     * {@code Ljava/lang/String;::<init>([C)V} (class signature, {@code ::}, method name and
     * descriptor, generic signatures included where the class or method has one). Reading resets
     * nothing. While this collector is in an active session, the allocations made to build the
     * result are recorded too, and the counts of one node may be read while others are still being
     * added; once the session has ended, every node's total is its self plus its children's totals.
     *
     * @throws IllegalStateException if the collector is closed
     */
    public TrieNode root() {
        return handle.apply(NativeCallTreeCollector::getWithCounts);
    }

    /**
     * The call tree as recorded so far, with readable frames (see {@link CallTree}), and rooted
     * at the measured work: the paths of the thread that started a {@link ProfilingSession} on
     * this collector begin at the frame that started it (for {@link Allocations}, the frame that
     * called it, followed by the measured work; for the {@link Launcher}, the program's main),
     * without this library's own frames and what it allocated itself. Paths of other threads are
     * whole. {@link #root()} keeps every frame.
     */
    public CallTree tree() {
        return CallTree.of(root()).rootedAtWork(anchors);
    }

    // The frames, outermost first, down to each frame that started a session on this collector.
    private final Set<List<String>> anchors = ConcurrentHashMap.newKeySet();

    /** Called by a session that starts on this collector, with the frames outside the library. */
    void measuredFrom(List<String> callerFrames) {
        if (!callerFrames.isEmpty()) {
            anchors.add(callerFrames);
        }
    }
}
