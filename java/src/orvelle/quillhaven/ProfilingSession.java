package orvelle.quillhaven;

import java.util.Objects;

/**
 * One stretch of profiled execution: from {@link #start} to {@link #close()}, every allocation in
 * the JVM that the optional filter accepts is reported to the collector.
 *
 * <pre>{@code
 * try (TotalsCollector totals = new TotalsCollector()) {
 *     try (ProfilingSession session = ProfilingSession.start(totals)) {
 *         work();
 *     }
 *     System.out.println(totals.bytes() + " bytes");
 * }
 * }</pre>
 *
 * The JVM has one profiler, so only one session is active at a time. Starting and closing a
 * session allocate nothing inside the measured stretch.
 */
public final class ProfilingSession implements AutoCloseable {
    private static ProfilingSession active;

    private final Collector collector;
    private final AllocationFilter filter;
    private final String startedBy;
    private boolean closed;

    private ProfilingSession(Collector collector, AllocationFilter filter) {
        this.collector = collector;
        this.filter = filter;
        this.startedBy = Threads.describe(Thread.currentThread());
    }

    /** Starts reporting every allocation to {@code collector}. */
    public static ProfilingSession start(Collector collector) {
        return start(collector, null);
    }

    /**
     * Starts reporting to {@code collector} the allocations that {@code filter} accepts (all of
     * them when it is null).
     *
     * @throws IllegalStateException if another session is active, the collector or filter is
     *     closed, or the agent is not loaded
     */
    public static ProfilingSession start(Collector collector, AllocationFilter filter) {
        Objects.requireNonNull(collector, "collector");
        if (collector instanceof CallTreeCollector calls) {
            // Before profiling starts: walking the stack allocates.
            calls.measuredFrom(CallTree.callerFrames());
        }
        synchronized (Agent.LOCK) {
            Agent.ensureLoaded();
            if (active != null) {
                throw new IllegalStateException(
                        "another profiling session is active: " + active + "; close it before starting a new one");
            }
            Agent.armCurrentThread();
            ProfilingSession session = new ProfilingSession(collector, filter);
            // Installed under the handles' locks, so a concurrent close() either runs first (and
            // install throws) or afterwards (and uninstalls what was installed).
            try {
                if (filter != null) {
                    filter.handle.apply(address -> {
                        NativeProfiler.setFilter(address);
                        return null;
                    });
                }
                collector.handle.apply(address -> {
                    NativeProfiler.setCollector(address);
                    return null;
                });
            } catch (RuntimeException e) {
                NativeProfiler.setCollector(0);
                NativeProfiler.setFilter(0);
                throw e;
            }
            active = session;
            // Last, so that nothing the session does itself is measured.
            int result = NativeProfiler.enable();
            if (result != Agent.JVMTI_ERROR_NONE) {
                // Nothing was recorded, so nothing needs waiting for.
                NativeProfiler.setCollector(0);
                NativeProfiler.setFilter(0);
                session.closed = true;
                active = null;
                throw new IllegalStateException(collector + " was closed while the session started (error " + result + ")");
            }
            return session;
        }
    }

    /** Whether any session is active; call with {@link Agent#LOCK} held. */
    static boolean anyActive() {
        return active != null;
    }

    /** The collector that this session reports to. */
    public Collector collector() {
        return collector;
    }

    /** Whether this session is still reporting allocations. */
    public boolean isActive() {
        synchronized (Agent.LOCK) {
            return !closed;
        }
    }

    /** Stops reporting and uninstalls the collector and filter. Idempotent; any thread may call it. */
    @Override
    public void close() {
        synchronized (Agent.LOCK) {
            if (closed) {
                return;
            }
            // First, so that nothing after it is measured.
            NativeProfiler.disable();
            NativeProfiler.setCollector(0);
            NativeProfiler.setFilter(0);
            closed = true;
            active = null;
        }
        // Samples that other threads were recording when profiling stopped may still be on their
        // way into the collector. Freeing a collector waits for every such sample; freeing a fresh
        // one makes the collector's results final once close() returns. Outside the lock: a
        // sample's filter may run Java code that needs it. Called from inside a sample (a filter's
        // getId() closing its session), the free waits for nothing, since a thread cannot wait
        // for its own sample; the results are final once that sample has ended.
        NativeTotalsCollector.cleanup(NativeTotalsCollector.init());
    }

    /**
     * Called with {@link Agent#LOCK} held just before {@code filter} is freed. Freeing uninstalls
     * it, which would leave its session recording everything; the session records nothing more.
     */
    static void filterClosing(AllocationFilter filter) {
        if (active != null && active.filter == filter) {
            NativeProfiler.disable();
        }
    }

    @Override
    public String toString() {
        return "ProfilingSession[" + collector + (filter == null ? "" : ", filter " + filter)
                + ", started by " + startedBy + (closed ? ", closed" : "") + "]";
    }
}
