package orvelle.quillhaven;

/** Counts the bytes of every allocation reported to it. */
public final class TotalsCollector extends Collector {
    /** A collector at 0 bytes. Throws {@link IllegalStateException} when the agent is not loaded. */
    public TotalsCollector() {
        super("TotalsCollector", NativeTotalsCollector::init, NativeTotalsCollector::cleanup);
    }

    /** The bytes counted so far; reading allocates nothing and resets nothing. */
    public long bytes() {
        return handle.applyAsLong(NativeTotalsCollector::get);
    }

    @Override
    public String toString() {
        return isClosed() ? "TotalsCollector[closed]" : "TotalsCollector[" + bytes() + " bytes]";
    }
}
