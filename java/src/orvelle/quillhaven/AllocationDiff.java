package orvelle.quillhaven;

import java.util.ArrayList;
import java.util.Collections;
import java.util.Comparator;
import java.util.HashMap;
import java.util.LinkedHashSet;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.Objects;
import java.util.Set;

/**
 * What changed between two measurements: per type ({@link TypeAllocations#diff}) or per call path
 * ({@link CallTree#diff}), the bytes before and after, and whether each grew, shrank, is new or
 * is gone. Entries are ordered by the size of the change, largest first. Immutable.
 *
 * <pre>{@code
 * AllocationDiff diff = after.diff(before);
 * System.out.print(diff.table(10));
 * assertTrue(diff.grew().isEmpty(), diff.toString());
 * }</pre>
 */
public final class AllocationDiff {
    /** How one entry changed. */
    public enum Change {
        /** Only in the later measurement. */
        NEW,
        /** Only in the earlier measurement. */
        GONE,
        /** More bytes than before. */
        GREW,
        /** Fewer bytes than before. */
        SHRANK,
        /** As many bytes as before. */
        SAME
    }

    /** One type or call path, before and after. */
    public static final class Entry {
        private final String name;
        private final long beforeBytes;
        private final long afterBytes;
        private final long beforeObjects;
        private final long afterObjects;
        private final Change change;

        Entry(String name, long[] before, long[] after) {
            this.name = name;
            this.beforeBytes = before == null ? 0 : before[0];
            this.afterBytes = after == null ? 0 : after[0];
            this.beforeObjects = before == null ? 0 : before[1];
            this.afterObjects = after == null ? 0 : after[1];
            this.change = before == null ? Change.NEW : after == null ? Change.GONE
                    : afterBytes > beforeBytes ? Change.GREW : afterBytes < beforeBytes ? Change.SHRANK : Change.SAME;
        }

        /** The type name, or the call path's frames outermost first joined by {@code ;}. */
        public String name() {
            return name;
        }

        /** The bytes of the earlier measurement (0 when new). */
        public long beforeBytes() {
            return beforeBytes;
        }

        /** The bytes of the later measurement (0 when gone). */
        public long afterBytes() {
            return afterBytes;
        }

        /** {@link #afterBytes()} less {@link #beforeBytes()}. */
        public long deltaBytes() {
            return afterBytes - beforeBytes;
        }

        /** Objects of the earlier measurement; -1 when it did not count objects. */
        public long beforeObjects() {
            return beforeObjects;
        }

        /** Objects of the later measurement; -1 when it did not count objects. */
        public long afterObjects() {
            return afterObjects;
        }

        /** How the entry changed. */
        public Change change() {
            return change;
        }

        @Override
        public String toString() {
            return name + ": " + beforeBytes + " -> " + afterBytes + " (" + change.name().toLowerCase(Locale.ROOT) + ")";
        }
    }

    private final String what;
    private final List<Entry> entries;
    private final Map<String, Entry> byName;
    private final long beforeBytes;
    private final long afterBytes;

    private AllocationDiff(String what, List<Entry> entries) {
        this.what = what;
        this.entries = Collections.unmodifiableList(entries);
        Map<String, Entry> names = new HashMap<>();
        long before = 0;
        long after = 0;
        for (Entry e : entries) {
            names.put(e.name, e);
            before += e.beforeBytes;
            after += e.afterBytes;
        }
        this.byName = names;
        this.beforeBytes = before;
        this.afterBytes = after;
    }

    /** Bytes and objects (-1 when not counted) by name, before and after. */
    static AllocationDiff of(Map<String, long[]> before, Map<String, long[]> after, String what) {
        Set<String> names = new LinkedHashSet<>(before.keySet());
        names.addAll(after.keySet());
        List<Entry> entries = new ArrayList<>(names.size());
        for (String name : names) {
            entries.add(new Entry(name, before.get(name), after.get(name)));
        }
        entries.sort(Comparator.comparingLong((Entry e) -> Math.abs(e.deltaBytes())).reversed()
                .thenComparing(Entry::name));
        return new AllocationDiff(what, entries);
    }

    /** Every entry, the largest change first; unmodifiable. */
    public List<Entry> entries() {
        return entries;
    }

    /** The entry for a type name or call path, or null when neither measurement has it. */
    public Entry entry(String name) {
        return byName.get(Objects.requireNonNull(name, "name"));
    }

    /** The entries of one kind of change, the largest first. */
    public List<Entry> withChange(Change change) {
        List<Entry> chosen = new ArrayList<>();
        for (Entry e : entries) {
            if (e.change == change) {
                chosen.add(e);
            }
        }
        return Collections.unmodifiableList(chosen);
    }

    /** The entries that grew or are new, the largest change first. */
    public List<Entry> grew() {
        List<Entry> chosen = new ArrayList<>();
        for (Entry e : entries) {
            if (e.change == Change.GREW || e.change == Change.NEW) {
                chosen.add(e);
            }
        }
        return Collections.unmodifiableList(chosen);
    }

    /** All bytes of the earlier measurement. */
    public long beforeBytes() {
        return beforeBytes;
    }

    /** All bytes of the later measurement. */
    public long afterBytes() {
        return afterBytes;
    }

    /**
     * A table of the {@code n} largest changes (unchanged entries left out): bytes before, after,
     * the change, how, and the type or call path; a call path shows its innermost frames up to
     * the first frame outside the JDK.
     */
    public String table(int n) {
        if (n < 0) {
            throw new IllegalArgumentException("table(" + n + "): the number of entries must be 0 or more");
        }
        List<String[]> rows = new ArrayList<>();
        int changed = 0;
        for (Entry e : entries) {
            if (e.change == Change.SAME) {
                continue;
            }
            if (changed++ < n) {
                rows.add(new String[] {
                    String.format(Locale.ROOT, "%,d", e.beforeBytes), String.format(Locale.ROOT, "%,d", e.afterBytes),
                    String.format(Locale.ROOT, "%+,d", e.deltaBytes()), e.change.name().toLowerCase(Locale.ROOT),
                    display(e.name)
                });
            }
        }
        StringBuilder out = new StringBuilder(String.format(Locale.ROOT, "%,d bytes before, %,d after (%+,d); %,d of %,d %ss changed%n",
                beforeBytes, afterBytes, afterBytes - beforeBytes, changed, entries.size(), what));
        if (rows.isEmpty()) {
            return out.toString();
        }
        int[] width = {"before".length(), "after".length(), "change".length(), "shrank".length()};
        for (String[] r : rows) {
            for (int i = 0; i < width.length; i++) {
                width[i] = Math.max(width[i], r[i].length());
            }
        }
        String format = "  %" + width[0] + "s  %" + width[1] + "s  %" + width[2] + "s  %-" + width[3] + "s  %s%n";
        out.append(String.format(Locale.ROOT, format, "before", "after", "change", "", what));
        for (String[] r : rows) {
            out.append(String.format(Locale.ROOT, format, (Object[]) r));
        }
        if (changed > n) {
            out.append("  (").append(changed - n).append(" more)\n");
        }
        return out.toString();
    }

    private String display(String name) {
        if (!what.equals("call path")) {
            return name;
        }
        List<String> labels = List.of(name.split(";"));
        List<Boolean> types = new ArrayList<>(labels.size());
        for (String label : labels) {
            types.add(label.startsWith("new ") && label.indexOf('(') < 0);
        }
        return CallTree.innermostFrames(labels, types);
    }

    /** {@link #table(int)} of the 20 largest changes. */
    @Override
    public String toString() {
        return table(20);
    }
}
