package orvelle.quillhaven;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.Comparator;
import java.util.HashMap;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.Objects;

/**
 * Bytes and objects allocated per type, largest first: what {@link PerTypeCollector#byType()}
 * returns. Immutable. {@link #toString()} prints a table of the largest entries:
 *
 * <pre>
 * 4,120,064 bytes in 6,002 objects of 3 types
 *       bytes  objects   share  type
 *   4,000,016        1   97.1%  byte[]
 *     120,000    5,000    2.9%  java.lang.String
 *          48        1    0.0%  java.util.ArrayList
 * </pre>
 *
 * Hidden classes are named without the address the JVM gives them in each run, and those of one
 * kind ({@code app.Main$$Lambda}) share one entry.
 */
public final class TypeAllocations {
    /** How many entries {@link #toString()} shows. */
    private static final int SHOWN = 20;

    /** One type: its name, the signature it was counted under, bytes, objects, share of the total. */
    public static final class Entry {
        private final String signature;
        private final long bytes;
        private final long objects;
        private final double share;
        // Built on first use: under the agent every allocation is costly, and a table shows few names.
        private String typeName;

        Entry(String signature, long bytes, long objects, double share) {
            this.signature = signature;
            this.bytes = bytes;
            this.objects = objects;
            this.share = share;
        }

        /**
         * The type as {@link Class#getTypeName()} writes it ({@code java.lang.String}, {@code int[]},
         * {@code java.util.Map$Entry[]}), or {@code unknown}.
         */
        public String typeName() {
            String name = typeName;
            if (name == null) {
                name = TypeAllocations.typeName(signature);
                typeName = name;
            }
            return name;
        }

        /** The JVM class signature it was counted under, such as {@code Ljava/lang/String;}. */
        public String signature() {
            return signature;
        }

        /** The bytes allocated. */
        public long bytes() {
            return bytes;
        }

        /** The objects allocated, or -1 when they were not counted. */
        public long objects() {
            return objects;
        }

        /** {@link #bytes()} as a fraction of {@link TypeAllocations#total()}, from 0 to 1. */
        public double share() {
            return share;
        }

        @Override
        public boolean equals(Object other) {
            return other instanceof Entry && ((Entry) other).signature.equals(signature)
                    && ((Entry) other).bytes == bytes && ((Entry) other).objects == objects
                    && ((Entry) other).share == share;
        }

        @Override
        public int hashCode() {
            return signature.hashCode() * 31 + Long.hashCode(bytes);
        }

        @Override
        public String toString() {
            return typeName() + "=" + bytes;
        }
    }

    private static final Comparator<Entry> LARGEST_FIRST = Comparator.comparingLong(Entry::bytes).reversed()
            .thenComparing(Entry::typeName)
            .thenComparing(Entry::signature);

    private final Map<String, Long> bySignature;
    private final Map<String, Long> objectsBySignature;
    private final List<Entry> entries;
    private final long total;
    private final long totalObjects;

    /** Takes both maps over: nothing else may hold them. {@code objects} is null when not counted. */
    private TypeAllocations(Map<String, Long> bySignature, Map<String, Long> objects) {
        this.bySignature = Collections.unmodifiableMap(bySignature);
        this.objectsBySignature = objects == null ? null : Collections.unmodifiableMap(objects);
        long sum = 0;
        long objectSum = 0;
        for (long bytes : bySignature.values()) {
            sum += bytes;
        }
        if (objects != null) {
            for (long count : objects.values()) {
                objectSum += count;
            }
        }
        total = sum;
        totalObjects = objects == null ? -1 : objectSum;
        // Hidden classes of one kind differ by their address only, and share one entry. Only their
        // signatures hold a '.', so other names need not be built here.
        Map<String, long[]> merged = new HashMap<>(bySignature.size() * 2);
        Map<String, String> firstSignature = new HashMap<>();
        for (Map.Entry<String, Long> e : bySignature.entrySet()) {
            String signature = e.getKey();
            String key = signature.indexOf('.') >= 0 ? "\0" + typeName(signature) : signature;
            long[] value = merged.computeIfAbsent(key, k -> new long[2]);
            value[0] += e.getValue();
            value[1] += objects == null ? 0 : objects.getOrDefault(signature, 0L);
            firstSignature.merge(key, signature, (a, b) -> a.compareTo(b) <= 0 ? a : b);
        }
        Entry[] sorted = new Entry[merged.size()];
        int i = 0;
        for (Map.Entry<String, long[]> e : merged.entrySet()) {
            long bytes = e.getValue()[0];
            sorted[i++] = new Entry(firstSignature.get(e.getKey()), bytes, objects == null ? -1 : e.getValue()[1],
                    total == 0 ? 0.0 : (double) bytes / total);
        }
        Arrays.sort(sorted, LARGEST_FIRST);
        entries = Collections.unmodifiableList(Arrays.asList(sorted));
    }

