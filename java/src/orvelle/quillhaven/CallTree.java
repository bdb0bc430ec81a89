package orvelle.quillhaven;

import java.util.ArrayList;
import java.util.Collection;
import java.util.Collections;
import java.util.Comparator;
import java.util.HashMap;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.Objects;
import java.util.Set;
import java.util.function.Function;
import java.util.stream.Collectors;

/**
 * A call tree for reading: the nodes of a {@link TrieNode} tree with frames named as Java
 * developers write them ({@code java.lang.String.<init>(char[])}: class name, method name and
 * parameter types, generic signatures dropped), children ordered by bytes, largest first. It
 * prints as an indented text tree with bytes and shares ({@link #format(int, double)}) and in the
 * collapsed-stack format that flame-graph tools read ({@link #collapsed()}); it gives the methods
 * that allocate the most themselves ({@link #sites()}), the tree turned upside down
 * ({@link #inverted()}) and what changed against an earlier tree ({@link #diff}). Immutable.
 *
 * <pre>{@code
 * CallTree tree = calls.tree();
 * System.out.print(tree.format(12, 0.01));               // 12 frames deep, paths of 1% or more
 * System.out.print(tree.sitesTable(10));                 // the 10 methods that allocate the most
 * Files.writeString(Path.of("alloc.folded"), tree.collapsed());  // flamegraph.pl alloc.folded
 * }</pre>
 *
 * Names are stable from run to run: hidden and lambda classes are shown without the address the
 * JVM gives them in each run ({@code java.lang.invoke.LambdaForm$MH}, {@code app.Main$$Lambda}),
 * and frames of one caller that have the same name are shown as one. Where the collector recorded
 * allocated types, each path ends in a type node ({@link Node#isType()}), shown as
 * {@code new byte[]}, under the method that allocated it.
 */
public final class CallTree {
    /** The frame name shown for the root, which stands for every recorded call path. */
    public static final String ROOT_FRAME = "all";

    private static final Comparator<Node> LARGEST_FIRST = Comparator.comparingLong(Node::totalBytes).reversed()
            .thenComparing(Node::label)
            .thenComparing(Node::frameKey);

    private final Node root;
    private final int size;
    private final boolean counted;

    private CallTree(Node root, int size, boolean counted) {
        this.root = root;
        this.size = size;
        this.counted = counted;
    }

    /** The readable form of an exported tree, such as {@link CallTreeCollector#root()} returns. */
    public static CallTree of(TrieNode root) {
        Objects.requireNonNull(root, "root");
        Builder top = new Builder("", ROOT_FRAME, false);
        addChildren(top, root);
        return top.freeze(root.hasObjectCounts());
    }

    // Children whose names are equal (hidden classes of one kind, which differ only by address) merge.
    private static void addChildren(Builder into, TrieNode node) {
        for (Map.Entry<String, TrieNode> entry : node.children().entrySet()) {
            String key = entry.getKey();
            TrieNode child = entry.getValue();
            boolean type = isTypeKey(key);
            Builder b = into.child(key, type ? TypeAllocations.typeName(key) : displayName(key), type);
            b.selfBytes += child.selfBytes();
            b.selfObjects += Math.max(0, child.selfObjects());
            addChildren(b, child);
        }
    }

    // A frame key always holds "::"; a class signature recorded as the allocated type never does.
    static boolean isTypeKey(String key) {
        return key.indexOf("::") < 0 && !key.isEmpty()
                && (key.charAt(0) == '[' || (key.charAt(0) == 'L' && key.endsWith(";")));
    }

    /**
     * A tree read back from collapsed stacks, as {@link #collapsed()} writes them: one path per
     * line, frames outermost first separated by {@code ;}, a space, and the bytes. A frame
     * written as {@code new T} (no parentheses) is a type node. Object counts are not in that
     * format, so the tree has none. Lines that are empty or start with {@code #} are skipped.
     *
     * @throws IllegalArgumentException naming the first line that is not a path and a count
     */
    public static CallTree parseCollapsed(String text) {
        Objects.requireNonNull(text, "text");
        Builder top = new Builder("", ROOT_FRAME, false);
        int number = 0;
        for (String line : text.split("\n")) {
            number++;
            line = line.strip();
            if (line.isEmpty() || line.startsWith("#")) {
                continue;
            }
            int space = line.lastIndexOf(' ');
            long bytes;
            try {
                bytes = space <= 0 ? -1 : Long.parseLong(line.substring(space + 1));
            } catch (NumberFormatException e) {
                bytes = -1;
            }
            if (bytes < 0) {
                throw new IllegalArgumentException("line " + number + " is not 'frame;frame;... bytes': " + line);
            }
            Builder node = top;
            for (String frame : line.substring(0, space).split(";")) {
                boolean type = frame.startsWith("new ") && frame.indexOf('(') < 0;
                String name = type ? frame.substring(4) : frame;
                node = node.child(name, name, type);
            }
            node.selfBytes += bytes;
        }
        return top.freeze(false);
    }

