package orvelle.quillhaven;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicLong;
import org.junit.jupiter.api.Test;

/**
 * Threads allocate without pause while another thread creates, installs, enables, reads, disables,
 * uninstalls and closes collectors as fast as it can. A use after free or a lost grace period
 * crashes the JVM (or trips a sanitizer); -Xcheck:jni catches JNI misuse.
 */
class TotalsStressTest {
    private static final long DURATION_MS = Long.getLong("quillhaven.stress.millis", 3_000);
    private static final long MIN_CYCLES = 1_000;

    @Test
    void churnOfCollectorsWhileThreadsAllocate() throws InterruptedException {
        AtomicBoolean stop = new AtomicBoolean();
        AtomicLong allocated = new AtomicLong();
        List<Thread> allocators = new ArrayList<>();
        for (int t = 0; t < 8; t++) {
            Thread thread = new Thread(() -> {
                Object[] ring = new Object[1024];
                long n = 0;
                while (!stop.get()) {
                    ring[(int) (n++ & 1023)] = (n & 1) == 0 ? new byte[16] : new Object[4];
                }
                allocated.addAndGet(n);
            }, "allocator-" + t);
            allocators.add(thread);
            thread.start();
        }

        long cycles = 0;
        long deadline = System.currentTimeMillis() + DURATION_MS;
        // At least the cycles asserted below, however slow the machine (a sanitizer build under
        // load runs a few hundred a second): the test is about churn, not speed.
        while (System.currentTimeMillis() < deadline || cycles <= MIN_CYCLES) {
            TotalsCollector totals = new TotalsCollector();
            ProfilingSession session = ProfilingSession.start(totals);
            long first = totals.bytes();
            long second = totals.bytes();
            assertTrue(second >= first);
            switch ((int) (cycles % 3)) {
                case 0 -> {
                    session.close();
                    totals.close();
                }
                case 1 -> {
                    // Freed while installed and enabled: close uninstalls it first.
                    totals.close();
                    session.close();
                }
                default -> {
                    NativeProfiler.setCollector(0);
                    totals.close();
                    session.close();
                }
            }
            cycles++;
        }
        stop.set(true);
        for (Thread thread : allocators) {
            thread.join();
        }
        assertTrue(cycles > MIN_CYCLES, "only " + cycles + " cycles");
        assertTrue(allocated.get() > 0);
        assertEquals(Agent.JVMTI_ERROR_INVALID_OBJECT, NativeProfiler.enable(), "nothing left installed");
        System.out.println("stress: " + cycles + " cycles, " + allocated.get() + " allocations");
    }
}
