package orvelle.quillhaven;

/**
 * Natives of the class filter. {@code init} reads {@code getName()} of every element of any
 * {@link Iterable} and returns the filter's handle; on bad input it throws (the Java exception
 * that reading raised, or a NullPointerException / IllegalArgumentException saying what is wrong)
 * and creates no filter.
 */
final class NativeAllocationTypeFilter {
    private NativeAllocationTypeFilter() {}

    static native long init(Object classes);

    static native void cleanup(long handle);
}
