package orvelle.quillhaven;

/** Checks that the native agent is running and prepares the JVM for exact measurements. */
final class Agent {
    static final int JVMTI_ERROR_NONE = 0;
    static final int JVMTI_ERROR_INVALID_OBJECT = 20;
    static final int JVMTI_ERROR_NOT_AVAILABLE = 98;

    /** Guards the profiler's global state: sessions, installation, the first-use preparation. */
    static final Object LOCK = new Object();

    private static boolean ready;

    private static final ThreadLocal<Boolean> ARMED = new ThreadLocal<>();
    private static final int ARMING_PROBES = 256;
    /** The array contents of one probe, less than the probe allocates with any object layout. */
    private static final long PROBE_PAYLOAD = 64 * 4096;

    /** Whether the agent came with the JVM's own options (-agentpath, -agentlib), not by an attach. */
    private static boolean loadedAtStart;
    private static volatile Object armingSink;
    private static long armingProbe;

    private Agent() {}

    /**
     * Throws {@link IllegalStateException} unless the agent started in this JVM. The first
     * successful call also prepares the JVM so that measurements are exact from then on.
     */
    static void ensureLoaded() {
        synchronized (LOCK) {
            if (ready) {
                return;
            }
            int result;
            try {
                // Changes nothing; answers NOT_AVAILABLE when the library is loaded but no agent started.
                result = NativeProfiler.setSampleRate(0);
            } catch (UnsatisfiedLinkError e) {
                throw notLoaded(e);
            }
            if (result != JVMTI_ERROR_NONE) {
                throw notLoaded(null);
            }
            // Linking a native method allocates; link the one that ends every measured region
            // now, so that its first call inside a region adds nothing.
            NativeProfiler.disable();
            // Start what every first use starts (the cleaner's thread allocates as it starts),
            // so that it does not land in the first measurement.
            NativeHandle.startCleaner();
            // The JVM samples a thread's allocations only from its next TLAB on: the thread that
            // was running when the agent started (main, or every thread at an attach) would
            // miss up to one TLAB. A collection retires every TLAB, so all threads are exact.
            System.gc();
            loadedAtStart = loadedAtStart();
            ready = true;
        }
    }

    /**
     * Makes the calling thread's allocations exact from now on. A thread that ran before the
     * agent started carries the JVM's next sample point from the default sampling interval (about
     * half a megabyte ahead, at random), and a TLAB that the JVM does not check: until it
     * passes that point the JVM reports none of its allocations. Small probes, counted both by
     * the JVM and by a private collector, walk it past that point, usually within a few
     * hundred kilobytes; once per thread. Call with {@link #LOCK} held and no session active.
     */
    static void armCurrentThread() {
        if (ARMED.get() != null) {
            return;
        }
        // A virtual thread is sampled through its carrier. With the agent loaded at start-up,
        // carriers are exact from their first allocation; only an attach leaves carriers that
        // ran before it, and then the probes below arm the carrier this thread runs on (it stays
        // there unless it blocks).
        if (loadedAtStart && Threads.isVirtual(Thread.currentThread())) {
            ARMED.set(Boolean.TRUE);
            return;
        }
        com.sun.management.ThreadMXBean threads =
                (com.sun.management.ThreadMXBean) java.lang.management.ManagementFactory.getThreadMXBean();
        // Never freed: a free waits for samples in flight, which this thread must not do while
        // it holds the lock that Java code inside such a sample may need.
        if (armingProbe == 0) {
            armingProbe = NativeTotalsCollector.init();
        }
        long probe = armingProbe;
        try {
            NativeProfiler.setCollector(probe);
            // Two exact probes in a row: another thread's allocation can make one probe look exact.
            for (int i = 0, exact = 0; i < ARMING_PROBES && exact < 2; i++) {
                long before = threads.getCurrentThreadAllocatedBytes();
                long counted = NativeTotalsCollector.get(probe);
                NativeProfiler.enable();
                Object[] chunk = new Object[64];
                for (int j = 0; j < chunk.length; j++) {
                    chunk[j] = new byte[4096];
                }
                armingSink = chunk;
                NativeProfiler.disable();
                // Where the JVM does not count per thread (a virtual thread answers -1), the
                // probe's payload is a lower bound: a thread not yet past its sample point
                // reports nothing at all, one that passes it inside the probe is armed.
                long jvm = before < 0 ? PROBE_PAYLOAD : threads.getCurrentThreadAllocatedBytes() - before;
                exact = NativeTotalsCollector.get(probe) - counted >= jvm ? exact + 1 : 0;
            }
        } finally {
            NativeProfiler.setCollector(0);
            armingSink = null;
        }
        ARMED.set(Boolean.TRUE);
    }

    /** Whether the JVM's options name the agent; when unsure, no (an attach needs more care). */
    private static boolean loadedAtStart() {
        try {
            for (String option : java.lang.management.ManagementFactory.getRuntimeMXBean().getInputArguments()) {
                if ((option.startsWith("-agentpath:") || option.startsWith("-agentlib:")) && option.contains("Quillhaven")) {
                    return true;
                }
            }
        } catch (RuntimeException e) {
            // no management support: treat it as an attach
        }
        return false;
    }

    /** Whether the agent started in this JVM; changes nothing. */
    static boolean isRunning() {
        try {
            return NativeProfiler.setSampleRate(0) == JVMTI_ERROR_NONE;
        } catch (UnsatisfiedLinkError e) {
            return false;
        }
    }

    static IllegalStateException notLoaded(Throwable cause) {
        IllegalStateException e = new IllegalStateException(
                "Quillhaven's native agent is not running in this JVM: start java with "
                        + "-agentpath:/path/to/libQuillhaven.so, or call Quillhaven.attach() first");
        if (cause != null) {
            e.initCause(cause);
        }
        return e;
    }
}
