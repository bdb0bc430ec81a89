package orvelle.quillhaven;

import java.util.ArrayList;
import java.util.Comparator;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.Objects;

/**
 * A call tree for reading: the nodes of a {@link TrieNode} tree with frames named as Java
 * developers write them ({@code java.lang.String.<init>(char[])}: class name, method name and
 * parameter types, generic signatures dropped), children ordered by bytes, largest first. It
 * prints as an indented text tree with bytes and shares ({@link #format(int, double)}) and in the
 * collapsed-stack format that flame-graph tools read ({@link #collapsed()}). Immutable.
 *
 * <pre>{@code
 * CallTree tree = calls.tree();
 * System.out.print(tree.format(12, 0.01));               // 12 frames deep, paths of 1% or more
 * Files.writeString(Path.of("alloc.folded"), tree.collapsed());  // flamegraph.pl alloc.folded
 * }</pre>
 */
public final class CallTree {
    /** The frame name shown for the root, which stands for every recorded call path. */
    public static final String ROOT_FRAME = "all";

    private static final Comparator<Node> LARGEST_FIRST = Comparator.comparingLong(Node::totalBytes).reversed()
            .thenComparing(Node::frame)
            .thenComparing(Node::frameKey);

    private final Node root;
    private final int size;

    private CallTree(Node root, int size) {
        this.root = root;
        this.size = size;
    }

    /** The readable form of an exported tree, such as {@link CallTreeCollector#root()} returns. */
    public static CallTree of(TrieNode root) {
        Objects.requireNonNull(root, "root");
        int[] size = {0};
        return new CallTree(convert("", root, 0, size), size[0]);
    }

    private static Node convert(String key, TrieNode node, int depth, int[] size) {
        List<Node> children = new ArrayList<>(node.children().size());
        for (Map.Entry<String, TrieNode> child : node.children().entrySet()) {
            children.add(convert(child.getKey(), child.getValue(), depth + 1, size));
        }
        size[0] += children.size();
        children.sort(LARGEST_FIRST);
        String frame = depth == 0 ? ROOT_FRAME : displayName(key);
        return new Node(key, frame, node.selfBytes(), node.totalBytes(), depth, List.copyOf(children));
    }

    /** The root: every recorded call path, its total the bytes of all of them. */
    public Node root() {
        return root;
    }

    /** The bytes of every recorded allocation. */
    public long totalBytes() {
        return root.totalBytes;
    }

    /** The number of nodes below the root: distinct call paths and their prefixes. */
    public int size() {
        return size;
    }

    /** The whole tree as text; see {@link #format(int, double)}. */
    public String format() {
        return format(Integer.MAX_VALUE, 0);
    }

    /**
     * The tree as text, one node per line, indented by depth: total bytes, share of all bytes,
     * frame, and the node's own bytes when it has some. Nodes deeper than {@code maxDepth} frames,
     * or with less than {@code minShare} of all bytes, are left out together with their subtrees;
     * one "..." line per node sums up the children so left out.
     *
     * <pre>
     * 1,340 B 100.0%  all
     * 1,340 B 100.0%    app.Main.main(java.lang.String[])
     * 1,200 B  89.6%      app.Parser.parse(java.lang.String)  (self 1,200 B)
     *   140 B  10.4%      ... 2 more
     * </pre>
     *
     * @param maxDepth the deepest frame shown, counted from the outermost (1); 0 shows the root only
     * @param minShare a fraction from 0 to 1 of {@link #totalBytes()}
     * @throws IllegalArgumentException if {@code maxDepth} is negative or {@code minShare} is not
     *     within 0 and 1
     */
    public String format(int maxDepth, double minShare) {
        if (maxDepth < 0) {
            throw new IllegalArgumentException("maxDepth must be 0 or more, not " + maxDepth);
        }
        if (!(minShare >= 0 && minShare <= 1)) {
            throw new IllegalArgumentException("minShare must be a fraction from 0 to 1, not " + minShare);
        }
        StringBuilder out = new StringBuilder();
        int width = bytes(root.totalBytes).length();
        appendLine(out, width, root.totalBytes, 0, root.frame, root.selfBytes);
        appendChildren(out, width, root, maxDepth, minShare * root.totalBytes);
        return out.toString();
    }

