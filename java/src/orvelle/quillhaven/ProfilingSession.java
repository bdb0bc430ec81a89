package orvelle.quillhaven;

import java.util.ArrayList;
import java.util.List;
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
 * <h2>Nested and concurrent sessions</h2>
 *
 * Any number of sessions may be active at once: one inside another on the same thread (an
 * {@link AllocationAssertions} check in a program that the {@link Launcher} profiles,
 * {@link Allocations#bytes} inside a session), or on several threads, each measuring itself. They
 * may start and end in any order, not only innermost first. Each session gets exactly what it
 * would get alone: its filter applies to its own collector only, and what the library allocates
 * to start, end and read a session counts in no session (only what the measured code allocates
 * does). A collector records for one active session at a time; a filter may serve several.
 *
 * <p>Starting and closing a session allocate nothing inside the measured stretch. A session's
 * results are final once {@link #close()} has returned: no sample reaches its collector afterwards.
 * A single active session costs per allocation what it always did; while several are active,
 * each allocation is handed to each of them in turn (see the README for the cost per session).
 */
public final class ProfilingSession implements AutoCloseable {
    // The profiler has one collector slot and one filter slot. One session alone is installed
    // there directly. Several sessions, or one while a thread runs the library's own code (which
    // must be hidden from it), share a native fan-out collector installed in the collector slot,
    // with each session's filter in front of its own collector, and no filter in the filter slot.
    //
    // All of this state is guarded by Agent.LOCK, and nothing waits for samples in flight while
    // holding it: Java code that such a sample runs (a filter's Thread.getId()) may need the lock.
    // A fan-out that was replaced goes to `retired` under the lock and is freed (which waits)
    // after the lock is released, by freeRetired().
    private static final List<ProfilingSession> ACTIVE = new ArrayList<>();
    private static final List<Hidden> HIDDEN = new ArrayList<>();
    private static long fanOut;
    private static long filterSlot;
    // The session whose filter went into the filter slot as the first half of the switch from a
    // fan-out back to it alone, installed directly (see prepareDirect()); null otherwise.
    private static ProfilingSession goingDirect;
    private static boolean directSettled;
    // Preallocated, so that retiring allocates nothing while a thread is not yet hidden.
    private static long[] retired = new long[16];
    private static int retiredCount;

    /** A thread inside the library's own code, and how many hide calls it is inside. */
    private static final class Hidden {
        final Thread thread;
        int depth = 1;

        Hidden(Thread thread) {
            this.thread = thread;
        }
    }

    private final Collector collector;
    private final AllocationFilter filter;
    private final String startedBy;
    private long collectorAddress;
    private long filterAddress;
    private boolean recording;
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
     * them when it is null). Other sessions may be active; they are not affected.
     *
     * @throws IllegalStateException if the collector is already in an active session, the
     *     collector or filter is closed, or the agent is not loaded
     */
    public static ProfilingSession start(Collector collector, AllocationFilter filter) {
        Objects.requireNonNull(collector, "collector");
        hideCurrentThread();
        try {
            if (collector instanceof CallTreeCollector calls) {
                // Before profiling starts (walking the stack allocates), with this thread hidden.
                calls.measuredFrom(CallTree.callerFrames());
            }
            ProfilingSession session;
            synchronized (Agent.LOCK) {
                for (ProfilingSession other : ACTIVE) {
                    if (other.collector == collector) {
                        throw new IllegalStateException(collector + " already records for " + other
                                + "; close that session first, or give this one a collector of its own");
                    }
                }
                Agent.armCurrentThread();
                session = new ProfilingSession(collector, filter);
                // Read under the handles' locks: a closed collector or filter throws here. Closing
                // either takes Agent.LOCK and ends this session first, so the addresses stay
                // valid for as long as the session records.
                session.filterAddress = filter == null ? 0 : filter.handle.applyAsLong(address -> address);
                session.collectorAddress = collector.handle.applyAsLong(address -> address);
                session.install();
            }
            freeRetired();
            return session;
        } finally {
            unhideCurrentThread();
        }
    }

    /** Whether any session is recording; call with {@link Agent#LOCK} held. */
    static boolean anyActive() {
        return !ACTIVE.isEmpty();
    }

    /** The collector that this session reports to. */
    public Collector collector() {
        return collector;
    }

    /**
     * Whether this session is still open. A session whose collector or filter was closed stays
     * open, recording nothing, until {@link #close()}.
     */
    public boolean isActive() {
        synchronized (Agent.LOCK) {
            return !closed;
        }
    }

    /**
     * Stops reporting to this session's collector. Other active sessions go on recording. Once it
     * returns, the collector's results are final. Idempotent; any thread may call it, in any order
     * with respect to other sessions.
     */
    @Override
    public void close() {
        hideCurrentThread();
        try {
            synchronized (Agent.LOCK) {
                if (closed) {
                    return;
                }
                if (recording) {
                    uninstall();
                }
                closed = true;
            }
            freeRetired();
            // Samples that other threads were recording when this session stopped may still be on
            // their way into its collector: waited for here, outside the lock. Called from inside
            // a sample (a filter's getId() closing its session), the wait cannot include that
            // sample itself; the results are final once it has ended.
            NativeFanOutCollector.awaitDispatches();
        } finally {
            unhideCurrentThread();
        }
    }

    /**
     * Called with {@link Agent#LOCK} held just before {@code collector} or {@code filter} (one of
     * them null) is freed: every session that uses it stops recording, so that no installed
     * fan-out still lists it when it goes. The calling thread is hidden; it calls
     * {@link #freeRetired()} after releasing the lock and before the free.
     */
    static void closing(Collector collector, AllocationFilter filter) {
        for (ProfilingSession session : new ArrayList<>(ACTIVE)) {
            if ((collector != null && session.collector == collector) || (filter != null && session.filter == filter)) {
                session.uninstall();
            }
        }
    }

    /**
     * Hides the calling thread's allocations from every session until the matching
     * {@link #unhideCurrentThread()}: the library calls it around its own work (building a
     * collector, starting or ending a session) so that a session around it does not count that
     * work. Pairs nest. Allocates nothing before the hiding takes effect.
     */
    static void hideCurrentThread() {
        Agent.ensureLoaded();
        synchronized (Agent.LOCK) {
            Thread me = Thread.currentThread();
            // Indexed loops here and below: an iterator would be an allocation before the hiding.
            for (int i = 0; i < HIDDEN.size(); i++) {
                if (HIDDEN.get(i).thread == me) {
                    HIDDEN.get(i).depth++;
                    return;
                }
            }
            if (fanOut != 0) {
                installFanOut(NativeFanOutCollector.hiding(fanOut, me, 0));
            } else if (ACTIVE.size() == 1) {
                // A session installed directly sees every allocation it accepts; only a fan-out
                // can leave out a hidden thread's.
                installFanOut(buildFanOut(me));
            }
            HIDDEN.add(new Hidden(me));
        }
        freeRetired();
    }

    /**
     * Ends one {@link #hideCurrentThread()} of the calling thread. The waits and frees that the
     * end needs run while the thread is still hidden: once it is visible, only the return to the
     * measured code remains (the JIT may allocate on a thread that runs Java code, for a trap in
     * compiled code, and the sessions would count that too).
     */
    static void unhideCurrentThread() {
        Thread me = Thread.currentThread();
        synchronized (Agent.LOCK) {
            int index = hiddenIndex(me);
            if (index < 0) {
                return;
            }
            if (HIDDEN.get(index).depth > 1) {
                HIDDEN.get(index).depth--;
                return;
            }
        }
        freeRetired();
        prepareDirect(me);
        synchronized (Agent.LOCK) {
            HIDDEN.remove(hiddenIndex(me));
            if (fanOut == 0) {
                return;
            }
            if (ACTIVE.size() == 1 && HIDDEN.isEmpty() && goingDirect == ACTIVE.get(0) && directSettled) {
                // The second half of the switch to a lone session installed directly. The fan-out
                // it replaces is freed by the next change of the sessions, by whichever thread.
                NativeProfiler.setCollector(goingDirect.collectorAddress);
                retire(fanOut);
                fanOut = 0;
                goingDirect = null;
            } else {
                installFanOut(NativeFanOutCollector.unhiding(fanOut, me));
            }
        }
    }

    private static int hiddenIndex(Thread thread) {
        for (int i = 0; i < HIDDEN.size(); i++) {
            if (HIDDEN.get(i).thread == thread) {
                return i;
            }
        }
        return -1;
    }

    // The first half of the switch from a fan-out back to the one remaining session, installed
    // directly as a lone session is, when the calling thread is the last hidden one. The filter
    // goes into the filter slot first, and the collector (in unhideCurrentThread) only after a
    // wait: a sample that read the fan-out's empty filter slot must not reach the collector
    // directly, unfiltered. Meanwhile the session's filter runs twice, which changes nothing.
    // Whatever changes the sessions meanwhile resets goingDirect and takes over.
    private static void prepareDirect(Thread me) {
        ProfilingSession only;
        synchronized (Agent.LOCK) {
            if (fanOut == 0 || ACTIVE.size() != 1 || HIDDEN.size() != 1 || HIDDEN.get(0).thread != me) {
                return;
            }
            only = ACTIVE.get(0);
            if (goingDirect != only) {
                NativeProfiler.setFilter(only.filterAddress);
                filterSlot = only.filterAddress;
                goingDirect = only;
                directSettled = false;
            }
        }
        // Inside a sample this cannot wait: the fan-out stays, which is correct, only slower.
        if (NativeFanOutCollector.awaitDispatches()) {
            synchronized (Agent.LOCK) {
                if (goingDirect == only) {
                    directSettled = true;
                }
            }
        }
    }

    /**
     * While the calling thread is hidden and sessions are active: its allocations go to the
     * native totals collector {@code probe} (0: nowhere again), which must never be freed. For
     * arming a thread among sessions. Call with {@link Agent#LOCK} held.
     */
    static void probeCurrentThread(long probe) {
        if (fanOut != 0) {
            installFanOut(NativeFanOutCollector.hiding(fanOut, Thread.currentThread(), probe));
        }
    }

    /** Frees the fan-outs replaced so far, each once no sample can be inside it. Call without {@link Agent#LOCK}. */
    static void freeRetired() {
        for (;;) {
            long next;
            synchronized (Agent.LOCK) {
                if (retiredCount == 0) {
                    return;
                }
                next = retired[--retiredCount];
            }
            NativeFanOutCollector.cleanup(next);
        }
    }

    // Adds this session to what the profiler dispatches to. The calling thread is hidden.
    private void install() {
        if (ACTIVE.isEmpty()) {
            // Even a lone session starts in a fan-out. Samples of an earlier configuration may
            // still be in flight, having read another filter (or none) from the filter slot: had
            // this collector gone straight into the collector slot, they could land in it
            // unfiltered. A member of a fan-out has its own filter in front of it. Once the
            // calling thread is no longer hidden, unhideCurrentThread() installs the session
            // directly, after a wait; from then on it costs what a lone session always did.
            ACTIVE.add(this);
            installFanOut(buildFanOut(null));
        } else {
            if (fanOut == 0) {
                // Only if the starting thread was not hidden, which the library never does.
                installFanOut(buildFanOut(null));
            }
            installFanOut(NativeFanOutCollector.with(fanOut, collectorAddress, filterAddress));
            ACTIVE.add(this);
        }
        recording = true;
        // Last, so that nothing the session does itself is measured; a no-op for later sessions.
        int result = NativeProfiler.enable();
        if (result != Agent.JVMTI_ERROR_NONE) {
            uninstall();
            throw new IllegalStateException(collector + " could not start recording (error " + result + ")");
        }
    }

    // Removes this session from what the profiler dispatches to. The caller waits for samples in
    // flight, after releasing the lock.
    private void uninstall() {
        if (fanOut == 0) {
            // Installed directly, alone. First, so that nothing after it is measured.
            NativeProfiler.disable();
            NativeProfiler.setCollector(0);
            NativeProfiler.setFilter(0);
            filterSlot = 0;
        } else {
            long next = NativeFanOutCollector.without(fanOut, collectorAddress);
            if (next == 0) {
                NativeProfiler.disable();
                NativeProfiler.setCollector(0);
                clearFilterSlot();
                retire(fanOut);
                fanOut = 0;
                goingDirect = null;
            } else {
                installFanOut(next);
            }
        }
        ACTIVE.remove(this);
        recording = false;
    }

    // Installs `next` in place of the current fan-out (or of a session installed directly) in one
    // store: every sample sees one configuration or the other, whole. The collector first: a
    // sample that read a filter in the filter slot before the switch then passes it once more in
    // the fan-out, and is counted once either way.
    private static void installFanOut(long next) {
        long previous = fanOut;
        NativeProfiler.setCollector(next);
        clearFilterSlot();
        fanOut = next;
        goingDirect = null;
        retire(previous);
    }

    private static void clearFilterSlot() {
        if (filterSlot != 0) {
            NativeProfiler.setFilter(0);
            filterSlot = 0;
        }
    }

    private static void retire(long replaced) {
        if (replaced == 0) {
            return;
        }
        if (retiredCount == retired.length) {
            retired = java.util.Arrays.copyOf(retired, retired.length * 2);
        }
        retired[retiredCount++] = replaced;
    }

    // A new fan-out of every active session, hiding every hidden thread and `also` (null: none).
    // Built one step at a time; each step's predecessor was never installed, so it is discarded
    // at once, without a wait.
    private static long buildFanOut(Thread also) {
        long built = 0;
        try {
            for (int i = 0; i < ACTIVE.size(); i++) {
                ProfilingSession session = ACTIVE.get(i);
                built = step(built, NativeFanOutCollector.with(built, session.collectorAddress, session.filterAddress));
            }
            for (int i = 0; i < HIDDEN.size(); i++) {
                built = step(built, NativeFanOutCollector.hiding(built, HIDDEN.get(i).thread, 0));
            }
            if (also != null) {
                built = step(built, NativeFanOutCollector.hiding(built, also, 0));
            }
            return built;
        } catch (RuntimeException | Error e) {
            NativeFanOutCollector.discard(built);
            throw e;
        }
    }

    private static long step(long previous, long next) {
        NativeFanOutCollector.discard(previous);
        return next;
    }

    @Override
    public String toString() {
        return "ProfilingSession[" + collector + (filter == null ? "" : ", filter " + filter)
                + ", started by " + startedBy + (closed ? ", closed" : "") + "]";
    }
}
