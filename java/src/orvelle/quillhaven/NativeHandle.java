package orvelle.quillhaven;

import java.lang.ref.Cleaner;
import java.util.function.LongConsumer;
import java.util.function.LongFunction;
import java.util.function.LongUnaryOperator;

/**
 * Owns the address of one native collector or filter on behalf of a Java object. Every use runs
 * under the lock of the address's state, and closing takes the address away under that lock, so
 * no use overlaps the free. The free itself runs after the lock is released: it waits for
 * allocation samples still inside the object, and such a sample may run Java code (a filter's
 * {@code Thread.getId()}) that uses this very handle. The free runs once: from {@link #close()},
 * or from the cleaner once the owner has become unreachable without close().
 */
final class NativeHandle {
    private static final Cleaner CLEANER = Cleaner.create();

    private final State state;
    private final Cleaner.Cleanable cleanable;

    /** Loads this class, which starts the cleaner's thread. */
    static void startCleaner() {}

    /** {@code owner} must not be reachable from {@code free}, or the cleaner never runs. */
    NativeHandle(Object owner, String what, long address, LongConsumer free) {
        state = new State(what, address, free);
        cleanable = CLEANER.register(owner, state);
    }

    long applyAsLong(LongUnaryOperator use) {
        synchronized (state) {
            return use.applyAsLong(state.address());
        }
    }

    <R> R apply(LongFunction<R> use) {
        synchronized (state) {
            return use.apply(state.address());
        }
    }

    boolean isClosed() {
        synchronized (state) {
            return state.closed;
        }
    }

    /**
     * Makes every later use throw, as after {@link #close()}, but leaves the free to close(): for
     * a caller that must end the uses under a lock of its own and free outside it.
     */
    void markClosed() {
        synchronized (state) {
            state.closed = true;
        }
    }

    /** Frees the native object; idempotent and safe from any thread. */
    void close() {
        cleanable.clean();
    }

    private static final class State implements Runnable {
        private final String what;
        private final LongConsumer free;
        private long address;
        private boolean closed;

        State(String what, long address, LongConsumer free) {
            this.what = what;
            this.address = address;
            this.free = free;
        }

        long address() {
            if (closed) {
                throw new IllegalStateException(what + " is closed");
            }
            return address;
        }

        /** Runs once (the cleaner sees to it); frees with no lock held. */
        @Override
        public void run() {
            long freed;
            synchronized (this) {
                freed = address;
                address = 0;
                closed = true;
            }
            if (freed != 0) {
                free.accept(freed);
            }
        }
    }
}
