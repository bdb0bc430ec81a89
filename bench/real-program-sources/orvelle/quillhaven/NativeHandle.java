package orvelle.quillhaven;

import java.lang.ref.Cleaner;
import java.util.function.LongConsumer;
import java.util.function.LongFunction;
import java.util.function.LongUnaryOperator;

/**
 * Owns the address of one native collector or filter on behalf of a Java object. Every use runs
 * under the lock of the address's state, so no use overlaps the free. The free runs once: from
 * {@link #close()}, or from the cleaner once the owner has become unreachable without close().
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
            return state.address == 0;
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

        State(String what, long address, LongConsumer free) {
            this.what = what;
            this.address = address;
            this.free = free;
        }

        long address() {
            if (address == 0) {
                throw new IllegalStateException(what + " is closed");
            }
            return address;
        }

        @Override
        public synchronized void run() {
            long freed = address;
            address = 0;
            if (freed != 0) {
                free.accept(freed);
            }
        }
    }
}
