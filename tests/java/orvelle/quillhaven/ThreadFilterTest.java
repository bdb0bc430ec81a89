package orvelle.quillhaven;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.ArrayList;
import java.util.HashMap;
import java.util.LinkedHashSet;
import java.util.List;
import java.util.Map;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicLong;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.EnumSource;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * The thread filter in a real JVM. Threads wait, allocation-free, until the session has started,
 * allocate known amounts all at once, and wait again until it has ended, so the JVM's own count
 * of each thread over the same stretch is exactly what the filter must let through.
 */
class ThreadFilterTest {
    private static final int COUNT = 20_000;

    /** Threads parked on atomics (spinning allocates nothing) around one run of their work. */
    static final class Crew implements AutoCloseable {
        final List<Thread> threads = new ArrayList<>();
        private final AtomicInteger ready = new AtomicInteger();
        private final AtomicBoolean go = new AtomicBoolean();
        private final AtomicInteger done = new AtomicInteger();
        private final AtomicBoolean finish = new AtomicBoolean();
        private final List<Throwable> failures = new ArrayList<>();

        /** Creates, but does not start, one thread per work. */
        Crew(Runnable... works) {
            for (Runnable work : works) {
                threads.add(new Thread(() -> {
                    try {
                        // The first call of a method resolves it, which may allocate: make the
                        // calls of the wait once before reporting ready, not inside the stretch.
                        go.get();
                        Thread.onSpinWait();
                        ready.incrementAndGet();
                        while (!go.get()) {
                            Thread.onSpinWait();
                        }
                        work.run();
                    } catch (Throwable t) {
                        synchronized (failures) {
                            failures.add(t);
                        }
                    }
                    done.incrementAndGet();
                    // A thread that ends allocates; it ends only once released.
                    while (!finish.get()) {
                        Thread.onSpinWait();
                    }
                }, "crew-" + threads.size()));
            }
            // The calls that the creating thread makes inside the stretch, resolved now.
            go.set(false);
            done.get();
        }

        void start() {
            threads.forEach(Thread::start);
            while (ready.get() < threads.size()) {
                Thread.onSpinWait();
            }
        }

        /** Runs every thread's work at once and returns when all are done; allocates nothing. */
        void runWork() {
            go.set(true);
            while (done.get() < threads.size()) {
                Thread.onSpinWait();
            }
        }

        long[] allocatedBytes() {
            return TestSupport.THREADS.getThreadAllocatedBytes(threads.stream().mapToLong(Thread::getId).toArray());
        }

        @Override
        public void close() throws InterruptedException {
            finish.set(true);
            go.set(true);
            for (Thread thread : threads) {
                thread.join();
            }
            synchronized (failures) {
                if (!failures.isEmpty()) {
                    throw new AssertionError("a crew thread failed", failures.get(0));
                }
            }
        }
    }

    private static Runnable allocating(int length) {
        return () -> {
            Object[] into = new Object[COUNT];
            for (int i = 0; i < COUNT; i++) {
                into[i] = new byte[length];
            }
            TestSupport.kept[length] = into;
        };
    }

    static Stream<Arguments> choices() {
        List<Arguments> cases = new ArrayList<>();
        for (CollectorKind collector : CollectorKind.values()) {
            for (boolean listedBeforeStart : new boolean[] {true, false}) {
                // crew members listed (by index, duplicates kept), then those whose bytes count
                cases.add(Arguments.of(collector, listedBeforeStart, List.of(0), List.of(0)));
                cases.add(Arguments.of(collector, listedBeforeStart, List.of(1), List.of(1)));
                cases.add(Arguments.of(collector, listedBeforeStart, List.of(1, 0), List.of(0, 1)));
                cases.add(Arguments.of(collector, listedBeforeStart, List.of(2, 0, 2, 0), List.of(0, 2)));
                cases.add(Arguments.of(collector, listedBeforeStart, List.of(), List.of()));
            }
        }
        return cases.stream();
    }

