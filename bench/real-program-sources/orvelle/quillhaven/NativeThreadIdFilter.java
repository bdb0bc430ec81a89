package orvelle.quillhaven;

/**
 * Natives of the thread filter. {@code init} reads {@code getId()} of every element of any
 * {@link Iterable} and returns the filter's handle; on bad input it throws, as
 * {@link NativeAllocationTypeFilter#init} does, and creates no filter.
 */
final class NativeThreadIdFilter {
    private NativeThreadIdFilter() {}

    static native long init(Object threads);

    static native void cleanup(long handle);
}