    /** The root: every recorded call path, its total the bytes of all of them. */
    public Node root() {
        return root;
    }

    /** The bytes of every recorded allocation. */
    public long totalBytes() {
        return root.totalBytes;
    }

    /** The number of objects of every recorded allocation, or -1 when the tree has no counts. */
    public long totalObjects() {
        return counted ? root.totalObjects : -1;
    }

    /** Whether the nodes carry object counts (trees read back from collapsed stacks do not). */
    public boolean hasObjectCounts() {
        return counted;
    }

    /** The number of nodes below the root: distinct call paths and their prefixes. */
    public int size() {
        return size;
    }

    /**
     * The tree upside down: under the root, every method that allocated (types left out), with
     * the bytes it allocated itself; under each, the callers through which it did, and so on
     * outward. A node's total is what the path from it to the root allocated.
     */
    public CallTree inverted() {
        Builder top = new Builder("", ROOT_FRAME, false);
        forEachPath((path, leaf) -> {
            Builder node = top;
            for (int i = path.size() - 1; i >= 0; i--) {
                Node frame = path.get(i);
                if (!frame.type) {
                    node = node.child(frame.frameKey, frame.frame, false);
                }
            }
            if (node != top) {
                node.selfBytes += leaf.selfBytes;
                node.selfObjects += leaf.selfObjects;
            }
        });
        return top.freeze(counted);
    }

    /** Calls {@code visit} with each path (outermost first, root left out) that allocated itself. */
    void forEachPath(PathVisitor visit) {
        walk(root, new ArrayList<>(), visit);
    }

    private static void walk(Node node, List<Node> path, PathVisitor visit) {
        for (Node child : node.children) {
            path.add(child);
            if (child.selfBytes > 0 || child.selfObjects > 0) {
                visit.path(Collections.unmodifiableList(path), child);
            }
            walk(child, path, visit);
            path.remove(path.size() - 1);
        }
    }

    interface PathVisitor {
        void path(List<Node> path, Node leaf);
    }

    /** A tree of the paths that {@code rewrite} returns for each path of this one (null drops it). */
    CallTree rewrite(Function<List<Node>, List<Node>> rewrite) {
        Builder top = new Builder("", ROOT_FRAME, false);
        forEachPath((path, leaf) -> {
            List<Node> kept = rewrite.apply(path);
            if (kept == null || kept.isEmpty()) {
                return;
            }
            Builder node = top;
            for (Node frame : kept) {
                node = node.child(frame.frameKey, frame.frame, frame.type);
            }
            node.selfBytes += leaf.selfBytes;
            node.selfObjects += leaf.selfObjects;
        });
        return top.freeze(counted);
    }

    /**
     * The methods that allocated, each with the bytes and objects it allocated itself summed over
     * all of its callers, largest first; where types were recorded, with the types it allocated.
     */
    public List<Site> sites() {
        Map<String, Site> byFrame = new HashMap<>();
        forEachPath((path, leaf) -> {
            Node method = leaf;
            String type = null;
            if (leaf.type) {
                type = leaf.frame;
                method = path.size() > 1 ? path.get(path.size() - 2) : null;
            }
            String frame = method == null ? "(unknown frame)" : method.frame;
            Site site = byFrame.computeIfAbsent(frame, f -> new Site(f));
            site.selfBytes += leaf.selfBytes;
            site.selfObjects += leaf.selfObjects;
            if (type != null) {
                site.types.merge(type, leaf.selfBytes, Long::sum);
            }
        });
        List<Site> sites = new ArrayList<>(byFrame.values());
        long all = root.totalBytes;
        for (Site site : sites) {
            site.share = all == 0 ? 0 : (double) site.selfBytes / all;
            site.freeze();
        }
        sites.sort(Comparator.comparingLong(Site::selfBytes).reversed().thenComparing(Site::frame));
        return Collections.unmodifiableList(sites);
    }

