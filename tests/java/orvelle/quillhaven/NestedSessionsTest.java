package orvelle.quillhaven;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.function.ToLongFunction;
import org.junit.jupiter.api.Test;

/**
 * Sessions inside sessions and on several threads at once: each gets exactly what it would get
 * alone, and the library's own work to measure counts in none of them.
 */
class NestedSessionsTest {
    private static final int COUNT = 100;
    private static final int LENGTH = 100;
    /** COUNT byte[LENGTH]: 120 bytes each. */
    private static final long KNOWN = COUNT * 120L;

    private static final Runnable KNOWN_WORK = () -> TestSupport.allocateBytes(COUNT, LENGTH);

    /** The bytes of `work` on this thread, by a session of its own around it, after a warm-up. */
    private static long outerBytes(Runnable work) {
        work.run();
        try (TotalsCollector outer = new TotalsCollector(); ThreadFilter mine = Filters.currentThread()) {
            try (ProfilingSession session = ProfilingSession.start(outer, mine)) {
                work.run();
            }
            return outer.bytes();
        }
    }

    @Test
    void aMeasurementInsideASessionAndTheSessionAreBothExact() {
        Map<String, ToLongFunction<Runnable>> inners = Map.of(
                "bytes", work -> Allocations.onCurrentThread().bytes(work),
                "all threads", Allocations::bytes,
                "by type", work -> Allocations.onCurrentThread().byType(work).total(),
                "call tree", work -> Allocations.onCurrentThread().callTree(work).totalBytes(),
                "assertion", AllocationAssertions::measure);
        for (Map.Entry<String, ToLongFunction<Runnable>> inner : inners.entrySet()) {
            long[] measured = new long[1];
            long outer = outerBytes(() -> measured[0] = inner.getValue().applyAsLong(KNOWN_WORK));
            // AllocationAssertions.measure runs the work twice (a warm-up first), both inside the outer.
            long runs = inner.getKey().equals("assertion") ? 2 : 1;
            assertEquals(KNOWN, measured[0], inner.getKey() + ": inner");
            assertEquals(runs * KNOWN, outer, inner.getKey() + ": outer counts the work, nothing of the measuring");
        }
    }

    @Test
    void threeLevelsDeepWithASessionOfAllThreadsOutside() {
        try (TotalsCollector everything = new TotalsCollector()) {
            long[] middle = new long[1];
            long[] inner = new long[1];
            Runnable nested = () -> middle[0] = Allocations.onCurrentThread().bytes(() -> {
                inner[0] = Allocations.onCurrentThread().bytes(KNOWN_WORK);
                KNOWN_WORK.run();
            });
            nested.run();
            try (ProfilingSession session = ProfilingSession.start(everything)) {
                nested.run();
            }
            assertEquals(KNOWN, inner[0]);
            assertEquals(2 * KNOWN, middle[0]);
            // Other threads of the JVM may allocate meanwhile; this one adds exactly its work.
            assertTrue(everything.bytes() >= 2 * KNOWN, "counted " + everything.bytes());
        }
    }

    @Test
    void sessionsEndInAnyOrderAndEachKeepsItsOwnStretch() {
        ThreadFilter mine = Filters.currentThread();
        TotalsCollector a = new TotalsCollector();
        TotalsCollector b = new TotalsCollector();
        TotalsCollector c = new TotalsCollector();
        TestSupport.allocateBytes(COUNT, LENGTH);
        ProfilingSession first = ProfilingSession.start(a, mine);
        TestSupport.allocateBytes(COUNT, LENGTH);
        ProfilingSession second = ProfilingSession.start(b, mine);
        TestSupport.allocateBytes(COUNT, LENGTH);
        ProfilingSession third = ProfilingSession.start(c, mine);
        TestSupport.allocateBytes(COUNT, LENGTH);
        second.close();  // the middle one first
        long bAtClose = b.bytes();
        TestSupport.allocateBytes(COUNT, LENGTH);
        first.close();
        TestSupport.allocateBytes(COUNT, LENGTH);
        third.close();
        TestSupport.allocateBytes(COUNT, LENGTH);

        assertEquals(4 * KNOWN, a.bytes());
        assertEquals(2 * KNOWN, b.bytes());
        assertEquals(bAtClose, b.bytes(), "final once close() returned");
        assertEquals(3 * KNOWN, c.bytes());
        synchronized (Agent.LOCK) {
            assertFalse(ProfilingSession.anyActive());
        }
        // Back to a lone session, installed as before.
        assertEquals(KNOWN, Allocations.onCurrentThread().bytes(KNOWN_WORK));
        a.close();
        b.close();
        c.close();
        mine.close();
    }

    /** Allocates `count` byte[length] per round into its own array: nothing else, no boxing. */
    static final class SelfMeasuring extends Thread {
        final int count;
        final int length;
        final long[] results;
        final Object[] into;
        volatile boolean warm;
        volatile boolean go;
        volatile boolean done;
        volatile boolean leave;
        Throwable failure;

