package orvelle.quillhaven.programs;

/**
 * A program to attach to: prints "ready", then allocates {@link #BATCH} {@link Block}s (48 bytes
 * each) on its main thread every 10 ms, at most 4.8 MB a second, until its standard input closes.
 */
public final class AllocatingLoop {
    public static final int BATCH = 1_000;
    public static final int BLOCK_BYTES = 48;
    public static final long MAX_BYTES_PER_SECOND = BATCH * BLOCK_BYTES * 100L;

    /** Four longs behind a 16-byte header. */
    public static final class Block {
        long a;
        long b;
        long c;
        long d;
    }

    static volatile Object[] kept = new Object[BATCH];

    private AllocatingLoop() {}

    public static void main(String[] args) throws Exception {
        Thread watcher = new Thread(() -> {
            try {
                while (System.in.read() >= 0) {
                    // the test's end closes the pipe
                }
            } catch (java.io.IOException e) {
                // the same
            }
            System.exit(0);
        }, "stdin watcher");
        watcher.setDaemon(true);
        watcher.start();
        System.out.println("ready");
        System.out.flush();
        while (true) {
            Object[] into = kept;
            for (int i = 0; i < BATCH; i++) {
                into[i] = new Block();
            }
            Thread.sleep(10);
        }
    }
}
