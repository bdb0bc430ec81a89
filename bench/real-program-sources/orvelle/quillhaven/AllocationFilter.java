package orvelle.quillhaven;

import java.util.function.LongConsumer;
import java.util.function.LongSupplier;

/**
 * Restricts a {@link ProfilingSession} to some of the allocations: only chosen classes or only
 * chosen threads (see {@link Filters}). Lives in native memory until {@link #close()}.
 */
public abstract class AllocationFilter implements AutoCloseable {
    final NativeHandle handle;

    AllocationFilter(String name, LongSupplier init, LongConsumer cleanup) {
        Agent.ensureLoaded();
        handle = new NativeHandle(this, name, init.getAsLong(), cleanup);
    }

    /** Whether {@link #close()} has run; a closed filter cannot be installed. */
    public boolean isClosed() {
        return handle.isClosed();
    }

    /**
     * Frees the native filter. Idempotent and thread-safe. An active session that uses this filter
     * stops recording: its collector receives nothing more, rather than every allocation unfiltered.
     */
    @Override
    public void close() {
        // Under the sessions' lock, so that no session can start with this filter in between.
        synchronized (Agent.LOCK) {
            ProfilingSession.filterClosing(this);
            handle.close();
        }
    }
}