    /**
     * A table of the {@code n} methods that allocate the most themselves ({@link #sites()}):
     * own bytes, objects (when counted), share of all bytes, method, and the types it allocated
     * when they were recorded.
     */
    public String sitesTable(int n) {
        if (n < 0) {
            throw new IllegalArgumentException("sitesTable(" + n + "): the number of sites must be 0 or more");
        }
        List<Site> sites = sites();
        List<Site> shown = sites.subList(0, Math.min(n, sites.size()));
        List<String[]> rows = new ArrayList<>();
        for (Site site : shown) {
            StringBuilder what = new StringBuilder(site.frame);
            if (!site.types().isEmpty()) {
                what.append("  allocates ");
                int i = 0;
                for (Map.Entry<String, Long> type : site.types().entrySet()) {
                    if (i == 3) {
                        what.append(", ...");
                        break;
                    }
                    what.append(i++ == 0 ? "" : ", ").append(type.getKey())
                            .append(String.format(Locale.ROOT, " %,d B", type.getValue()));
                }
            }
            rows.add(Tables.row(site.selfBytes, counted ? site.selfObjects : -1, site.share, what.toString()));
        }
        if (sites.size() > shown.size()) {
            long rest = 0;
            long restObjects = 0;
            for (Site site : sites.subList(shown.size(), sites.size())) {
                rest += site.selfBytes;
                restObjects += site.selfObjects;
            }
            int more = sites.size() - shown.size();
            rows.add(Tables.row(rest, counted ? restObjects : -1, root.totalBytes == 0 ? 0 : (double) rest / root.totalBytes,
                    "(" + more + " more " + (more == 1 ? "method" : "methods") + ")"));
        }
        String heading = String.format(Locale.ROOT, "%,d bytes%s allocated by %,d %s%n", root.totalBytes,
                counted ? String.format(Locale.ROOT, " in %,d objects", root.totalObjects) : "",
                sites.size(), sites.size() == 1 ? "method" : "methods");
        return heading + Tables.format(rows, counted, "method (own allocations, over all callers)");
    }

    /**
     * What changed from {@code baseline} to this tree, call path by call path (the bytes each
     * path allocated itself): grown, shrunk, new and gone paths.
     */
    public AllocationDiff diff(CallTree baseline) {
        Objects.requireNonNull(baseline, "baseline");
        return AllocationDiff.of(baseline.pathBytes(), pathBytes(), "call path");
    }

    /**
     * What changed from {@code baseline} to this tree, method by method: the bytes each method
     * allocated itself over all of its callers ({@link #sites()}).
     */
    public AllocationDiff diffSites(CallTree baseline) {
        Objects.requireNonNull(baseline, "baseline");
        return AllocationDiff.of(baseline.siteBytes(), siteBytes(), "method");
    }

    private Map<String, long[]> siteBytes() {
        Map<String, long[]> bytes = new LinkedHashMap<>();
        for (Site site : sites()) {
            bytes.put(site.frame, new long[] {site.selfBytes, counted ? site.selfObjects : -1});
        }
        return bytes;
    }

    /** Own bytes and objects per path, keyed by the path's labels joined by ';'. */
    Map<String, long[]> pathBytes() {
        Map<String, long[]> paths = new LinkedHashMap<>();
        forEachPath((path, leaf) -> {
            StringBuilder key = new StringBuilder();
            for (Node frame : path) {
                if (key.length() > 0) {
                    key.append(';');
                }
                key.append(frame.label().replace(';', ','));
            }
            long[] value = paths.computeIfAbsent(key.toString(), k -> new long[] {0, counted ? 0 : -1});
            value[0] += leaf.selfBytes;
            if (counted) {
                value[1] += leaf.selfObjects;
            }
        });
        return paths;
    }

    /** The whole tree as text; see {@link #format(int, double)}. */
    public String format() {
        return format(Integer.MAX_VALUE, 0);
    }

