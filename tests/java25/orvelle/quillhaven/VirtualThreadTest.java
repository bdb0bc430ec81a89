package orvelle.quillhaven;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.Callable;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicReference;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;

/**
 * Measurements on virtual threads (JDK 21 and later). The JVM reports a virtual thread's
 * allocations with the virtual thread as the allocating thread, whichever carrier runs it, so
 * a thread filter and the call tree see the virtual thread, not its carrier.
 */
class VirtualThreadTest {
    /**
     * The first virtual threads of a JVM start its scheduler and load and initialise classes,
     * partly on the virtual threads themselves (a few hundred kilobytes): done once here, with
     * the shapes the tests use (parking on a latch, yielding, ending).
     */
    @BeforeAll
    static void warmUpVirtualThreads() throws Exception {
        for (int round = 0; round < 2; round++) {
            CountDownLatch go = new CountDownLatch(1);
            List<Thread> threads = new ArrayList<>();
            for (int i = 0; i < 4; i++) {
                threads.add(Thread.ofVirtual().start(() -> awaitThen(go, () -> allocateYielding(200))));
            }
            go.countDown();
            for (Thread thread : threads) {
                thread.join();
            }
        }
    }

    /** Runs {@code work} on a new virtual thread named {@code name} ("" for none) and returns its result. */
    static <T> T onVirtualThread(String name, Callable<T> work) throws Exception {
        AtomicReference<T> result = new AtomicReference<>();
        AtomicReference<Throwable> failure = new AtomicReference<>();
        Thread thread = Thread.ofVirtual().name(name).start(() -> {
            try {
                result.set(work.call());
            } catch (Throwable t) {
                failure.set(t);
            }
        });
        thread.join();
        if (failure.get() != null) {
            throw new AssertionError("failed on the virtual thread", failure.get());
        }
        return result.get();
    }

    /** Allocates {@code count} byte[100] in steps, yielding between them so that the thread may change carriers. */
    static void allocateYielding(int count) {
        for (int i = 0; i < count; i += 100) {
            TestSupport.allocateBytes(100, 100);
            Thread.yield();
        }
    }

    @Test
    void aSessionOnAVirtualThreadCountsItsAllocationsExactly() throws Exception {
        long[] bytes = onVirtualThread("", () -> {
            allocateYielding(1_000);  // warm
            long scoped = Allocations.onCurrentThread().bytes(() -> allocateYielding(10_000));
            long session;
            try (TotalsCollector totals = new TotalsCollector(); ThreadFilter me = Filters.currentThread()) {
                try (ProfilingSession started = ProfilingSession.start(totals, me)) {
                    allocateYielding(10_000);
                }
                session = totals.bytes();
            }
            return new long[] {scoped, session};
        });
        assertEquals(10_000 * 120L, bytes[0], "Allocations.onCurrentThread()");
        assertEquals(10_000 * 120L, bytes[1], "a session with Filters.currentThread()");
    }

    @Test
    void theCurrentThreadFilterOfAVirtualThreadExcludesOtherVirtualThreadsOnTheSameCarriers() throws Exception {
        // Other virtual threads allocate all along, on the same carriers, while the measured one
        // yields between its steps.
        CountDownLatch stop = new CountDownLatch(1);
        List<Thread> noise = new ArrayList<>();
        for (int i = 0; i < 8; i++) {
            noise.add(Thread.ofVirtual().start(() -> {
                while (stop.getCount() > 0) {
                    TestSupport.allocateBytes(100, 64);
                    Thread.yield();
                }
            }));
        }
        try {
            TypeAllocations measured = onVirtualThread("measured", () -> {
                allocateYielding(1_000);
                return Allocations.onCurrentThread().byType(() -> allocateYielding(20_000));
            });
            assertEquals(20_000 * 120L, measured.total(), measured.table(10));
        } finally {
            stop.countDown();
            for (Thread thread : noise) {
                thread.join();
            }
        }
    }

    /**
     * The JVM was seen, rarely under load, to allocate a few hundred bytes of its own on a listed
     * virtual thread (around its end); a wrong verdict of the filter misses by whole threads' work
     * every time, so the first exact match of three runs is enough.
     */
    @Test
    void aThreadFilterListingVirtualThreadsCountsExactlyTheirs() throws Exception {
        long expected = 3_000 * 120L + 2_000 * 216L;
        long measured = 0;
        for (int attempt = 0; attempt < 3 && measured != expected; attempt++) {
            measured = listedVirtualThreadsBytes();
        }
        assertEquals(expected, measured);
    }