    /**
     * Three threads allocate different amounts at the same time while the main thread, never
     * listed, allocates too: the count is exactly the JVM's count for the listed threads. Under a
     * heavily loaded machine the JVM's own per-thread count was seen, rarely, to differ by a few
     * dozen bytes around a GC in either direction; a wrong verdict of the filter misses by whole
     * threads' work (hundreds of kilobytes) every time, so the first exact match of three runs is
     * enough.
     */
    @ParameterizedTest(name = "{0}, listed before start: {1}, listed {2}")
    @MethodSource("choices")
    void countsEveryByteOfTheListedThreadsAndNoneOfTheOthers(CollectorKind kind, boolean listedBeforeStart,
            List<Integer> listed, List<Integer> counted) throws InterruptedException {
        long[] last = null;
        for (int attempt = 0; attempt < 3; attempt++) {
            last = measureCrew(kind, listedBeforeStart, listed, counted);
            if (last[0] == last[1]) {
                return;
            }
        }
        assertEquals(last[0], last[1]);
    }

    /** {JVM's count of the counted threads, the collector's count}. */
    private static long[] measureCrew(CollectorKind kind, boolean listedBeforeStart, List<Integer> listed,
            List<Integer> counted) throws InterruptedException {
        Runnable mainWork = allocating(50);
        mainWork.run();
        try (Crew crew = new Crew(allocating(16), allocating(100), allocating(8))) {
            List<Thread> chosen = new ArrayList<>();
            listed.forEach(index -> chosen.add(crew.threads.get(index)));
            ThreadFilter filter = null;
            if (listedBeforeStart) {
                filter = Filters.ofThreads(chosen);
            }
            crew.start();
            if (!listedBeforeStart) {
                filter = Filters.ofThreads(chosen);
            }
            try (ThreadFilter closing = filter; Collector collector = kind.create()) {
                long[] before = crew.allocatedBytes();
                try (ProfilingSession session = ProfilingSession.start(collector, filter)) {
                    crew.runWork();
                    mainWork.run();
                }
                long[] after = crew.allocatedBytes();
                long expected = 0;
                for (int index : counted) {
                    expected += after[index] - before[index];
                }
                long[] sizes = {32, 120, 24};
                for (int index = 0; index < sizes.length; index++) {
                    assertTrue(after[index] - before[index] >= COUNT * sizes[index], "thread " + index);
                }
                return new long[] {expected, kind.bytes(collector)};
            }
        }
    }

    /**
     * Over a single-threaded stretch of deterministic code, a filter on the current thread makes
     * the count equal to the JVM's own count for the thread, byte for byte, however busy the
     * rest of the JVM is.
     */
    @ParameterizedTest
    @EnumSource(CollectorKind.class)
    void theCurrentThreadMatchesTheJvmsCountExactly(CollectorKind kind) {
        Runnable work = () -> {
            List<String> strings = new ArrayList<>();
            Map<Integer, String> byNumber = new HashMap<>();
            for (int i = 0; i < 2_000; i++) {
                String item = "item " + i;
                strings.add(item);
                byNumber.put(i, item);
            }
            TestSupport.kept[0] = strings;
            TestSupport.kept[1] = byNumber;
        };
        try (ThreadFilter filter = Filters.currentThread(); Collector collector = kind.create()) {
            // The first pass resolves the work's call sites, which allocates: compare the second.
            for (int pass = 0; pass < 2; pass++) {
                long before;
                long after;
                try (Collector passCollector = kind.create()) {
                    try (ProfilingSession session = ProfilingSession.start(passCollector, filter)) {
                        before = TestSupport.THREADS.getCurrentThreadAllocatedBytes();
                        work.run();
                        after = TestSupport.THREADS.getCurrentThreadAllocatedBytes();
                    }
                    if (pass == 1) {
                        assertTrue(after - before > 100_000, "allocated " + (after - before));
                        assertEquals(after - before, kind.bytes(passCollector));
                    }
                }
            }
        }
    }

    /** Counts the calls of its getId(), which the filter makes for every sample of the thread. */
    static final class CountingThread extends Thread {
        final AtomicLong idCalls = new AtomicLong();
        volatile RuntimeException failure;

        CountingThread(Runnable work) {
            super(work, "counting");
        }

        @Override
        public long getId() {
            RuntimeException thrown = failure;
            if (thrown != null) {
                throw thrown;
            }
            idCalls.incrementAndGet();
            return super.getId();
        }
    }

