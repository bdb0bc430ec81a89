package orvelle.quillhaven;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.ArrayList;
import java.util.List;
import java.util.SplittableRandom;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicLong;
import org.junit.jupiter.api.Test;

/**
 * Everything at once: threads allocate objects of several classes at several stack depths without
 * pause, while control threads, at random, create collectors of every kind and filters of both
 * kinds, install and replace them, enable and disable, export (also while installed and enabled,
 * so that the export's own allocations come back as samples), uninstall and free them — each
 * control thread through the natives, on handles of its own. Then, with the churn over, a totals
 * collector over a window of known work must match the JVM's own count exactly.
 *
 * Runs for quillhaven.churn.millis (3 s by default; a soak: -Dquillhaven.churn.millis=600000).
 */
class ChurnStressTest {
    private static final long DURATION_MS = Long.getLong("quillhaven.churn.millis", 3_000);
    private static final int ALLOCATORS = 8;
    private static final int CONTROLLERS = 3;

    private final AtomicBoolean stop = new AtomicBoolean();
    private final AtomicLong allocations = new AtomicLong();
    private final AtomicLong operations = new AtomicLong();
    private final List<Thread> allocators = new ArrayList<>();

    @Test
    void randomChurnOverEveryCollectorAndFilterThenAnExactWindow() throws Exception {
        for (int t = 0; t < ALLOCATORS; t++) {
            int depth = 1 + t * 7;
            Thread thread = new Thread(() -> allocateAt(depth), "allocator-" + t);
            allocators.add(thread);
            thread.start();
        }
        List<Thread> controllers = new ArrayList<>();
        List<Throwable> failures = new ArrayList<>();
        for (int c = 0; c < CONTROLLERS; c++) {
            long seed = 42 + c;
            Thread controller = new Thread(() -> {
                try {
                    churn(new SplittableRandom(seed));
                } catch (Throwable e) {
                    synchronized (failures) {
                        failures.add(e);
                    }
                }
            }, "controller-" + c);
            controllers.add(controller);
            controller.start();
        }
        Thread.sleep(DURATION_MS);
        stop.set(true);
        for (Thread controller : controllers) {
            controller.join();
        }
        assertTrue(failures.isEmpty(), () -> "a control thread failed: " + failures);
        NativeProfiler.disable();
        NativeProfiler.setCollector(0);
        NativeProfiler.setFilter(0);
        stop.set(false);  // the allocators keep going for the exact window
        exactWindow();
        stopAllocators();
        System.out.printf("churn: %,d control operations, %,d allocations (%.0f operations/s)%n",
                operations.get(), allocations.get(), operations.get() * 1000.0 / DURATION_MS);
        assertTrue(operations.get() > 1_000, "only " + operations.get() + " operations");
    }

    private void churn(SplittableRandom random) {
        List<long[]> collectors = new ArrayList<>();  // {kind, handle}
        List<Long> filters = new ArrayList<>();
        List<Integer> filterKinds = new ArrayList<>();
        while (!stop.get()) {
            int action = random.nextInt(10);
            switch (action) {
                case 0 -> {
                    int kind = random.nextInt(3);
                    collectors.add(new long[] {kind, initCollector(kind)});
                }
                case 1 -> {
                    boolean byClass = random.nextBoolean();
                    filters.add(byClass ? NativeAllocationTypeFilter.init(List.of(byte[].class, String.class))
                            : NativeThreadIdFilter.init(allocators.subList(0, ALLOCATORS / 2)));
                    filterKinds.add(byClass ? 0 : 1);
                }
                case 2, 3 -> {
                    if (!collectors.isEmpty()) {
                        NativeProfiler.setCollector(collectors.get(random.nextInt(collectors.size()))[1]);
                    }
                }
                case 4 -> NativeProfiler.setFilter(filters.isEmpty() || random.nextInt(3) == 0 ? 0
                        : filters.get(random.nextInt(filters.size())));
                case 5 -> NativeProfiler.enable();
                case 6 -> NativeProfiler.disable();
                case 7 -> {
                    if (!collectors.isEmpty()) {
                        long[] chosen = collectors.get(random.nextInt(collectors.size()));
                        export((int) chosen[0], chosen[1]);
                    }
                }
                case 8 -> {
                    if (!collectors.isEmpty()) {
                        long[] freed = collectors.remove(random.nextInt(collectors.size()));
                        cleanupCollector((int) freed[0], freed[1]);
                    }
                }
                default -> {
                    if (!filters.isEmpty()) {
                        int i = random.nextInt(filters.size());
                        long freed = filters.remove(i);
                        if (filterKinds.remove(i) == 0) {
                            NativeAllocationTypeFilter.cleanup(freed);
                        } else {
                            NativeThreadIdFilter.cleanup(freed);
                        }
                    }
                }
            }
            operations.incrementAndGet();
        }
        for (long[] collector : collectors) {
            cleanupCollector((int) collector[0], collector[1]);
        }
        for (int i = 0; i < filters.size(); i++) {
            if (filterKinds.get(i) == 0) {
                NativeAllocationTypeFilter.cleanup(filters.get(i));
            } else {
                NativeThreadIdFilter.cleanup(filters.get(i));
            }
        }
    }

