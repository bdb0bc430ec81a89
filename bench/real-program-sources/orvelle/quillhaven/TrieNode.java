package orvelle.quillhaven;

import java.util.Collections;
import java.util.HashMap;
import java.util.Map;

/**
 * One node of an exported call tree: the bytes allocated by the call path that ends here
 * ({@link #selfBytes()}), the bytes of every path through it ({@link #totalBytes()}), and its
 * children keyed by frame, such as {@code Ljava/lang/Object;::<init>()V}. Immutable once built.
 */
public final class TrieNode {
    private final Map<String, TrieNode> children;
    private final long selfBytes;
    private final long totalBytes;

    // Called by the native export with a map that nothing else holds.
    TrieNode(HashMap<String, TrieNode> children, long selfBytes, long totalBytes) {
        this.children = Collections.unmodifiableMap(children);
        this.selfBytes = selfBytes;
        this.totalBytes = totalBytes;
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

    /** The child for {@code frame}, or null. */
    public TrieNode child(String frame) {
        return children.get(frame);
    }

    @Override
    public String toString() {
        return "TrieNode[self=" + selfBytes + ", total=" + totalBytes + ", children=" + children.size() + "]";
    }
}