    @Test
    void theFilterRunsWithoutACollectorAndNothingIsRecorded() throws InterruptedException {
        AtomicBoolean go = new AtomicBoolean();
        AtomicBoolean done = new AtomicBoolean();
        CountingThread thread = new CountingThread(() -> {
            while (!go.get()) {
                Thread.onSpinWait();
            }
            TestSupport.allocateBytes(1_000, 16);
            done.set(true);
        });
        long filter = NativeThreadIdFilter.init(List.of(thread));
        long totals = NativeTotalsCollector.init();
        try {
            go.get();
            done.get();
            thread.start();
            NativeProfiler.setFilter(filter);
            NativeProfiler.setCollector(totals);
            assertEquals(Agent.JVMTI_ERROR_NONE, NativeProfiler.enable());
            NativeProfiler.setCollector(0);
            long callsBefore = thread.idCalls.get();
            go.set(true);
            while (!done.get()) {
                Thread.onSpinWait();
            }
            long calls = thread.idCalls.get() - callsBefore;
            NativeProfiler.disable();
            assertTrue(calls >= 1_000, "the filter was asked " + calls + " times");
            assertEquals(0, NativeTotalsCollector.get(totals));
        } finally {
            NativeProfiler.disable();
            NativeProfiler.setFilter(0);
            NativeTotalsCollector.cleanup(totals);
            NativeThreadIdFilter.cleanup(filter);
            thread.join();
        }
        NativeThreadIdFilter.cleanup(0);
    }

    /**
     * A thread whose id cannot be read has its samples rejected, and the exception that getId()
     * threw inside the filter never reaches the allocating code.
     */
    @Test
    void aSampleWhoseThreadIdCannotBeReadIsRejectedAndTheThreadRunsOn() throws InterruptedException {
        AtomicInteger phase = new AtomicInteger();
        AtomicInteger reached = new AtomicInteger();
        long[] threadBytes = new long[2];
        Throwable[] seen = new Throwable[1];
        CountingThread worker = new CountingThread(() -> {
            try {
                for (int step = 1; step <= 2; step++) {
                    while (phase.get() < step) {
                        Thread.onSpinWait();
                    }
                    long before = TestSupport.THREADS.getCurrentThreadAllocatedBytes();
                    TestSupport.allocateBytes(COUNT, 16);
                    threadBytes[step - 1] = TestSupport.THREADS.getCurrentThreadAllocatedBytes() - before;
                    reached.set(step);
                }
            } catch (Throwable t) {
                seen[0] = t;
                reached.set(2);
            }
        });
        try (ThreadFilter filter = Filters.ofThreads(worker); TotalsCollector totals = new TotalsCollector()) {
            phase.get();
            reached.get();
            worker.start();
            try (ProfilingSession session = ProfilingSession.start(totals, filter)) {
                worker.failure = new IllegalStateException("getId() failed on purpose");
                phase.set(1);
                while (reached.get() < 1) {
                    Thread.onSpinWait();
                }
                long whileFailing = totals.bytes();
                worker.failure = null;
                phase.set(2);
                while (reached.get() < 2) {
                    Thread.onSpinWait();
                }
                assertNull(seen[0], "the allocating code saw an exception");
                assertEquals(0, whileFailing, "counted while getId() failed");
                assertTrue(totals.bytes() - whileFailing >= threadBytes[1], totals.bytes() + " " + threadBytes[1]);
                assertTrue(threadBytes[0] >= COUNT * 32L);
            }
        }
        worker.join();
        assertNull(seen[0]);
    }

    @Test
    void anyIterableOfThreadsWorks() throws InterruptedException {
        try (Crew crew = new Crew(allocating(16), allocating(16))) {
            Thread listed = crew.threads.get(0);
            crew.start();
            long handle = NativeThreadIdFilter.init(new LinkedHashSet<>(List.of(listed, listed)));
            try {
                long[] before = crew.allocatedBytes();
                long counted = AllocationTypeFilterTest.measureNatively(handle, crew::runWork);
                long[] after = crew.allocatedBytes();
                assertEquals(after[0] - before[0], counted);
            } finally {
                NativeThreadIdFilter.cleanup(handle);
            }
        }
    }
}
