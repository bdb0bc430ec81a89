package orvelle.quillhaven;

import java.util.ArrayList;
import java.util.Comparator;
import java.util.List;
import java.util.Locale;
import java.util.Objects;

/**
 * Allocation budgets for tests, usable from any test framework. The work runs on the calling
 * thread and only that thread's allocations count.
 *
 * <pre>{@code
 * AllocationAssertions.assertNoAllocation(() -> ring.offer(value));
 * AllocationAssertions.assertAllocatesAtMost(4_096, () -> codec.encode(message, buffer));
 * }</pre>
 *
 * The work runs once unmeasured first, so that loading classes and resolving call sites, which
 * allocate on a first run only, do not count; the second run is measured, and measuring the same
 * deterministic code again gives the same bytes. (Once the JIT compiles the code it may remove
 * allocations by escape analysis; a measurement can then only fall.) When the budget is exceeded,
 * the work runs twice more to name the culprits: the {@link AssertionError} shows the measured
 * bytes, the budget, the top classes and the top allocating call paths.
 *
 * <p>The assertions work inside a {@link ProfilingSession} too, for instance in a program that the
 * {@link Launcher} profiles: each measurement is exact, and the session around it counts the work
 * (every run of it) but nothing of the measuring.
 */
public final class AllocationAssertions {
    private static final int TOP = 5;

    private AllocationAssertions() {}

    /** Fails unless {@code work} allocates nothing on the calling thread. */
    public static void assertNoAllocation(Runnable work) {
        assertAllocatesAtMost(0, work);
    }

    /** Fails if {@code work} allocates more than {@code budget} bytes on the calling thread. */
    public static void assertAllocatesAtMost(long budget, Runnable work) {
        if (budget < 0) {
            throw new IllegalArgumentException("budget must be 0 or more bytes, not " + budget);
        }
        long measured = measure(work);
        if (measured > budget) {
            throw overBudget(budget, measured, work);
        }
    }

    /**
     * The error that the assertions throw when {@code work} allocated {@code measured} bytes on
     * the calling thread against {@code budget}: it runs {@code work} twice more on this thread,
     * by type and by call path, and names the top classes and call paths. For test frameworks
     * that run and measure the work themselves and report an exceeded budget as the assertions do.
     *
     * <pre>{@code
     * long measured = Allocations.onCurrentThread().bytes(work);
     * if (measured > budget) {
     *     throw AllocationAssertions.overBudget(budget, measured, work);
     * }
     * }</pre>
     */
    public static AssertionError overBudget(long budget, long measured, Runnable work) {
        Objects.requireNonNull(work, "work");
        Allocations.Scope thisThread = Allocations.onCurrentThread();
        return new AssertionError(failure(budget, measured, thisThread.byType(work), thisThread.callTreeWithTypes(work)));
    }

    /** The number of bytes that {@code work} allocates on the calling thread, measured as the assertions do. */
    public static long measure(Runnable work) {
        Objects.requireNonNull(work, "work");
        Allocations.Scope thisThread = Allocations.onCurrentThread();
        work.run();
        return thisThread.bytes(work);
    }

    static String failure(long budget, long measured, TypeAllocations types, CallTree calls) {
        StringBuilder out = new StringBuilder();
        out.append(String.format(Locale.ROOT, "expected at most %,d bytes allocated on %s, but it allocated %,d bytes%n",
                budget, Threads.describe(Thread.currentThread()), measured));
        if (types.total() < measured) {
            // Deterministic code allocates the same again; less means the measured run did
            // something that only a first run does.
            out.append(String.format(Locale.ROOT, "(the runs that name the culprits allocated %,d bytes: the rest was "
                    + "allocated by the measured run only, as a first run loads classes and initialises lazily)%n",
                    types.total()));
        }
        out.append("top classes:\n").append(types.table(TOP).indent(2));
        out.append("top allocating call paths (innermost frame first, up to the first frame outside the JDK):\n");
        for (Path path : topPaths(calls)) {
            out.append(String.format(Locale.ROOT, "  %,d bytes", path.bytes));
            if (path.objects > 0) {
                out.append(String.format(Locale.ROOT, " in %,d %s", path.objects, path.objects == 1 ? "object" : "objects"));
            }
            out.append("  ").append(CallTree.innermostFrames(path.labels, path.types)).append('\n');
        }
        return out.toString();
    }

    private record Path(List<String> labels, List<Boolean> types, long bytes, long objects) {}

    // The call paths with the most bytes of their own. The tree starts at the frame that called
    // the library, so only the frames that run the work are cut here: those of the JUnit
    // extension and the reflection or method handles through which it calls a test method.
    private static List<Path> topPaths(CallTree calls) {
        List<Path> paths = new ArrayList<>();
        calls.forEachPath((path, leaf) -> {
            int from = 0;
            for (int i = 0; i < path.size(); i++) {
                if (isLibraryFrame(path.get(i).frame())) {
                    from = i + 1;
                }
            }
            while (from < path.size() - 1 && isInvocationFrame(path.get(from).frame())) {
                from++;
            }
            List<String> labels = new ArrayList<>(path.size() - from);
            List<Boolean> types = new ArrayList<>(path.size() - from);
            for (CallTree.Node frame : path.subList(from, path.size())) {
                labels.add(frame.label());
                types.add(frame.isType());
            }
            if (!labels.isEmpty()) {
                paths.add(new Path(labels, types, leaf.selfBytes(), leaf.selfObjects()));
            }
        });
        paths.sort(Comparator.comparingLong(Path::bytes).reversed());
        return paths.subList(0, Math.min(TOP, paths.size()));
    }

    private static boolean isLibraryFrame(String frame) {
        for (String prefix : LIBRARY_FRAMES) {
            if (frame.startsWith(prefix)) {
                return true;
            }
        }
        return false;
    }

    private static final String[] LIBRARY_FRAMES = {
        "orvelle.quillhaven.Allocations.", "orvelle.quillhaven.Allocations$", "orvelle.quillhaven.AllocationAssertions.",
        "orvelle.quillhaven.junit.AllocationBudgetExtension.", "orvelle.quillhaven.junit.AllocationBudgetExtension$"
    };

    private static final String[] INVOCATION_FRAMES = {
        "java.lang.invoke.", "jdk.internal.reflect.", "java.lang.reflect.Method."
    };

    private static boolean isInvocationFrame(String frame) {
        for (String prefix : INVOCATION_FRAMES) {
            if (frame.startsWith(prefix)) {
                return true;
            }
        }
        return false;
    }
}
