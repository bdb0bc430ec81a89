package orvelle.quillhaven;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicInteger;
import org.junit.jupiter.api.Test;

class TotalsCollectorTest {
    private static final int COUNT = 10_000;

    @Test
    void countsKnownAllocationsExactlyOnTheMainThread() {
        long expected = TestSupport.threadAllocatedBytes(() -> TestSupport.allocateBytes(COUNT, 100));
        assertEquals(COUNT * 120L, expected, "byte[100] is 120 bytes with compressed oops");
        assertEquals(expected, Allocations.bytes(() -> TestSupport.allocateBytes(COUNT, 100)));
    }

    @Test
    void countsKnownAllocationsExactlyOnANewThread() throws InterruptedException {
        try (TotalsCollector totals = new TotalsCollector()) {
            long[] expected = new long[1];
            try (ProfilingSession session = ProfilingSession.start(totals)) {
                TestSupport.onNewThread(() -> {
                    long before = TestSupport.THREADS.getCurrentThreadAllocatedBytes();
                    TestSupport.allocateBytes(COUNT, 16);
                    expected[0] = TestSupport.THREADS.getCurrentThreadAllocatedBytes() - before;
                });
            }
            assertEquals(COUNT * 32L, expected[0]);
            // The thread's own start-up and the JVM's bookkeeping of it allocate too: at least
            // the measured region, and every byte of it.
            assertTrue(totals.bytes() >= expected[0], totals.bytes() + " < " + expected[0]);
        }
    }

    @Test
    void matchesTheJvmsOwnCountForTheSameRegion() {
        Runnable work = () -> {
            List<String> strings = new ArrayList<>();
            for (int i = 0; i < 1_000; i++) {
                strings.add("item " + i);
            }
            TestSupport.kept[0] = strings;
        };
        // The first pass through this code resolves its call sites, which allocates too: compare
        // the second pass.
        long[] ours = new long[2];
        long[] jvms = new long[2];
        for (int pass = 0; pass < 2; pass++) {
            try (TotalsCollector totals = new TotalsCollector()) {
                long before;
                long after;
                try (ProfilingSession session = ProfilingSession.start(totals)) {
                    before = TestSupport.THREADS.getCurrentThreadAllocatedBytes();
                    work.run();
                    after = TestSupport.THREADS.getCurrentThreadAllocatedBytes();
                }
                ours[pass] = totals.bytes();
                jvms[pass] = after - before;
            }
        }
        assertEquals(jvms[1], ours[1]);
    }

    @Test
    void aCollectorNeverInstalledStaysAtZero() {
        try (TotalsCollector idle = new TotalsCollector(); TotalsCollector active = new TotalsCollector()) {
            try (ProfilingSession session = ProfilingSession.start(active)) {
                TestSupport.allocateBytes(COUNT, 100);
            }
            assertEquals(0, idle.bytes());
            assertTrue(active.bytes() >= COUNT * 120L);
        }
    }

    @Test
    void nothingIsCountedAfterTheSessionEndsAndReadingChangesNothing() {
        try (TotalsCollector totals = new TotalsCollector()) {
            try (ProfilingSession session = ProfilingSession.start(totals)) {
                TestSupport.allocateBytes(100, 100);
                long first = totals.bytes();
                long second = totals.bytes();
                assertEquals(first, second, "get while enabled allocated");
            }
            long ended = totals.bytes();
            TestSupport.allocateBytes(COUNT, 100);
            assertEquals(ended, totals.bytes());
            assertEquals(100 * 120L, ended);
        }
    }

    @Test
    void manyThreadsAddUpWithoutLosingAnUpdate() throws InterruptedException {
        int threads = 8;
        int perThread = 50_000;
        // The threads start and wait before the session, and hand-shake through spinning on
        // atomics, which allocates nothing: the session sees exactly the measured loops.
        AtomicInteger ready = new AtomicInteger();
        AtomicBoolean go = new AtomicBoolean();
        AtomicInteger done = new AtomicInteger();
        Object[][] keep = new Object[threads][perThread];
        List<Thread> workers = new ArrayList<>();
        for (int t = 0; t < threads; t++) {
            Object[] into = keep[t];
            Thread worker = new Thread(() -> {
                ready.incrementAndGet();
                while (!go.get()) {
                    Thread.onSpinWait();
                }
                for (int i = 0; i < perThread; i++) {
                    into[i] = new byte[8];
                }
                done.incrementAndGet();
                // A thread that ends allocates; end only after the session.
                while (go.get()) {
                    Thread.onSpinWait();
                }
            });
            workers.add(worker);
            worker.start();
        }
        while (ready.get() < threads) {
            Thread.onSpinWait();
        }
        go.set(false);  // resolves the call, which allocates the first time
        long[] ids = workers.stream().mapToLong(Thread::getId).toArray();
        long[] before = TestSupport.THREADS.getThreadAllocatedBytes(ids);
        try (TotalsCollector totals = new TotalsCollector()) {
            long mainBefore;
            long mainAfter;
            try (ProfilingSession session = ProfilingSession.start(totals)) {
                mainBefore = TestSupport.THREADS.getCurrentThreadAllocatedBytes();
                go.set(true);
                while (done.get() < threads) {
                    Thread.onSpinWait();
                }
                mainAfter = TestSupport.THREADS.getCurrentThreadAllocatedBytes();
            }
            long[] after = TestSupport.THREADS.getThreadAllocatedBytes(ids);
            go.set(false);
            long jvms = 0;
            for (int t = 0; t < threads; t++) {
                jvms += after[t] - before[t];
            }
            assertTrue(jvms >= (long) threads * perThread * 24, "workers allocated " + jvms);
            // Every worker byte, plus what the waiting main thread allocated by the JVM's own
            // count; the JVM's bookkeeping around the spin adds a few hundred bytes more.
            long accounted = jvms + (mainAfter - mainBefore);
            long extra = totals.bytes() - accounted;
            assertTrue(extra >= 0 && extra < 1024, "counted " + totals.bytes() + ", accounted " + accounted);
        }
        for (Thread worker : workers) {
            worker.join();
        }
    }

    @Test
    void aClosedCollectorRefusesUseAndCloseIsIdempotent() {
        TotalsCollector totals = new TotalsCollector();
        totals.close();
        totals.close();
        assertTrue(totals.isClosed());
        IllegalStateException e = assertThrows(IllegalStateException.class, totals::bytes);
        assertTrue(e.getMessage().contains("closed"), e.getMessage());
        assertThrows(IllegalStateException.class, () -> ProfilingSession.start(totals));
    }

    @Test
    void closingAnInstalledCollectorStopsItsSession() {
        TotalsCollector totals = new TotalsCollector();
        try (ProfilingSession session = ProfilingSession.start(totals)) {
            totals.close();
            TestSupport.allocateBytes(100, 100);
        }
        assertThrows(IllegalStateException.class, totals::bytes);
    }

    @Test
    void aCollectorRecordsForOneActiveSessionAtATime() {
        try (TotalsCollector totals = new TotalsCollector(); ProfilingSession session = ProfilingSession.start(totals)) {
            IllegalStateException e = assertThrows(IllegalStateException.class, () -> ProfilingSession.start(totals));
            assertTrue(e.getMessage().contains("already records for ProfilingSession[TotalsCollector"), e.getMessage());
            assertTrue(session.isActive());
        }
    }
}
