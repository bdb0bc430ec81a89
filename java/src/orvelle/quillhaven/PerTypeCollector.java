package orvelle.quillhaven;

import java.util.HashMap;
import java.util.Map;

/**
 * Counts the bytes of every allocation reported to it, per class.
 *
 * <pre>{@code
 * try (PerTypeCollector perType = new PerTypeCollector()) {
 *     try (ProfilingSession session = ProfilingSession.start(perType)) {
 *         work();
 *     }
 *     System.out.println(perType.byType());   // a table, largest first
 *     long strings = perType.byType().bytesOf(String.class);
 * }
 * }</pre>
 *
 * Classes are told apart by name alone: two classes of the same name from different class loaders
 * share one entry. Reading builds Java objects; while a session feeds this collector, their
 * allocations are counted too, like any other.
 */
public final class PerTypeCollector extends Collector {
    /** A collector with no entries. Throws {@link IllegalStateException} when the agent is not loaded. */
    public PerTypeCollector() {
        super("PerTypeCollector", NativePerTypeCollector::init, NativePerTypeCollector::cleanup);
    }

    /**
     * The bytes counted so far, keyed by JVM class signature: {@code Ljava/lang/String;},
     * {@code [I}, {@code [[Ljava/util/Map$Entry;}, and {@code unknown} for allocations whose class
     * the JVM could not name. A new map on every call, which the caller may change; reading
     * resets nothing.
     *
     * @throws IllegalStateException if the collector is closed
     * @throws OutOfMemoryError if the JVM or the native side ran out of memory building the map
     */
    public Map<String, Long> bySignature() {
        return export();
    }

    /**
     * The bytes and objects counted so far by Java type name ({@code java.lang.String},
     * {@code int[]}), largest first, with totals, shares and a printable table.
     *
     * @throws IllegalStateException if the collector is closed
     */
    public TypeAllocations byType() {
        HashMap<String, long[]> counts = handle.apply(NativePerTypeCollector::getWithCounts);
        if (counts == null) {
            // As for export(): null only with an exception thrown, which Java raises first.
            throw new IllegalStateException("PerTypeCollector: the JVM could not build the result map");
        }
        return TypeAllocations.withCounts(counts);
    }

    private HashMap<String, Long> export() {
        HashMap<String, Long> counts = handle.apply(NativePerTypeCollector::get);
        if (counts == null) {
            // The native side returns null only with an exception thrown, which Java raises first.
            throw new IllegalStateException("PerTypeCollector: the JVM could not build the result map");
        }
        return counts;
    }
}
