package orvelle.quillhaven;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.InputStream;
import java.lang.reflect.Method;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import org.junit.jupiter.api.Test;

/**
 * Java code that runs inside an allocation sample (a thread filter calls Thread.getId(), which a
 * subclass may override) uses the API: closes the filter that is calling it, frees other objects,
 * waits for other threads, or never returns. Each scenario runs in a JVM of its own, so that a
 * deadlock shows as a child that hits the time limit and a use after free as a crash (or, in the
 * sanitizer builds, as the sanitizer's report in the child's output).
 */
class LifetimeTest {
    @Test
    void aFilterClosedFromInsideItsOwnCheckIsFreedOnlyAfterTheCheck() throws Exception {
        String output = runChild(SameThreadClose.class, 0);
        assertTrue(output.contains("filter closed inside its check: true"), output);
    }

    @Test
    void aCloseOnAnotherThreadWaitsForASampleThatFreedSomethingFromInside() throws Exception {
        String output = runChild(CrossThreadFree.class, 0);
        assertTrue(output.contains("close returned after the sample left the filter"), output);
    }

    @Test
    void twoThreadsFreeingWhileEachWaitsForTheOtherDoNotDeadlock() throws Exception {
        String output = runChild(MutualFree.class, 0);
        assertTrue(output.contains("both frees returned"), output);
    }

    @Test
    void theJvmExitsWhileASampleIsStuckForeverInJavaCode() throws Exception {
        String output = runChild(ExitWhileStuck.class, ExitWhileStuck.EXIT_CODE);
        assertTrue(output.contains("exiting"), output);
    }

    @Test
    void aClassFilterRunsNoClassLoaderInsideASample() throws Exception {
        String output = runChild(LockedLoader.class, 0);
        assertTrue(output.contains("freed while holding the loader's lock"), output);
    }

    @Test
    void everyExportOfHandleZeroThrowsIllegalArgumentException() {
        Agent.ensureLoaded();
        List<Runnable> exports = List.of(
                () -> NativeTotalsCollector.get(0),
                () -> NativePerTypeCollector.get(0),
                () -> NativeCallTreeCollector.get(0));
        for (Runnable export : exports) {
            IllegalArgumentException e = assertThrows(IllegalArgumentException.class, export::run);
            assertTrue(e.getMessage().contains("handle 0"), e.getMessage());
        }
    }

    /** Runs {@code main} in a child JVM with the agent; checks its exit code and a clean output. */
    private static String runChild(Class<?> main, int expectedExitCode) throws Exception {
        ChildJvm.Result result = ChildJvm.run(main, List.of(ChildJvm.agentOption()));
        String output = result.output();
        assertEquals(expectedExitCode, result.exitCode(), output);
        for (String fault : List.of("WARNING", "ERROR: AddressSanitizer", "ThreadSanitizer", "runtime error:", "hs_err")) {
            assertFalse(output.contains(fault), output);
        }
        return output;
    }

    /** A thread whose getId() runs {@code inside} once, when called on itself inside a sample. */
    static final class HookedThread extends Thread {
        private final Runnable inside;
        private volatile boolean armed = true;

        HookedThread(Runnable work, Runnable inside) {
            super(work, "hooked");
            this.inside = inside;
        }

        @SuppressWarnings("deprecation")
        @Override
        public long getId() {
            // The filter's construction reads the id too, on the constructing thread.
            if (armed && Thread.currentThread() == this) {
                armed = false;
                inside.run();
            }
            return super.getId();
        }
    }

    static void allocate() {
        for (int i = 0; i < 10_000; i++) {
            TestSupport.kept[i & 1023] = new byte[64];
        }
    }

    static void await(CountDownLatch latch) {
        try {
            latch.await();
        } catch (InterruptedException e) {
            throw new AssertionError(e);
        }
    }

    static void sleep(long millis) {
        try {
            Thread.sleep(millis);
        } catch (InterruptedException e) {
            throw new AssertionError(e);
        }
    }

    /** The hooked thread's getId() closes the very filter that is calling it. */
    static final class SameThreadClose {
        static volatile ThreadFilter filter;

        public static void main(String[] args) throws Exception {
            HookedThread thread = new HookedThread(LifetimeTest::allocate, () -> filter.close());
            filter = Filters.ofThreads(thread);
            try (TotalsCollector totals = new TotalsCollector();
                    ProfilingSession session = ProfilingSession.start(totals, filter)) {
                thread.start();
                thread.join();
            }
            System.out.println("filter closed inside its check: " + filter.isClosed());
        }
    }

    /**
     * Inside its sample, thread A frees an unrelated collector and then stays in the filter for a
     * while; meanwhile main closes that filter. Main's close must wait for A to leave.
     */
    static final class CrossThreadFree {
        static final CountDownLatch freedInside = new CountDownLatch(1);
        static volatile long leftFilterAt;

