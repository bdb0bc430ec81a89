package orvelle.quillhaven;

import java.util.Objects;

/** One-call measurements of a piece of code. */
public final class Allocations {
    private Allocations() {}

    /**
     * The bytes that the JVM allocated, on every thread, while {@code work} ran.
     *
     * <pre>{@code long bytes = Allocations.bytes(() -> parser.parse(input));}</pre>
     */
    public static long bytes(Runnable work) {
        Objects.requireNonNull(work, "work");
        try (TotalsCollector totals = new TotalsCollector()) {
            try (ProfilingSession session = ProfilingSession.start(totals)) {
                work.run();
            }
            return totals.bytes();
        }
    }
}