    /**
     * The tree as text, one node per line, indented by depth: total bytes, objects when counted,
     * share of all bytes, frame, and the node's own bytes when it has some. Nodes deeper than
     * {@code maxDepth} frames, or with less than {@code minShare} of all bytes, are left out
     * together with their subtrees; one "..." line per node sums up the children so left out.
     *
     * <pre>
     * 1,340 B   11 obj 100.0%  all
     * 1,340 B   11 obj 100.0%    app.Main.main(java.lang.String[])
     * 1,200 B   10 obj  89.6%      app.Parser.parse(java.lang.String)  (self 1,200 B)
     *   140 B    1 obj  10.4%      ... 2 more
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
        int objectWidth = bytes(root.totalObjects).length();
        appendLine(out, width, objectWidth, root.totalBytes, root.totalObjects, 0, root.frame, root.selfBytes);
        appendChildren(out, width, objectWidth, root, maxDepth, minShare * root.totalBytes);
        return out.toString();
    }

    private void appendChildren(StringBuilder out, int width, int objectWidth, Node node, int maxDepth, double minBytes) {
        int omitted = 0;
        long omittedBytes = 0;
        long omittedObjects = 0;
        for (Node child : node.children) {
            if (child.depth > maxDepth || child.totalBytes < minBytes) {
                omitted++;
                omittedBytes += child.totalBytes;
                omittedObjects += child.totalObjects;
            } else {
                appendLine(out, width, objectWidth, child.totalBytes, child.totalObjects, child.depth, child.label(),
                        child.type ? 0 : child.selfBytes);
                appendChildren(out, width, objectWidth, child, maxDepth, minBytes);
            }
        }
        if (omitted > 0) {
            appendLine(out, width, objectWidth, omittedBytes, omittedObjects, node.depth + 1, "... " + omitted + " more", 0);
        }
    }

    private void appendLine(StringBuilder out, int width, int objectWidth, long total, long objects, int depth,
            String frame, long self) {
        double share = root.totalBytes == 0 ? 0 : 100.0 * total / root.totalBytes;
        String bytes = bytes(total);
        out.append(" ".repeat(Math.max(0, width - bytes.length()))).append(bytes).append(" B ");
        if (counted) {
            String count = bytes(objects);
            out.append(" ".repeat(Math.max(0, objectWidth - count.length()))).append(count).append(" obj ");
        }
        out.append(String.format(Locale.ROOT, "%5.1f%%", share)).append("  ")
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
     * what flamegraph.pl and similar tools read, and what {@link #parseCollapsed} reads back.
     * Type nodes are written {@code new byte[]}. Lines end with {@code \n}.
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
            path.append(child.label().replace(';', ',').replace('\n', ' ').replace('\r', ' '));
            if (child.selfBytes > 0) {
                out.append(path).append(' ').append(child.selfBytes).append('\n');
            }
            appendCollapsed(out, path, child);
            path.setLength(mark);
        }
    }

    @Override
    public String toString() {
        return "CallTree[" + bytes(root.totalBytes) + " bytes" + (counted ? ", " + bytes(root.totalObjects) + " objects" : "")
                + ", " + size + " nodes]";
    }

    /**
     * A class name without the per-run part the JVM gives hidden classes: the address suffix
     * ({@code java.lang.invoke.LambdaForm$MH/0x0000000800c01000} or, as class signatures write
     * it, {@code .0x...}) and a lambda's sequence number ({@code app.Main$$Lambda$21}), so that
     * two runs of one program name their frames alike.
     */
    static String stableClassName(String name) {
        if (name.endsWith("[]")) {
            int element = name.indexOf('[');
            return stableClassName(name.substring(0, element)) + name.substring(element);
        }
        int hex = name.lastIndexOf("0x");
        if (hex > 1 && hex + 2 < name.length() && (name.charAt(hex - 1) == '/' || name.charAt(hex - 1) == '.')
                && allMatch(name, hex + 2, "0123456789abcdefABCDEF")) {
            name = name.substring(0, hex - 1);
        }
        int lambda = name.lastIndexOf("$$Lambda$");
        if (lambda >= 0 && lambda + 9 < name.length() && allMatch(name, lambda + 9, "0123456789")) {
            name = name.substring(0, lambda + 8);
        }
        return name;
    }

    private static boolean allMatch(String text, int from, String allowed) {
        for (int i = from; i < text.length(); i++) {
            if (allowed.indexOf(text.charAt(i)) < 0) {
                return false;
            }
        }
        return true;
    }

