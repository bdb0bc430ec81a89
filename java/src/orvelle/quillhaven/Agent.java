package orvelle.quillhaven;

/** Checks that the native agent is running and prepares the JVM for exact measurements. */
final class Agent {
    static final int JVMTI_ERROR_NONE = 0;
    static final int JVMTI_ERROR_INVALID_OBJECT = 20;
    static final int JVMTI_ERROR_NOT_AVAILABLE = 98;

    /** Guards the profiler's global state: sessions, installation, the first-use preparation. */
    static final Object LOCK = new Object();

    private static boolean ready;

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
            // The JVM samples a thread's allocations only from its next TLAB on: the thread that
            // was running when the agent started (main, or every thread at an attach) would
            // miss up to one TLAB. A collection retires every TLAB, so all threads are exact.
            System.gc();
            ready = true;
        }
    }

    static IllegalStateException notLoaded(Throwable cause) {
        IllegalStateException e = new IllegalStateException(
                "Quillhaven's native agent is not running in this JVM: start java with "
                        + "-agentpath:/path/to/libQuillhaven.so");
        if (cause != null) {
            e.initCause(cause);
        }
        return e;
    }
}