    /** The view of a map that the caller hands over, such as a fresh export. */
    static TypeAllocations takingOver(HashMap<String, Long> bySignature) {
        return new TypeAllocations(bySignature, null);
    }

    /** The view of an export with counts: signature to {bytes, objects}. */
    static TypeAllocations withCounts(Map<String, long[]> counts) {
        HashMap<String, Long> bytes = new HashMap<>(counts.size() * 2);
        HashMap<String, Long> objects = new HashMap<>(counts.size() * 2);
        for (Map.Entry<String, long[]> e : counts.entrySet()) {
            bytes.put(e.getKey(), e.getValue()[0]);
            objects.put(e.getKey(), e.getValue()[1]);
        }
        return new TypeAllocations(bytes, objects);
    }

    /**
     * The allocations in {@code bySignature}, a map from JVM class signature to bytes such as
     * {@link PerTypeCollector#bySignature()} returns.
     *
     * @throws NullPointerException if the map, a key or a value is null
     */
    public static TypeAllocations of(Map<String, Long> bySignature) {
        return new TypeAllocations(Map.copyOf(Objects.requireNonNull(bySignature, "bySignature")), null);
    }

    /**
     * The allocations in a table as {@link #table(int)} writes it (with or without the objects
     * column), such as a report saved by the launcher: to compare a later run with it.
     *
     * @throws IllegalArgumentException naming the first row that cannot be read
     */
    public static TypeAllocations parseTable(String table) {
        Objects.requireNonNull(table, "table");
        HashMap<String, Long> bytes = new HashMap<>();
        HashMap<String, Long> objects = new HashMap<>();
        boolean counted = false;
        boolean header = false;
        int number = 0;
        for (String line : table.split("\n")) {
            number++;
            String text = line.strip();
            if (!header) {
                if (text.startsWith("bytes ") && text.endsWith(" type")) {
                    header = true;
                    counted = text.contains(" objects ");
                }
                continue;
            }
            if (text.isEmpty()) {
                continue;
            }
            String[] cells = text.split("\\s+", counted ? 4 : 3);
            if (cells.length < (counted ? 4 : 3) || !cells[counted ? 2 : 1].endsWith("%")) {
                throw new IllegalArgumentException("line " + number + " is not 'bytes " + (counted ? "objects " : "")
                        + "share type': " + line);
            }
            String type = cells[counted ? 3 : 2];
            if (type.startsWith("(")) {
                throw new IllegalArgumentException("line " + number + " sums up types left out of the table (" + type
                        + "); compare with a table of every type, such as the launcher's --out file");
            }
            try {
                String signature = signatureOf(type);
                bytes.merge(signature, Long.parseLong(cells[0].replace(",", "")), Long::sum);
                if (counted) {
                    objects.merge(signature, Long.parseLong(cells[1].replace(",", "")), Long::sum);
                }
            } catch (NumberFormatException e) {
                throw new IllegalArgumentException("line " + number + " has no count where one belongs: " + line);
            }
        }
        if (!header) {
            throw new IllegalArgumentException("no table heading 'bytes ... share  type' found");
        }
        return new TypeAllocations(bytes, counted ? objects : null);
    }