    /**
     * The readable name of a frame key: {@code Ljava/lang/String;::<init>([C)V} becomes
     * {@code java.lang.String.<init>(char[])}. Class names are shown as {@link Class#getName()}
     * shows them, hidden classes without their per-run suffix ({@link #stableClassName}); parameter types in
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
            case 'L' -> out.append(stableClassName(key.substring(at + 1, end - 1).replace('/', '.')));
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

    /**
     * This tree with each path cut to the measured work: a path that starts with one of
     * {@code anchors} (the frames, outermost first, down to the frame that started the
     * measurement) starts at that frame instead; where the library's own frames follow (or, for
     * the launcher, come first), they are cut away up to the work that one of them ran (the
     * program's main for the launcher, the measured {@code Runnable} for {@link Allocations});
     * a path through them that runs no such work is the library's own and left out. Other paths
     * (other threads) stay whole.
     */
    CallTree rootedAtWork(Collection<List<String>> anchors) {
        return rewrite(path -> {
            List<Node> p = path;
            int start = 0;
            for (List<String> anchor : anchors) {
                if (startsWith(p, anchor)) {
                    p = p.subList(anchor.size() - 1, p.size());
                    start = 1;
                    break;
                }
            }
            // Only the library's frames right where the measurement starts are cut: frames of the
            // library further in belong to measured work that calls it (and other threads' paths
            // may call it too).
            if (start >= p.size() || !isLibraryFrame(p.get(start).frame)) {
                return p;
            }
            for (int j = start; j < p.size() && isLibraryFrame(p.get(j).frame); j++) {
                boolean launcher = p.get(j).frame.startsWith(LAUNCHER_RUN);
                if (launcher || p.get(j).frame.startsWith(MEASURE)) {
                    for (int k = j + 1; k < p.size(); k++) {
                        Node frame = p.get(k);
                        // The method handle that runs a program's main adds frames of its own, and
                        // linking it on the first call allocates in the JDK before main runs.
                        if (launcher ? frame.frame.endsWith(".main(java.lang.String[])") && !isJdkFrame(frame.frame)
                                : !frame.frame.startsWith("java.lang.invoke.") && !isLibraryFrame(frame.frame)) {
                            List<Node> kept = new ArrayList<>(p.subList(0, start));
                            kept.addAll(p.subList(k, p.size()));
                            return kept;
                        }
                    }
                    return null;
                }
            }
            return null;  // the library's own calls, into the JDK, while a session starts or ends
        });
    }

    /**
     * The readable frames of the calling thread, outermost first, down to the innermost frame
     * outside this library (the frame that called into it); empty when the library itself runs
     * the thread's outer frames (the launcher). Hidden frames are included, as the JVM reports
     * them in the recorded stacks.
     */
    static List<String> callerFrames() {
        List<StackWalker.StackFrame> frames;
        try {
            // Newer JDKs give a frame's descriptor only with class references retained.
            frames = StackWalker.getInstance(Set.of(StackWalker.Option.SHOW_HIDDEN_FRAMES,
                    StackWalker.Option.RETAIN_CLASS_REFERENCE)).walk(stream -> stream.collect(Collectors.toList()));
        } catch (RuntimeException refused) {
            return List.of();  // a security policy that denies it: the tree is then not rooted
        }
        int first = 0;
        while (first < frames.size() && isLibraryFrame(frameName(frames.get(first)))) {
            first++;
        }
        List<String> outward = new ArrayList<>(frames.size() - first);
        for (int i = frames.size() - 1; i >= first; i--) {
            String name = frameName(frames.get(i));
            if (isLibraryFrame(name)) {
                return List.of();
            }
            outward.add(name);
        }
        return List.copyOf(outward);
    }

    // The name displayName gives the frame key that the JVM reports for this frame.
    private static String frameName(StackWalker.StackFrame frame) {
        return displayName("L" + frame.getClassName().replace('.', '/') + ";::" + frame.getMethodName()
                + frame.getDescriptor());
    }

    private static boolean startsWith(List<Node> path, List<String> anchor) {
        if (anchor.isEmpty() || path.size() <= anchor.size()) {
            return false;
        }
        for (int i = 0; i < anchor.size(); i++) {
            if (!path.get(i).frame.equals(anchor.get(i))) {
                return false;
            }
        }
        return true;
    }

