package orvelle.quillhaven;

import java.util.function.Supplier;
import java.util.function.ToLongFunction;

/**
 * The collectors that the filter tests run with, each reduced to the bytes it counted. A new
 * collector joins every filter table by adding a constant here (per class: the sum of the map's
 * values; call tree: the root's total).
 */
enum CollectorKind {
    TOTALS(TotalsCollector::new, collector -> ((TotalsCollector) collector).bytes()),
    PER_TYPE(PerTypeCollector::new, collector -> ((PerTypeCollector) collector).byType().total()),
    CALL_TREE(CallTreeCollector::new, collector -> ((CallTreeCollector) collector).root().totalBytes());

    private final Supplier<Collector> create;
    private final ToLongFunction<Collector> bytes;

    CollectorKind(Supplier<Collector> create, ToLongFunction<Collector> bytes) {
        this.create = create;
        this.bytes = bytes;
    }

    Collector create() {
        return create.get();
    }

    long bytes(Collector collector) {
        return bytes.applyAsLong(collector);
    }

    /** The bytes that {@code work} allocated as {@code filter} let this kind of collector see. */
    long measure(AllocationFilter filter, Runnable work) {
        try (Collector collector = create()) {
            try (ProfilingSession session = ProfilingSession.start(collector, filter)) {
                work.run();
            }
            return bytes(collector);
        }
    }
}