    private void appendChildren(StringBuilder out, int width, Node node, int maxDepth, double minBytes) {
        int omitted = 0;
        long omittedBytes = 0;
        for (Node child : node.children) {
            if (child.depth > maxDepth || child.totalBytes < minBytes) {
                omitted++;
                omittedBytes += child.totalBytes;
            } else {
                appendLine(out, width, child.totalBytes, child.depth, child.frame, child.selfBytes);
                appendChildren(out, width, child, maxDepth, minBytes);
            }
        }
        if (omitted > 0) {
            appendLine(out, width, omittedBytes, node.depth + 1, "... " + omitted + " more", 0);
        }
    }

    private void appendLine(StringBuilder out, int width, long total, int depth, String frame, long self) {
        double share = root.totalBytes == 0 ? 0 : 100.0 * total / root.totalBytes;
        String bytes = bytes(total);
        out.append(" ".repeat(Math.max(0, width - bytes.length()))).append(bytes).append(" B ")
                .append(String.format(Locale.ROOT, "%5.1f%%", share)).append("  ")
                .append("  ".repeat(depth)).append(frame);
        if (self > 0) {
            out.append("  (self ").append(bytes(self)).append(" B)");
        }
        out.append('\n');
    }

    private static String bytes(long value) {
        return String.format(Locale.ROOT, "%,d", value);
    }

    /**
     * The tree in collapsed-stack format: one line per call path whose own bytes are above 0,
     * its frames outermost first separated by {@code ;}, then a space and the bytes:
     * {@code app.Main.main(java.lang.String[]);app.Parser.parse(java.lang.String) 1200}. This is
     * what flamegraph.pl and similar tools read. Lines end with {@code \n}.
     */
    public String collapsed() {
        StringBuilder out = new StringBuilder();
        appendCollapsed(out, new StringBuilder(), root);
        return out.toString();
    }

    private static void appendCollapsed(StringBuilder out, StringBuilder path, Node node) {
        for (Node child : node.children) {
            int mark = path.length();
            if (mark > 0) {
                path.append(';');
            }
            // A key that could not be read as a frame is shown as it is; keep it one frame.
            path.append(child.frame.replace(';', ',').replace('\n', ' ').replace('\r', ' '));
            if (child.selfBytes > 0) {
                out.append(path).append(' ').append(child.selfBytes).append('\n');
            }
            appendCollapsed(out, path, child);
            path.setLength(mark);
        }
    }

    @Override
    public String toString() {
        return "CallTree[" + bytes(root.totalBytes) + " bytes, " + size + " nodes]";
    }

    /**
     * The readable name of a frame key: {@code Ljava/lang/String;::<init>([C)V} becomes
     * {@code java.lang.String.<init>(char[])}. Class names are shown as {@link Class#getName()}
     * shows them, with {@code /} turned into {@code .} also for hidden classes; parameter types in
     * source form; the return type and generic signatures are left out. A string that is not a
     * frame key is returned unchanged.
     */
    public static String displayName(String frameKey) {
        Objects.requireNonNull(frameKey, "frameKey");
        String name = decode(frameKey);
        return name == null ? frameKey : name;
    }

    // Key layout: class signature, optional class generic signature, "::", method name, optional
    // method generic signature, method descriptor. Null when the key does not have it.
    private static String decode(String key) {
        int classEnd = fieldTypeEnd(key, 0);
        if (classEnd < 0) {
            return null;
        }
        int separator = separatorFrom(key, classEnd);
        if (separator < 0) {
            return null;
        }
        int nameStart = separator + 2;
        int nameEnd = nameStart;
        if (key.startsWith("<init>", nameStart)) {
            nameEnd += "<init>".length();
        } else if (key.startsWith("<clinit>", nameStart)) {
            nameEnd += "<clinit>".length();
        } else {
            while (nameEnd < key.length() && key.charAt(nameEnd) != '<' && key.charAt(nameEnd) != '(') {
                nameEnd++;
            }
        }
        // The erased descriptor comes last and is the only part after the name without '(' inside.
        int descriptor = key.lastIndexOf('(');
        if (nameEnd == nameStart || descriptor < nameEnd) {
            return null;
        }
        StringBuilder out = new StringBuilder(key.length());
        appendType(out, key, 0, classEnd);
        out.append('.').append(key, nameStart, nameEnd).append('(');
        int at = descriptor + 1;
        while (at < key.length() && key.charAt(at) != ')') {
            int end = fieldTypeEnd(key, at);
            if (end < 0) {
                return null;
            }
            if (at > descriptor + 1) {
                out.append(',');
            }
            appendType(out, key, at, end);
            at = end;
        }
        if (at + 1 >= key.length()) {
            return null;
        }
        int returnEnd = key.charAt(at + 1) == 'V' ? at + 2 : fieldTypeEnd(key, at + 1);
        return returnEnd == key.length() ? out.append(')').toString() : null;
    }

