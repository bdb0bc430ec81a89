package orvelle.quillhaven;

import java.util.Collections;
import java.util.HashMap;
import java.util.Map;

/**
 * One node of an exported call tree: the bytes allocated by the call path that ends here
 * ({@link #selfBytes()}), the bytes of every path through it ({@link #totalBytes()}), the same as
 * numbers of objects when the export counted them, and its children keyed by frame, such as
 * {@code Ljava/lang/Object;::<init>()V}. A call tree that records allocated types has, under an
 * allocating frame, a child keyed by the class signature alone ({@code [B}, {@code Ljava/lang/String;}):
 * a key without {@code ::}. Immutable once built.
 */
public final class TrieNode {
    private final Map<String, TrieNode> children;
    private final long selfBytes;
    private final long totalBytes;
    private final long selfObjects;
    private final long totalObjects;

    // Called by the native export with a map that nothing else holds; no object counts.
    TrieNode(HashMap<String, TrieNode> children, long selfBytes, long totalBytes) {
        this(children, selfBytes, totalBytes, -1, -1);
    }

    // Called by the native export that counts objects too, with a map that nothing else holds.
    TrieNode(HashMap<String, TrieNode> children, long selfBytes, long totalBytes, long selfObjects, long totalObjects) {
        this.children = Collections.unmodifiableMap(children);
        this.selfBytes = selfBytes;
        this.totalBytes = totalBytes;
        this.selfObjects = selfObjects;
        this.totalObjects = totalObjects;
    }

    /** The children of this node, keyed by frame; unmodifiable. */
    public Map<String, TrieNode> children() {
        return children;
    }

    /** Bytes allocated by call paths that end at this node. */
    public long selfBytes() {
        return selfBytes;
    }

    /** Bytes allocated by every call path through this node, its own included. */
    public long totalBytes() {
        return totalBytes;
    }

    /** Whether this node carries object counts ({@link CallTreeCollector#root()} does). */
    public boolean hasObjectCounts() {
        return selfObjects >= 0;
    }

    /** Objects allocated by call paths that end at this node, or -1 when not counted. */
    public long selfObjects() {
        return selfObjects;
    }

    /** Objects allocated by every call path through this node, or -1 when not counted. */
    public long totalObjects() {
        return totalObjects;
    }

    /** The child for {@code frame}, or null. */
    public TrieNode child(String frame) {
        return children.get(frame);
    }

    @Override
    public String toString() {
        return "TrieNode[self=" + selfBytes + ", total=" + totalBytes
                + (hasObjectCounts() ? ", objects self=" + selfObjects + ", total=" + totalObjects : "")
                + ", children=" + children.size() + "]";
    }
}
