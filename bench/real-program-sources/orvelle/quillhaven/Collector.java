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
     * Frees the native collector. Idempotent and thread-safe; a collector that is still installed
     * in an active session stops receiving allocations first.
     */
    @Override
    public void close() {
        handle.close();
    }

    @Override
    public String toString() {
        return getClass().getSimpleName() + (isClosed() ? "[closed]" : "");
    }
}