    /** The class signature for a type name as {@link #typeName} writes it. */
    static String signatureOf(String typeName) {
        int dimensions = 0;
        String element = typeName;
        while (element.endsWith("[]")) {
            element = element.substring(0, element.length() - 2);
            dimensions++;
        }
        String code = switch (element) {
            case "boolean" -> "Z";
            case "byte" -> "B";
            case "char" -> "C";
            case "short" -> "S";
            case "int" -> "I";
            case "long" -> "J";
            case "float" -> "F";
            case "double" -> "D";
            case "unknown" -> dimensions == 0 ? "unknown" : "Lunknown;";
            default -> "L" + element.replace('.', '/') + ";";
        };
        return "[".repeat(dimensions) + code;
    }

    /**
     * What changed from {@code baseline} to these allocations, type by type: grown, shrunk, new
     * and gone types.
     */
    public AllocationDiff diff(TypeAllocations baseline) {
        Objects.requireNonNull(baseline, "baseline");
        return AllocationDiff.of(baseline.byTypeName(), byTypeName(), "type");
    }

    private Map<String, long[]> byTypeName() {
        Map<String, long[]> byName = new HashMap<>();
        for (Entry e : entries) {
            byName.put(e.typeName(), new long[] {e.bytes, e.objects});
        }
        return byName;
    }

    /** Every entry, largest first (ties by type name); unmodifiable. */
    public List<Entry> entries() {
        return entries;
    }

    /** The {@code n} largest entries (all of them when there are fewer); unmodifiable. */
    public List<Entry> top(int n) {
        if (n < 0) {
            throw new IllegalArgumentException("top(" + n + "): the number of entries must be 0 or more");
        }
        return entries.subList(0, Math.min(n, entries.size()));
    }

    /** The bytes of all entries together. */
    public long total() {
        return total;
    }

    /**
     * The bytes allocated as instances of {@code type} (0 if none), not counting subclasses. For an
     * array class, the arrays themselves: {@code bytesOf(String[].class)} does not include the
     * strings.
     */
    public long bytesOf(Class<?> type) {
        return bySignature.getOrDefault(type.descriptorString(), 0L);
    }

    /** The objects of all entries together, or -1 when they were not counted. */
    public long totalObjects() {
        return totalObjects;
    }

    /** Whether the entries carry object counts ({@link PerTypeCollector#byType()} does). */
    public boolean hasObjectCounts() {
        return objectsBySignature != null;
    }

    /**
     * The number of objects allocated of exactly {@code type} (0 if none), or -1 when objects
     * were not counted.
     */
    public long objectsOf(Class<?> type) {
        return objectsBySignature == null ? -1 : objectsBySignature.getOrDefault(type.descriptorString(), 0L);
    }

    /** The entries keyed by JVM class signature; unmodifiable. */
    public Map<String, Long> bySignature() {
        return bySignature;
    }

    /**
     * The Java type name for a JVM class signature, as {@link Class#getTypeName()} writes it:
     * {@code Ljava/lang/String;} is {@code java.lang.String}, {@code [I} is {@code int[]},
     * {@code [[Ljava/util/Map$Entry;} is {@code java.util.Map$Entry[][]}; a hidden class is named
     * without its per-run suffix ({@code app.Main$$Lambda}). Anything that is not
     * the signature of a class or array ({@code unknown}) comes back unchanged.
     */
    public static String typeName(String signature) {
        int length = signature.length();
        int dimensions = 0;
        while (dimensions < length && signature.charAt(dimensions) == '[') {
            dimensions++;
        }
        int elementLength = length - dimensions;
        if (elementLength > 2 && signature.charAt(dimensions) == 'L' && signature.charAt(length - 1) == ';') {
            // One char[] for the whole name: allocations are what the agent makes costly.
            int nameLength = elementLength - 2;
            char[] name = new char[nameLength + 2 * dimensions];
            signature.getChars(dimensions + 1, length - 1, name, 0);
            // A hidden class's signature has '.' where its name has the '/' before the suffix:
            // Lp/Lambda$1.0x0800; for p.Lambda$1/0x0800. No other class name holds a '.'.
            int hidden = -1;
            for (int i = 0; i < nameLength; i++) {
                if (name[i] == '/') {
                    name[i] = '.';
                } else if (name[i] == '.') {
                    hidden = i;
                }
            }
            for (int i = nameLength; i < name.length; i += 2) {
                name[i] = '[';
                name[i + 1] = ']';
            }
            if (hidden < 0) {
                return new String(name);
            }
            // Without the suffix that differs from run to run (see CallTree.stableClassName).
            String element = CallTree.stableClassName(new String(name, 0, nameLength));
            return element + "[]".repeat(dimensions);
        }
        String primitive = dimensions > 0 && elementLength == 1 ? primitive(signature.charAt(dimensions)) : null;
        return primitive == null ? signature : primitive + "[]".repeat(dimensions);
    }

