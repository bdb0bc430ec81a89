package orvelle.quillhaven;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicReference;
import org.junit.jupiter.api.Test;

/**
 * Per-type collectors created, installed, read, uninstalled and freed over and over while eight
 * threads allocate without pause and another thread reads whichever collector is current. A read
 * or a sample that touched a freed collector, a lost lock or a missed exception check would crash
 * the JVM, hang, or print a JNI warning (which fails the test).
 */
class PerTypeStressTest {
    private static final long DURATION_NANOS = 3_000_000_000L;
    private static final String MARKER = "Lorvelle/quillhaven/PerTypeStressTest$Marker;";
    // The reader gets each collector from another thread through Java's own synchronization,
    // which ThreadSanitizer cannot see (libjvm is not instrumented): it would report every
    // hand-over as a race. The reader runs in every other build.
    private static final boolean UNDER_TSAN = String.valueOf(System.getenv("LD_PRELOAD")).contains("libtsan");

    static final class Marker {
        long value;
    }

    /** Allocates a mix of types, so that maps keep gaining entries. */
    private static void allocateWithoutPause(AtomicBoolean stop, int seed) {
        Object[] keep = new Object[256];
        int i = seed;
        while (!stop.get()) {
            switch (i % 6) {
                case 0 -> keep[i & 255] = new byte[16];
                case 1 -> keep[i & 255] = new int[i % 40];
                case 2 -> keep[i & 255] = "n" + i;
                case 3 -> keep[i & 255] = new ArrayList<>(i % 8);
                case 4 -> keep[i & 255] = java.lang.reflect.Array.newInstance(Object.class, 1, 1 + i % 3);
                default -> keep[i & 255] = new Object();
            }
            i++;
        }
    }

    @Test
    void collectorChurnUnderConstantAllocationAndConcurrentReads() throws InterruptedException {
        AtomicBoolean stop = new AtomicBoolean();
        AtomicReference<Throwable> failure = new AtomicReference<>();
        AtomicReference<PerTypeCollector> current = new AtomicReference<>();
        List<Thread> threads = new ArrayList<>();
        for (int t = 0; t < 8; t++) {
            int seed = t;
            threads.add(new Thread(() -> allocateWithoutPause(stop, seed), "allocator-" + t));
        }
        Thread reader = new Thread(() -> {
            while (!stop.get()) {
                PerTypeCollector read = current.get();
                if (read == null) {
                    Thread.onSpinWait();
                    continue;
                }
                try {
                    read.bySignature();
                    read.byType();
                } catch (IllegalStateException e) {
                    if (!read.isClosed()) {
                        failure.compareAndSet(null, e);
                    }
                } catch (Throwable e) {
                    failure.compareAndSet(null, e);
                }
            }
        }, "reader");
        if (!UNDER_TSAN) {
            threads.add(reader);
        }
        threads.forEach(Thread::start);

        long markerSize = TestSupport.threadAllocatedBytes(() -> TestSupport.kept[1] = new Marker());
        int rounds = 0;
        try {
            long end = System.nanoTime() + DURATION_NANOS;
            while (System.nanoTime() < end) {
                switch (rounds++ % 4) {
                    case 0 -> throughTheNatives(false);
                    case 1 -> throughTheNatives(true);
                    case 2 -> throughTheApi(current, markerSize, false);
                    default -> throughTheApi(current, markerSize, true);
                }
            }
        } finally {
            stop.set(true);
            for (Thread thread : threads) {
                thread.join();
            }
        }
        assertNull(failure.get(), () -> "the reader failed: " + failure.get());
        assertTrue(rounds >= 8, "only " + rounds + " rounds");
    }

    /** Every step by hand; {@code freeWhileEnabled} frees it while it is installed and enabled. */
    private static void throughTheNatives(boolean freeWhileEnabled) {
        long handle = NativePerTypeCollector.init();
        try {
            NativeProfiler.setCollector(handle);
            assertEquals(Agent.JVMTI_ERROR_NONE, NativeProfiler.enable());
            HashMap<String, Long> whileEnabled = NativePerTypeCollector.get(handle);
            assertNotNull(whileEnabled);
            if (freeWhileEnabled) {
                return;
            }
            NativeProfiler.disable();
            HashMap<String, Long> disabled = NativePerTypeCollector.get(handle);
            assertTrue(disabled.size() >= whileEnabled.size(), "lost entries");
            NativeProfiler.setCollector(0);
        } finally {
            NativePerTypeCollector.cleanup(handle);
            NativeProfiler.disable();
            NativeProfiler.setCollector(0);
        }
    }

    /**
     * A session that the reader thread reads from while it runs; {@code closeWhileActive} frees
     * the collector before its session ends. Markers, which only this thread allocates, must all
     * be counted.
     */
    private static void throughTheApi(AtomicReference<PerTypeCollector> current, long markerSize,
            boolean closeWhileActive) {
        PerTypeCollector perType = new PerTypeCollector();
        current.set(perType);
        try (ProfilingSession session = ProfilingSession.start(perType)) {
            for (int i = 0; i < 1_000; i++) {
                TestSupport.kept[i] = new Marker();
            }
            perType.bySignature();
            if (closeWhileActive) {
                perType.close();
                return;
            }
        } finally {
            if (closeWhileActive) {
                current.set(null);
            }
        }
        assertEquals(1_000 * markerSize, perType.bySignature().get(MARKER));
        current.set(null);
        perType.close();
    }
}
