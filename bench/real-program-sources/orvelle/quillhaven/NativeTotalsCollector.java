package orvelle.quillhaven;

/** Natives of the totals collector: a running byte sum. */
final class NativeTotalsCollector {
    private NativeTotalsCollector() {}

    static native long init();

    static native void cleanup(long handle);

    static native long get(long handle);
}