    // The first "::" outside angle brackets: a class's generic signature can hold "::" itself,
    // as in <T::Ljava/lang/Comparable<TT;>;>, but only between '<' and '>'.
    private static int separatorFrom(String key, int from) {
        int depth = 0;
        for (int i = from; i + 1 < key.length(); i++) {
            char c = key.charAt(i);
            if (c == '<') {
                depth++;
            } else if (c == '>') {
                depth--;
            } else if (depth == 0 && c == ':' && key.charAt(i + 1) == ':') {
                return i;
            }
        }
        return -1;
    }

    // The end of the field descriptor at `start`, or -1.
    private static int fieldTypeEnd(String key, int start) {
        int at = start;
        while (at < key.length() && key.charAt(at) == '[') {
            at++;
        }
        if (at >= key.length()) {
            return -1;
        }
        char c = key.charAt(at);
        if (c == 'L') {
            int end = key.indexOf(';', at + 1);
            return end <= at + 1 ? -1 : end + 1;
        }
        return "BCDFIJSZ".indexOf(c) >= 0 ? at + 1 : -1;
    }

    private static void appendType(StringBuilder out, String key, int start, int end) {
        int at = start;
        while (key.charAt(at) == '[') {
            at++;
        }
        int dimensions = at - start;
        switch (key.charAt(at)) {
            case 'L' -> out.append(key.substring(at + 1, end - 1).replace('/', '.'));
            case 'B' -> out.append("byte");
            case 'C' -> out.append("char");
            case 'D' -> out.append("double");
            case 'F' -> out.append("float");
            case 'I' -> out.append("int");
            case 'J' -> out.append("long");
            case 'S' -> out.append("short");
            default -> out.append("boolean");
        }
        out.append("[]".repeat(dimensions));
    }

    /** One node of a {@link CallTree}. Immutable. */
    public static final class Node {
        private final String frameKey;
        private final String frame;
        private final long selfBytes;
        private final long totalBytes;
        private final int depth;
        private final List<Node> children;

        Node(String frameKey, String frame, long selfBytes, long totalBytes, int depth, List<Node> children) {
            this.frameKey = frameKey;
            this.frame = frame;
            this.selfBytes = selfBytes;
            this.totalBytes = totalBytes;
            this.depth = depth;
            this.children = children;
        }

        /** The frame as the JVM names it, such as {@code Ljava/lang/Object;::<init>()V}; empty for the root. */
        public String frameKey() {
            return frameKey;
        }

        /** The readable frame name ({@link CallTree#displayName}); {@link CallTree#ROOT_FRAME} for the root. */
        public String frame() {
            return frame;
        }

        /** Bytes allocated by call paths that end at this node. */
        public long selfBytes() {
            return selfBytes;
        }

        /** Bytes allocated by every call path through this node, its own included. */
        public long totalBytes() {
            return totalBytes;
        }

        /** Frames from the outermost to this node: 0 for the root, 1 for a thread's outermost frame. */
        public int depth() {
            return depth;
        }

        /** The nodes called from here, largest total first; unmodifiable. */
        public List<Node> children() {
            return children;
        }

        /** The first child whose frame name or frame key is {@code frame}, or null. */
        public Node child(String frame) {
            for (Node child : children) {
                if (child.frame.equals(frame) || child.frameKey.equals(frame)) {
                    return child;
                }
            }
            return null;
        }

        @Override
        public String toString() {
            return frame + " [self " + selfBytes + " B, total " + totalBytes + " B]";
        }
    }
}
