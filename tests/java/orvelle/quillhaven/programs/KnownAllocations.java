package orvelle.quillhaven.programs;

/**
 * A program that knows nothing of Quillhaven, for profiling from outside: allocates 1,000
 * {@link Payload}s (40 bytes each) on its main thread, then returns or exits with the code given.
 * Kept in a package of its own, apart from the library's classes.
 */
public final class KnownAllocations {
    public static final int COUNT = 1_000;
    public static final int PAYLOAD_BYTES = 40;

    /** Three longs behind a 16-byte header. */
    public static final class Payload {
        long a;
        long b;
        long c;
    }

    static volatile Object[] kept;

    private KnownAllocations() {}

    public static void main(String[] args) {
        Object[] payloads = new Object[COUNT];
        for (int i = 0; i < COUNT; i++) {
            payloads[i] = new Payload();
        }
        kept = payloads;
        System.out.println("program ran");
        if (args.length > 0) {
            System.exit(Integer.parseInt(args[0]));
        }
    }
}