    // The classes of this library, whose frames are never part of measured work.
    private static final Set<String> LIBRARY_CLASSES = Set.of(
            "Agent", "AgentMain", "AllocationAssertions", "AllocationDiff", "AllocationFilter", "Allocations",
            "AttachCommand", "AttachHelper", "CallTree", "CallTreeCollector", "ClassFilter", "Collector", "Filters",
            "FlameGraph", "Launcher", "Main",
            "NativeAllocationTypeFilter", "NativeCallTreeCollector", "NativeHandle", "NativePerTypeCollector",
            "NativeProfiler", "NativeThreadIdFilter", "NativeTotalsCollector", "PerTypeCollector", "ProfilingSession",
            "Quillhaven", "Tables", "ThreadFilter", "TotalsCollector", "TrieNode", "TypeAllocations");
    private static final String PACKAGE = "orvelle.quillhaven.";

    /** Whether {@code frame}, a readable frame name, is a method of this library. */
    static boolean isLibraryFrame(String frame) {
        if (!frame.startsWith(PACKAGE)) {
            return false;
        }
        int end = PACKAGE.length();
        while (end < frame.length() && frame.charAt(end) != '$' && frame.charAt(end) != '.') {
            end++;
        }
        return LIBRARY_CLASSES.contains(frame.substring(PACKAGE.length(), end));
    }

    // The library's frames that call the measured work itself.
    private static final String MEASURE = "orvelle.quillhaven.Allocations$Scope.measure(";
    private static final String LAUNCHER_RUN = "orvelle.quillhaven.Launcher$Run.execute(";

    /** Whether {@code frame} is a method of the JDK (java., javax., jdk., sun., com.sun.). */
    static boolean isJdkFrame(String frame) {
        return frame.startsWith("java.") || frame.startsWith("javax.") || frame.startsWith("jdk.")
                || frame.startsWith("sun.") || frame.startsWith("com.sun.");
    }

    // Frames a message shows of a path at least, for context around the allocation.
    private static final int MESSAGE_FRAMES = 6;

    /**
     * A path for a message, innermost first: at least the innermost six frames, and on up to and
     * including the first frame outside the JDK, however deep that is, joined by " <- "; the type
     * allocated in front.
     */
    static String innermostFrames(List<String> labels, List<Boolean> types) {
        StringBuilder out = new StringBuilder();
        int shown = 0;
        int methods = 0;
        boolean outsideJdk = false;
        for (int i = labels.size() - 1; i >= 0; i--) {
            out.append(shown++ == 0 ? "" : " <- ").append(labels.get(i));
            if (!types.get(i)) {
                methods++;
                outsideJdk |= !isJdkFrame(labels.get(i));
            }
            if (outsideJdk && methods >= MESSAGE_FRAMES) {
                if (i > 0) {
                    out.append(" <- ...");
                }
                break;
            }
        }
        return out.toString();
    }

    /** One node of a {@link CallTree}. Immutable. */
    public static final class Node {
        private final String frameKey;
        private final String frame;
        private final boolean type;
        private final long selfBytes;
        private final long totalBytes;
        private final long selfObjects;
        private final long totalObjects;
        private final int depth;
        private final List<Node> children;

        Node(String frameKey, String frame, boolean type, long selfBytes, long totalBytes, long selfObjects,
                long totalObjects, int depth, List<Node> children) {
            this.frameKey = frameKey;
            this.frame = frame;
            this.type = type;
            this.selfBytes = selfBytes;
            this.totalBytes = totalBytes;
            this.selfObjects = selfObjects;
            this.totalObjects = totalObjects;
            this.depth = depth;
            this.children = children;
        }

        /**
         * The frame as the JVM names it, such as {@code Ljava/lang/Object;::<init>()V}, or the
         * class signature of a type node; empty for the root.
         */
        public String frameKey() {
            return frameKey;
        }

        /**
         * The readable frame name ({@link CallTree#displayName}); for a type node the type
         * ({@code byte[]}); {@link CallTree#ROOT_FRAME} for the root.
         */
        public String frame() {
            return frame;
        }

        /** Whether this node is the type of the objects its parent allocated, not a method. */
        public boolean isType() {
            return type;
        }

