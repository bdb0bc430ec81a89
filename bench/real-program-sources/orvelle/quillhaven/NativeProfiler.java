package orvelle.quillhaven;

/** The profiler's control natives. Results are JVMTI error codes; see {@link Agent}. */
final class NativeProfiler {
    private NativeProfiler() {}

    static native void setCollector(long handle);

    static native void setFilter(long handle);

    static native int enable();

    static native int disable();

    static native boolean isEnabled();

    static native int setSampleRate(int rate);
}