    private static String primitive(char code) {
        switch (code) {
            case 'Z': return "boolean";
            case 'B': return "byte";
            case 'C': return "char";
            case 'S': return "short";
            case 'I': return "int";
            case 'J': return "long";
            case 'F': return "float";
            case 'D': return "double";
            default: return null;
        }
    }

    /**
     * A table of the {@code n} largest entries: bytes, objects (when counted), share of the
     * total, type name.
     */
    public String table(int n) {
        List<String[]> rows = rows(n);
        StringBuilder out = new StringBuilder();
        out.append(summary()).append(System.lineSeparator());
        if (rows.isEmpty()) {
            return out.toString();
        }
        return out.append(Tables.format(rows, hasObjectCounts(), "type")).toString();
    }

    private String summary() {
        return String.format(Locale.ROOT, "%,d bytes in %s%,d %s", total,
                hasObjectCounts() ? String.format(Locale.ROOT, "%,d %s of ", totalObjects, totalObjects == 1 ? "object" : "objects")
                        : "",
                entries.size(), entries.size() == 1 ? "type" : "types");
    }

    private List<String[]> rows(int n) {
        List<Entry> shown = top(n);
        List<String[]> rows = new ArrayList<>(shown.size() + 1);
        long shownBytes = 0;
        long shownObjects = 0;
        for (Entry e : shown) {
            rows.add(Tables.row(e.bytes(), e.objects(), e.share(), e.typeName()));
            shownBytes += e.bytes();
            shownObjects += e.objects();
        }
        int rest = entries.size() - shown.size();
        if (rest > 0) {
            long restBytes = total - shownBytes;
            rows.add(Tables.row(restBytes, hasObjectCounts() ? totalObjects - shownObjects : -1,
                    total == 0 ? 0.0 : (double) restBytes / total, "(" + rest + " more " + (rest == 1 ? "type" : "types") + ")"));
        }
        return rows;
    }

    /** Every entry as a self-contained HTML page with one table, titled {@code title}. */
    public String html(String title) {
        Objects.requireNonNull(title, "title");
        List<String[]> rows = rows(Integer.MAX_VALUE);
        if (!hasObjectCounts()) {
            for (int i = 0; i < rows.size(); i++) {
                rows.set(i, new String[] {rows.get(i)[0], rows.get(i)[2], rows.get(i)[3]});
            }
        }
        String[] heading = hasObjectCounts() ? new String[] {"bytes", "objects", "share", "type"}
                : new String[] {"bytes", "share", "type"};
        return Tables.html(title, summary(), heading, rows);
    }

    /** {@link #table(int)} of the 20 largest entries. */
    @Override
    public String toString() {
        return table(SHOWN);
    }

    @Override
    public boolean equals(Object other) {
        return other instanceof TypeAllocations && ((TypeAllocations) other).bySignature.equals(bySignature)
                && Objects.equals(((TypeAllocations) other).objectsBySignature, objectsBySignature);
    }

    @Override
    public int hashCode() {
        return bySignature.hashCode();
    }
}