        /** The frame as printed: {@link #frame()}, or {@code new byte[]} for a type node. */
        public String label() {
            return type ? "new " + frame : frame;
        }

        /** Bytes allocated by call paths that end at this node. */
        public long selfBytes() {
            return selfBytes;
        }

        /** Bytes allocated by every call path through this node, its own included. */
        public long totalBytes() {
            return totalBytes;
        }

        /** Objects allocated by call paths that end at this node (0 when the tree has no counts). */
        public long selfObjects() {
            return selfObjects;
        }

        /** Objects allocated by every call path through this node (0 when the tree has no counts). */
        public long totalObjects() {
            return totalObjects;
        }

        /** Frames from the outermost to this node: 0 for the root, 1 for a path's outermost frame. */
        public int depth() {
            return depth;
        }

        /** The nodes called from here, largest total first; unmodifiable. */
        public List<Node> children() {
            return children;
        }

        /** The first child whose frame name, label or frame key is {@code frame}, or null. */
        public Node child(String frame) {
            for (Node child : children) {
                if (child.frame.equals(frame) || child.frameKey.equals(frame) || child.label().equals(frame)) {
                    return child;
                }
            }
            return null;
        }

        @Override
        public String toString() {
            return label() + " [self " + selfBytes + " B, total " + totalBytes + " B]";
        }
    }

    /** A method that allocated, with what it allocated itself over all of its callers. */
    public static final class Site {
        private final String frame;
        private long selfBytes;
        private long selfObjects;
        private double share;
        private Map<String, Long> types = new HashMap<>();

        Site(String frame) {
            this.frame = frame;
        }

        void freeze() {
            List<Map.Entry<String, Long>> sorted = new ArrayList<>(types.entrySet());
            sorted.sort(Map.Entry.<String, Long>comparingByValue().reversed().thenComparing(Map.Entry.comparingByKey()));
            Map<String, Long> ordered = new LinkedHashMap<>();
            for (Map.Entry<String, Long> e : sorted) {
                ordered.put(e.getKey(), e.getValue());
            }
            types = Collections.unmodifiableMap(ordered);
        }

        /** The method, by its readable frame name. */
        public String frame() {
            return frame;
        }

        /** Bytes this method allocated itself, over all of its callers. */
        public long selfBytes() {
            return selfBytes;
        }

        /** Objects this method allocated itself (0 when the tree has no counts). */
        public long selfObjects() {
            return selfObjects;
        }

        /** {@link #selfBytes()} as a fraction of all bytes of the tree. */
        public double share() {
            return share;
        }

        /**
         * Bytes by type name that this method allocated, largest first, when the collector recorded
         * types (empty otherwise); unmodifiable.
         */
        public Map<String, Long> types() {
            return types;
        }

        @Override
        public String toString() {
            return frame + " [self " + selfBytes + " B, " + selfObjects + " objects]";
        }
    }

    // A node while a tree is put together: children merge by name, totals come from own counts.
    private static final class Builder {
        final String key;
        final String frame;
        final boolean type;
        long selfBytes;
        long selfObjects;
        Map<String, Builder> children;

        Builder(String key, String frame, boolean type) {
            this.key = key;
            this.frame = frame;
            this.type = type;
        }

        Builder child(String key, String frame, boolean type) {
            if (children == null) {
                children = new HashMap<>(4);
            }
            // A type and a method never share a node, even when a name could be read as both.
            return children.computeIfAbsent(type ? "\0" + frame : frame, name -> new Builder(key, frame, type));
        }

        CallTree freeze(boolean counted) {
            int[] size = {0};
            Node root = freeze(0, size);
            return new CallTree(root, size[0], counted);
        }

        private Node freeze(int depth, int[] size) {
            List<Node> frozen = new ArrayList<>(children == null ? 0 : children.size());
            long totalBytes = selfBytes;
            long totalObjects = selfObjects;
            if (children != null) {
                for (Builder child : children.values()) {
                    Node node = child.freeze(depth + 1, size);
                    totalBytes += node.totalBytes;
                    totalObjects += node.totalObjects;
                    frozen.add(node);
                }
            }
            size[0] += frozen.size();
            frozen.sort(LARGEST_FIRST);
            return new Node(key, frame, type, selfBytes, totalBytes, selfObjects, totalObjects, depth,
                    Collections.unmodifiableList(frozen));
        }
    }
}