        SelfMeasuring(int index, int rounds) {
            super("self-measuring-" + index);
            count = 10 + index;
            length = 8 * (index + 1);
            results = new long[rounds];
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
                for (int r = 0; r < results.length; r++) {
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
    void threadsMeasuringThemselvesAtOnceAreEachExactAndASessionOverThemCountsOnlyTheirWork() throws Exception {
        int rounds = 200;
        List<SelfMeasuring> threads = new ArrayList<>();
        for (int i = 0; i < 4; i++) {
            threads.add(new SelfMeasuring(i, rounds));
        }
        try (TotalsCollector overAll = new TotalsCollector(); ThreadFilter workers = Filters.ofThreads(threads)) {
            for (SelfMeasuring t : threads) {
                t.start();
            }
            // The warm-ups (and each thread's first arming) happen before the outer session starts.
            for (SelfMeasuring t : threads) {
                while (!t.warm && t.isAlive()) {
                    Thread.sleep(5);
                }
            }
            ProfilingSession session = ProfilingSession.start(overAll, workers);
            for (SelfMeasuring t : threads) {
                t.go = true;
            }
            for (SelfMeasuring t : threads) {
                while (!t.done) {
                    Thread.sleep(5);
                }
            }
            session.close();
            for (SelfMeasuring t : threads) {
                t.leave = true;
                t.join();
            }
            long all = 0;
            for (SelfMeasuring t : threads) {
                if (t.failure != null) {
                    throw new AssertionError(t.getName() + " failed", t.failure);
                }
                for (int r = 0; r < rounds; r++) {
                    assertEquals(t.expected(), t.results[r], t.getName() + " round " + r);
                }
                all += rounds * t.expected();
            }
            assertEquals(all, overAll.bytes(), "the session over the threads counts their work and nothing of their measuring");
        }
    }

    @Test
    void closingACollectorOrFilterInUseStopsOnlyItsOwnSessions() {
        try (TotalsCollector outer = new TotalsCollector(); ThreadFilter mine = Filters.currentThread();
                ThreadFilter shared = Filters.currentThread(); TotalsCollector inner = new TotalsCollector();
                TotalsCollector x = new TotalsCollector(); TotalsCollector y = new TotalsCollector()) {
            TestSupport.allocateBytes(COUNT, LENGTH);
            ProfilingSession innerSession;
            ProfilingSession sx;
            ProfilingSession sy;
            try (ProfilingSession session = ProfilingSession.start(outer, mine)) {
                innerSession = ProfilingSession.start(inner, mine);
                TestSupport.allocateBytes(COUNT, LENGTH);
                inner.close();  // freed while its session is open, inside a fan-out
                TestSupport.allocateBytes(COUNT, LENGTH);
                innerSession.close();

                sx = ProfilingSession.start(x, shared);
                sy = ProfilingSession.start(y, shared);
                TestSupport.allocateBytes(COUNT, LENGTH);
                shared.close();  // stops both sessions that use it, not the outer one
                TestSupport.allocateBytes(COUNT, LENGTH);
                sx.close();
                sy.close();
            }
            assertEquals(KNOWN, x.bytes());
            assertEquals(KNOWN, y.bytes());
            assertThrows(IllegalStateException.class, inner::bytes);
            assertFalse(innerSession.isActive());
            // Every allocation of the stretch, and nothing of the library's starts and closes.
            assertEquals(4 * KNOWN, outer.bytes());
        }
    }

    /**
     * Inside a sample, in a member filter of the fan-out, Java code (a Thread subclass's getId())
     * measures, starts and ends sessions, out of order, while the main thread does the same.
     * In a JVM of its own: a deadlock shows as the child's time limit, a use after free as a crash
     * or a sanitizer report.
     */
    @Test
    void sessionsStartedAndEndedFromInsideASampleNeitherDeadlockNorCrash() throws Exception {
        ChildJvm.Result result = ChildJvm.run(SessionsInsideASample.class, List.of(ChildJvm.agentOption()));
        assertEquals(0, result.exitCode(), result.output());
        assertTrue(result.output().contains("inside the sample: measured 0, sessions changed"), result.output());
        for (String fault : List.of("WARNING", "ERROR: AddressSanitizer", "ThreadSanitizer", "runtime error:", "hs_err")) {
            assertFalse(result.output().contains(fault), result.output());
        }
    }

    static final class SessionsInsideASample {
        static volatile ProfilingSession middle;
        static volatile String report = "never ran";

        public static void main(String[] args) throws Exception {
            Thread hooked = new Thread(() -> {
                for (int i = 0; i < 20_000; i++) {
                    TestSupport.kept[i & 1023] = new byte[64];
                }
            }, "hooked") {
                private volatile boolean armed = true;

                @SuppressWarnings("deprecation")
                @Override
                public long getId() {
                    if (armed && Thread.currentThread() == this) {
                        armed = false;
                        // Allocations inside a sample are not reported, so this measures 0.
                        long inside = Allocations.onCurrentThread().bytes(() -> TestSupport.allocateBytes(10, 10));
                        middle.close();  // a session that is not the innermost
                        try (TotalsCollector late = new TotalsCollector();
                                ProfilingSession again = ProfilingSession.start(late)) {
                            TestSupport.allocateBytes(10, 10);
                        }
                        report = "inside the sample: measured " + inside + ", sessions changed";
                    }
                    return super.getId();
                }
            };
            try (TotalsCollector outer = new TotalsCollector(); ThreadFilter only = Filters.ofThreads(hooked);
                    TotalsCollector second = new TotalsCollector(); TotalsCollector third = new TotalsCollector()) {
                try (ProfilingSession session = ProfilingSession.start(outer, only)) {
                    middle = ProfilingSession.start(second);
                    hooked.start();
                    for (int i = 0; i < 200; i++) {
                        try (ProfilingSession churn = ProfilingSession.start(third)) {
                            Allocations.onCurrentThread().bytes(() -> TestSupport.allocateBytes(10, 10));
                        }
                    }
                    hooked.join();
                    middle.close();
                }
            }
            System.out.println(report);
        }
    }
}