        public static void main(String[] args) throws Exception {
            HookedThread thread = new HookedThread(LifetimeTest::allocate, () -> {
                new TotalsCollector().close();
                freedInside.countDown();
                sleep(300);
                leftFilterAt = System.nanoTime();
            });
            try (TotalsCollector totals = new TotalsCollector();
                    ThreadFilter filter = Filters.ofThreads(thread);
                    ProfilingSession session = ProfilingSession.start(totals, filter)) {
                thread.start();
                await(freedInside);
                filter.close();
                long closedAt = System.nanoTime();
                long left = leftFilterAt;
                System.out.println(left != 0 && closedAt >= left
                        ? "close returned after the sample left the filter"
                        : "close returned while the sample was still in the filter");
                thread.join();
            }
        }
    }

    /**
     * Inside its sample, thread A waits until main is inside a collector's close (which waits for
     * A's sample), then frees a collector itself.
     */
    static final class MutualFree {
        static final CountDownLatch inside = new CountDownLatch(1);
        static volatile boolean mainClosing;

        public static void main(String[] args) throws Exception {
            TotalsCollector other = new TotalsCollector();
            HookedThread thread = new HookedThread(LifetimeTest::allocate, () -> {
                inside.countDown();
                while (!mainClosing) {
                    Thread.onSpinWait();
                }
                sleep(100);
                new TotalsCollector().close();
            });
            try (TotalsCollector totals = new TotalsCollector();
                    ThreadFilter filter = Filters.ofThreads(thread);
                    ProfilingSession session = ProfilingSession.start(totals, filter)) {
                thread.start();
                await(inside);
                mainClosing = true;
                other.close();
                thread.join();
            }
            System.out.println("both frees returned");
        }
    }

    /** A sample never leaves its filter's Java code; main exits meanwhile. */
    static final class ExitWhileStuck {
        static final int EXIT_CODE = 41;

        public static void main(String[] args) throws Exception {
            CountDownLatch inside = new CountDownLatch(1);
            HookedThread thread = new HookedThread(LifetimeTest::allocate, () -> {
                inside.countDown();
                await(new CountDownLatch(1));
            });
            TotalsCollector totals = new TotalsCollector();
            ProfilingSession.start(totals, Filters.ofThreads(thread));
            thread.start();
            await(inside);
            System.out.println("exiting");
            System.out.flush();
            System.exit(EXIT_CODE);
        }
    }

    /** Allocates until told to stop; defined by a LockingLoader, it touches nothing but itself. */
    public static final class LoaderAllocator {
        public static volatile boolean stop;
        public static volatile Object sink;

        public static void run() {
            while (!stop) {
                sink = new byte[64];
            }
        }
    }

    /**
     * Not parallel capable, so the JVM takes the loader's own lock around every load it asks of
     * it. Defines LoaderAllocator itself, delegates everything else.
     */
    static final class LockingLoader extends ClassLoader {
        LockingLoader() {
            super(LockingLoader.class.getClassLoader());
        }

        @Override
        protected Class<?> loadClass(String name, boolean resolve) throws ClassNotFoundException {
            synchronized (getClassLoadingLock(name)) {
                if (!name.equals(LoaderAllocator.class.getName())) {
                    return super.loadClass(name, resolve);
                }
                Class<?> loaded = findLoadedClass(name);
                if (loaded != null) {
                    return loaded;
                }
                try (InputStream in = LockingLoader.class.getResourceAsStream("LifetimeTest$LoaderAllocator.class")) {
                    byte[] bytes = in.readAllBytes();
                    return defineClass(name, bytes, 0, bytes.length);
                } catch (java.io.IOException e) {
                    throw new ClassNotFoundException(name, e);
                }
            }
        }
    }

    /**
     * A class filter's check runs while code of a class from a locked, non-parallel loader
     * allocates; main holds that loader's lock and frees a collector, which waits for the
     * allocating thread's samples. A class lookup inside the sample would block on the loader.
     */
    static final class LockedLoader {
        public static void main(String[] args) throws Exception {
            LockingLoader loader = new LockingLoader();
            Class<?> allocator = loader.loadClass(LoaderAllocator.class.getName());
            Method run = allocator.getMethod("run");
            Thread thread = new Thread(() -> {
                try {
                    run.invoke(null);
                } catch (ReflectiveOperationException e) {
                    throw new AssertionError(e);
                }
            }, "loader-allocator");
            try (TotalsCollector totals = new TotalsCollector();
                    ClassFilter filter = Filters.ofClasses(byte[].class);
                    ProfilingSession session = ProfilingSession.start(totals, filter)) {
                synchronized (loader) {
                    thread.start();
                    sleep(300);
                    new TotalsCollector().close();
                }
                allocator.getField("stop").setBoolean(null, true);
                thread.join();
                if (totals.bytes() <= 0) {
                    throw new AssertionError("the loader's class allocated nothing that was counted");
                }
            }
            System.out.println("freed while holding the loader's lock");
        }
    }
}
