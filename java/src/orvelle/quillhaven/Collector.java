package orvelle.quillhaven;

import java.util.function.LongConsumer;
import java.util.function.LongSupplier;

/**
 * Accumulates the allocations that a {@link ProfilingSession} reports to it. A collector lives in
 * native memory until {@link #close()}; results stay readable after the session that fed it has
 * ended, and reading never resets them. Create a new collector for a fresh measurement.
 */
public abstract class Collector implements AutoCloseable {
    final NativeHandle handle;

    Collector(String name, LongSupplier init, LongConsumer cleanup) {
        Agent.ensureLoaded();
        handle = new NativeHandle(this, name, init.getAsLong(), cleanup);
    }

    /** Whether {@link #close()} has run; a closed collector throws on every use. */
    public boolean isClosed() {
        return handle.isClosed();
    }

    /**
     * Frees the native collector. Idempotent and thread-safe; a collector that is still in an
     * active session stops receiving allocations first (the session stays open, recording
     * nothing); other sessions go on recording.
     */
    @Override
    public void close() {
        // Closed under the sessions' lock, so that no session can start with this collector once
        // its session has stopped; freed outside it, because the free waits for samples still in
        // the collector, and Java code that such a sample runs may need the lock. Hidden
        // throughout, so that sessions around this close count nothing of it.
        ProfilingSession.hideCurrentThread();
        try {
            synchronized (Agent.LOCK) {
                ProfilingSession.closing(this, null);
                handle.markClosed();
            }
            ProfilingSession.freeRetired();
            handle.close();
        } finally {
            ProfilingSession.unhideCurrentThread();
        }
    }

    @Override
    public String toString() {
        return getClass().getSimpleName() + (isClosed() ? "[closed]" : "");
    }
}
