package orvelle.quillhaven;

import static org.junit.jupiter.api.Assertions.assertEquals;

import java.util.ArrayList;
import java.util.List;
import org.junit.jupiter.api.Test;

/**
 * Virtual threads measuring themselves at once, inside a session over all of them. A virtual
 * thread that waits for the library's lock may leave its carrier (JDK 24 and later) while the
 * library hides it from the sessions, and come back on another: the hiding belongs to the virtual
 * thread, so it neither stays with the carrier nor leaves the thread when it moves. Fewer threads
 * than carriers, as they wait for each other by spinning, which a virtual thread does without
 * leaving its carrier (leaving one allocates, which the session over them would count).
 */
class NestedVirtualThreadsTest {
    private static final int THREADS = Math.max(1, Math.min(8, Runtime.getRuntime().availableProcessors() - 1));
    private static final int ROUNDS = 100;

    /** One virtual thread's part: its own sizes, results and flags, allocation-free around the work. */
    static final class Part implements Runnable {
        final int count;
        final int length;
        final long[] results = new long[ROUNDS];
        final Object[] into;
        volatile boolean warm;
        volatile boolean go;
        volatile boolean done;
        volatile boolean leave;
        volatile Throwable failure;

        Part(int index) {
            count = 5 + index % 7;
            length = 8 * (1 + index % 5);
            into = new Object[count];
        }

        void work() {
            for (int i = 0; i < count; i++) {
                into[i] = new byte[length];
            }
        }

        long expected() {
            return (long) count * ((16 + length + 7) / 8 * 8);
        }

        @Override
        public void run() {
            try {
                Runnable work = this::work;
                Allocations.Scope mine = Allocations.onCurrentThread();
                mine.bytes(work);  // warm-up
                warm = true;
                while (!go) {
                    Thread.onSpinWait();
                }
                for (int r = 0; r < ROUNDS; r++) {
                    results[r] = mine.bytes(work);
                }
            } catch (Throwable t) {
                failure = t;
            }
            done = true;
            while (!leave) {
                Thread.onSpinWait();
            }
        }
    }

    @Test
    void virtualThreadsMeasuringThemselvesAtOnceAreEachExactInsideASessionOverThemAll() throws Exception {
        List<Part> parts = new ArrayList<>();
        List<Thread> threads = new ArrayList<>();
        for (int i = 0; i < THREADS; i++) {
            Part part = new Part(i);
            parts.add(part);
            threads.add(Thread.ofVirtual().name("measuring-" + i).unstarted(part));
        }
        try (TotalsCollector overAll = new TotalsCollector(); ThreadFilter them = Filters.ofThreads(threads)) {
            for (Thread t : threads) {
                t.start();
            }
            for (Part p : parts) {
                while (!p.warm && p.failure == null) {
                    Thread.sleep(5);
                }
            }
            ProfilingSession session = ProfilingSession.start(overAll, them);
            for (Part p : parts) {
                p.go = true;
            }
            for (Part p : parts) {
                while (!p.done) {
                    Thread.sleep(5);
                }
            }
            session.close();
            for (Part p : parts) {
                p.leave = true;
            }
            for (Thread t : threads) {
                t.join();
            }
            long all = 0;
            for (int i = 0; i < THREADS; i++) {
                Part p = parts.get(i);
                if (p.failure != null) {
                    throw new AssertionError("thread " + i + " failed", p.failure);
                }
                for (int r = 0; r < ROUNDS; r++) {
                    assertEquals(p.expected(), p.results[r], "thread " + i + " round " + r);
                }
                all += ROUNDS * p.expected();
            }
            assertEquals(all, overAll.bytes(), "the session over the threads counts their work and nothing of their measuring");
        }
    }
}