    private static long initCollector(int kind) {
        return switch (kind) {
            case 0 -> NativeTotalsCollector.init();
            case 1 -> NativePerTypeCollector.init();
            default -> NativeCallTreeCollector.init();
        };
    }

    private static void export(int kind, long handle) {
        switch (kind) {
            case 0 -> assertTrue(NativeTotalsCollector.get(handle) >= 0);
            case 1 -> NativePerTypeCollector.get(handle).values().forEach(bytes -> assertTrue(bytes > 0));
            default -> {
                TrieNode root = NativeCallTreeCollector.get(handle);
                assertEquals(0, root.selfBytes());
            }
        }
    }

    private static void cleanupCollector(int kind, long handle) {
        switch (kind) {
            case 0 -> NativeTotalsCollector.cleanup(handle);
            case 1 -> NativePerTypeCollector.cleanup(handle);
            default -> NativeCallTreeCollector.cleanup(handle);
        }
    }

    // Allocators do known work in lock step: each thread allocates WINDOW byte[24] arrays between
    // two barriers that spin on atomics, so the window holds that work and nothing else of theirs.
    private static final int WINDOW = 20_000;
    private final AtomicInteger windowPhase = new AtomicInteger();
    private final AtomicInteger arrived = new AtomicInteger();

    private void exactWindow() {
        long[] ids = allocators.stream().mapToLong(Thread::getId).toArray();
        windowPhase.set(1);  // allocators finish their current loop and wait
        awaitArrivals(ALLOCATORS);
        long[] before = TestSupport.THREADS.getThreadAllocatedBytes(ids);
        try (TotalsCollector totals = new TotalsCollector();
                ThreadFilter onlyAllocators = Filters.ofThreads(allocators)) {
            try (ProfilingSession session = ProfilingSession.start(totals, onlyAllocators)) {
                windowPhase.set(2);
                awaitArrivals(2 * ALLOCATORS);
            }
            long[] after = TestSupport.THREADS.getThreadAllocatedBytes(ids);
            long jvm = 0;
            for (int i = 0; i < ids.length; i++) {
                jvm += after[i] - before[i];
            }
            assertEquals((long) ALLOCATORS * WINDOW * 24, jvm, "the JVM's own count of the window");
            assertEquals(jvm, totals.bytes());
        }
    }

    private void awaitArrivals(int count) {
        while (arrived.get() < count) {
            Thread.onSpinWait();
        }
    }

    private void stopAllocators() throws InterruptedException {
        windowPhase.set(3);
        stop.set(true);
        for (Thread thread : allocators) {
            thread.join();
        }
    }

    private void allocateAt(int depth) {
        if (depth > 0) {
            allocateAt(depth - 1);
            return;
        }
        Object[] ring = new Object[512];
        long n = 0;
        arrived.get();  // resolve the calls of the window before it
        windowPhase.get();
        while (windowPhase.get() == 0) {
            for (int i = 0; i < 1_000; i++, n++) {
                int slot = (int) (n & 511);
                switch ((int) (n % 4)) {
                    case 0 -> ring[slot] = new byte[16];
                    case 1 -> ring[slot] = "s" + (n & 7);
                    case 2 -> ring[slot] = new ArrayList<>(2);
                    default -> ring[slot] = new Object[3];
                }
            }
        }
        Object[] window = new Object[WINDOW];
        arrived.incrementAndGet();
        while (windowPhase.get() == 1) {
            Thread.onSpinWait();
        }
        for (int i = 0; i < WINDOW; i++) {
            window[i] = new byte[8];
        }
        arrived.incrementAndGet();
        while (windowPhase.get() == 2) {
            Thread.onSpinWait();
        }
        allocations.addAndGet(n + WINDOW);
    }
}