    /** The bytes a thread filter over two of three virtual threads counts. */
    private static long listedVirtualThreadsBytes() throws Exception {
        // The threads spin, once running, until released: a thread woken from a latch wakes the
        // next waiter, and handing that one to the scheduler allocates on the waking thread.
        AtomicBoolean go = new AtomicBoolean();
        AtomicInteger ready = new AtomicInteger();
        Thread listedA = Thread.ofVirtual().unstarted(() -> spinThen(ready, go, () -> TestSupport.allocateBytes(3_000, 100)));
        Thread listedB = Thread.ofVirtual().unstarted(() -> spinThen(ready, go, () -> TestSupport.allocateBytes(2_000, 200)));
        Thread other = Thread.ofVirtual().unstarted(() -> spinThen(ready, go, () -> TestSupport.allocateBytes(5_000, 100)));
        try (TotalsCollector totals = new TotalsCollector(); ThreadFilter listed = Filters.ofThreads(listedA, listedB)) {
            assertEquals(2, listed.threadIds().size());
            List.of(listedA, listedB, other).forEach(Thread::start);
            while (ready.get() < 3) {
                Thread.onSpinWait();
            }
            try (ProfilingSession session = ProfilingSession.start(totals, listed)) {
                go.set(true);
                for (Thread thread : List.of(listedA, listedB, other)) {
                    thread.join();
                }
            }
            return totals.bytes();
        }
    }

    private static void spinThen(AtomicInteger ready, AtomicBoolean go, Runnable work) {
        // A first call resolves the method, which may allocate: each once before ready.
        go.get();
        Thread.onSpinWait();
        ready.incrementAndGet();
        while (!go.get()) {
            Thread.onSpinWait();
        }
        work.run();
    }

    private static void awaitThen(CountDownLatch latch, Runnable work) {
        try {
            latch.await();
        } catch (InterruptedException e) {
            throw new AssertionError(e);
        }
        work.run();
    }

    @Test
    void manyShortVirtualThreadsAreExactInTotal() throws Exception {
        int threads = 10_000;
        List<Thread> all = new ArrayList<>();
        for (int i = 0; i < threads; i++) {
            all.add(Thread.ofVirtual().unstarted(() -> TestSupport.allocateBytes(10, 100)));
        }
        try (TotalsCollector totals = new TotalsCollector(); ThreadFilter listed = Filters.ofThreads(all)) {
            try (ProfilingSession session = ProfilingSession.start(totals, listed)) {
                for (Thread thread : all) {
                    thread.start();
                }
                for (Thread thread : all) {
                    thread.join();
                }
            }
            assertEquals(threads * 10 * 120L, totals.bytes());
        }
    }

    @Test
    void theCallTreeOfAVirtualThreadShowsItsOwnFramesNotItsCarriers() throws Exception {
        CallTree calls = onVirtualThread("", () -> {
            allocateYielding(1_000);
            return Allocations.onCurrentThread().callTree(() -> allocateYielding(1_000));
        });
        String stacks = calls.collapsed();
        assertTrue(stacks.contains("orvelle.quillhaven.VirtualThreadTest.allocateYielding(int);orvelle.quillhaven.TestSupport.allocateBytes(int,int)"),
                stacks);
        // The tree starts at the frame that called into the measured work.
        for (String line : stacks.split("\n")) {
            assertTrue(line.startsWith("orvelle.quillhaven.VirtualThreadTest.lambda$theCallTreeOfAVirtualThreadShowsItsOwnFramesNotItsCarriers$"),
                    line);
        }
        assertEquals(1_000 * 120L, calls.totalBytes());
        // The raw tree keeps the virtual thread's own outer frames, and never a carrier's.
        String raw = onVirtualThread("", () -> {
            allocateYielding(1_000);
            try (CallTreeCollector collector = new CallTreeCollector(); ThreadFilter me = Filters.currentThread()) {
                try (ProfilingSession session = ProfilingSession.start(collector, me)) {
                    allocateYielding(1_000);
                }
                StringBuilder keys = new StringBuilder();
                appendKeys(collector.root(), keys);
                return keys.toString();
            }
        });
        assertTrue(raw.contains("Ljava/lang/VirtualThread;::run("), raw);
        assertFalse(raw.contains("ForkJoin"), "a carrier's frames:\n" + raw);
    }

    private static void appendKeys(TrieNode node, StringBuilder into) {
        node.children().forEach((key, child) -> {
            into.append(key).append('\n');
            appendKeys(child, into);
        });
    }

    @Test
    void messagesNameVirtualThreadsByNameOrId() throws Exception {
        String unnamed = onVirtualThread("", () -> {
            try (TotalsCollector totals = new TotalsCollector(); ProfilingSession session = ProfilingSession.start(totals)) {
                return session + "\n" + Thread.currentThread().threadId();
            }
        });
        String id = unnamed.substring(unnamed.indexOf('\n') + 1);
        assertTrue(unnamed.contains("started by virtual thread #" + id), unnamed);

        String failure = onVirtualThread("parser-7", () -> assertThrows(AssertionError.class,
                () -> AllocationAssertions.assertNoAllocation(() -> TestSupport.allocateBytes(1, 100))).getMessage());
        assertTrue(failure.contains("allocated on virtual thread \"parser-7\", but it allocated 120 bytes"), failure);
    }
}
