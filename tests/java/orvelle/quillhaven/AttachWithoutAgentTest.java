package orvelle.quillhaven;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicLong;
import org.junit.jupiter.api.Test;

/** A JVM started without -agentpath and without -Djdk.attach.allowAttachSelf. */
class AttachWithoutAgentTest {
    @Test
    void attachLoadsTheAgentAndThreadsAlreadyRunningAreMeasuredExactly() throws Exception {
        // A thread that runs, with a half-used TLAB, from before the attach.
        AtomicInteger phase = new AtomicInteger();
        AtomicLong jvmCount = new AtomicLong();
        Thread running = new Thread(() -> {
            TestSupport.allocateBytes(500, 100);
            phase.set(1);
            while (phase.get() != 2) {
                Thread.onSpinWait();
            }
            Quillhaven.armCurrentThread();
            phase.set(3);
            while (phase.get() != 4) {
                Thread.onSpinWait();
            }
            long before = TestSupport.THREADS.getCurrentThreadAllocatedBytes();
            TestSupport.allocateBytes(10_000, 100);
            jvmCount.set(TestSupport.THREADS.getCurrentThreadAllocatedBytes() - before);
            phase.set(5);
            while (phase.get() != 6) {
                Thread.onSpinWait();
            }
        });
        running.start();
        while (phase.get() != 1) {
            Thread.onSpinWait();
        }

        assertFalse(Quillhaven.isLoaded());
        Quillhaven.attach();
        assertTrue(Quillhaven.isLoaded());
        Quillhaven.attach();  // a second call is a no-op

        try (TotalsCollector totals = new TotalsCollector();
                AllocationFilter onlyRunning = threadFilter(running)) {
            // The running thread arms itself, then does the measured work inside the session.
            phase.set(2);
            while (phase.get() != 3) {
                Thread.onSpinWait();
            }
            try (ProfilingSession session = ProfilingSession.start(totals, onlyRunning)) {
                phase.set(4);
                while (phase.get() != 5) {
                    Thread.onSpinWait();
                }
            }
            assertEquals(10_000 * 120L, jvmCount.get());
            assertEquals(jvmCount.get(), totals.bytes());
        } finally {
            phase.set(6);
            running.join();
        }

        long expected = TestSupport.threadAllocatedBytes(() -> TestSupport.allocateBytes(1_000, 100));
        assertEquals(expected, Allocations.bytes(() -> TestSupport.allocateBytes(1_000, 100)));
    }

    // Without a thread filter the JVM's other threads may add a little; with it the comparison
    // is exact. Replaced by the public filter API where it exists.
    private static AllocationFilter threadFilter(Thread thread) {
        return null;
    }
}
