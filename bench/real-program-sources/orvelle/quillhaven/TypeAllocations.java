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
 * Bytes allocated per type, largest first: what {@link PerTypeCollector#byType()} returns.
 * Immutable. {@link #toString()} prints a table of the largest entries:
 *
 * <pre>
 * 4,120,064 bytes in 3 types
 *       bytes   share  type
 *   4,000,016   97.1%  byte[]
 *     120,000    2.9%  java.lang.String
 *          48    0.0%  java.util.ArrayList
 * </pre>
 */
public final class TypeAllocations {
    /** How many entries {@link #toString()} shows. */
    private static final int SHOWN = 20;

    /** One type's bytes: its name, the signature it was counted under, bytes, share of the total. */
    public static final class Entry {
        private final String signature;
        private final long bytes;
        private final double share;
        // Built on first use: under the agent every allocation is costly, and a table shows few names.
        private String typeName;

        Entry(String signature, long bytes, double share) {
            this.signature = signature;
            this.bytes = bytes;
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

        /** {@link #bytes()} as a fraction of {@link TypeAllocations#total()}, from 0 to 1. */
        public double share() {
            return share;
        }

        @Override
        public boolean equals(Object other) {
            return other instanceof Entry && ((Entry) other).signature.equals(signature)
                    && ((Entry) other).bytes == bytes && ((Entry) other).share == share;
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
    private final List<Entry> entries;
    private final long total;

    /** Takes {@code bySignature} over: nothing else may hold it. */
    private TypeAllocations(Map<String, Long> bySignature) {
        this.bySignature = Collections.unmodifiableMap(bySignature);
        long sum = 0;
        for (long bytes : bySignature.values()) {
            sum += bytes;
        }
        total = sum;
        Entry[] sorted = new Entry[bySignature.size()];
        int i = 0;
        for (Map.Entry<String, Long> e : bySignature.entrySet()) {
            long bytes = e.getValue();
            sorted[i++] = new Entry(e.getKey(), bytes, total == 0 ? 0.0 : (double) bytes / total);
        }
        Arrays.sort(sorted, LARGEST_FIRST);
        entries = Collections.unmodifiableList(Arrays.asList(sorted));
    }

    /** The view of a map that the caller hands over, such as a fresh export. */
    static TypeAllocations takingOver(HashMap<String, Long> bySignature) {
        return new TypeAllocations(bySignature);
    }

    /**
     * The allocations in {@code bySignature}, a map from JVM class signature to bytes such as
     * {@link PerTypeCollector#bySignature()} returns.
     *
     * @throws NullPointerException if the map, a key or a value is null
     */
    public static TypeAllocations of(Map<String, Long> bySignature) {
        return new TypeAllocations(Map.copyOf(Objects.requireNonNull(bySignature, "bySignature")));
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

    /** The entries keyed by JVM class signature; unmodifiable. */
    public Map<String, Long> bySignature() {
        return bySignature;
    }

    /**
     * The Java type name for a JVM class signature, as {@link Class#getTypeName()} writes it:
     * {@code Ljava/lang/String;} is {@code java.lang.String}, {@code [I} is {@code int[]},
     * {@code [[Ljava/util/Map$Entry;} is {@code java.util.Map$Entry[][]}. Anything that is not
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
            // Lp/Lambda$1.0x0800; for p.Lambda$1/0x0800. No other class name holds a '.' there.
            int hidden = -1;
            for (int i = 0; i < nameLength; i++) {
                if (name[i] == '/') {
                    name[i] = '.';
                } else if (name[i] == '.') {
                    hidden = i;
                }
            }
            if (hidden >= 0) {
                name[hidden] = '/';
            }
            for (int i = nameLength; i < name.length; i += 2) {
                name[i] = '[';
                name[i + 1] = ']';
            }
            return new String(name);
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

    /** A table of the {@code n} largest entries: bytes, share of the total, type name. */
    public String table(int n) {
        List<Entry> shown = top(n);
        StringBuilder out = new StringBuilder();
        out.append(String.format(Locale.ROOT, "%,d bytes in %,d %s%n", total, entries.size(),
                entries.size() == 1 ? "type" : "types"));
        if (shown.isEmpty()) {
            return out.toString();
        }
        List<String[]> rows = new ArrayList<>(shown.size() + 1);
        long shownBytes = 0;
        for (Entry e : shown) {
            rows.add(row(e.bytes(), e.share(), e.typeName()));
            shownBytes += e.bytes();
        }
        int rest = entries.size() - shown.size();
        if (rest > 0) {
            long restBytes = total - shownBytes;
            rows.add(row(restBytes, total == 0 ? 0.0 : (double) restBytes / total,
                    "(" + rest + " more " + (rest == 1 ? "type" : "types") + ")"));
        }
        int width = "bytes".length();
        for (String[] r : rows) {
            width = Math.max(width, r[0].length());
        }
        String format = "  %" + width + "s  %6s  %s%n";
        out.append(String.format(Locale.ROOT, format, "bytes", "share", "type"));
        for (String[] r : rows) {
            out.append(String.format(Locale.ROOT, format, (Object[]) r));
        }
        return out.toString();
    }

    private static String[] row(long bytes, double share, String what) {
        return new String[] {
            String.format(Locale.ROOT, "%,d", bytes), String.format(Locale.ROOT, "%.1f%%", 100 * share), what
        };
    }

    /** {@link #table(int)} of the 20 largest entries. */
    @Override
    public String toString() {
        return table(SHOWN);
    }

    @Override
    public boolean equals(Object other) {
        return other instanceof TypeAllocations && ((TypeAllocations) other).bySignature.equals(bySignature);
    }

    @Override
    public int hashCode() {
        return bySignature.hashCode();
    }
}
