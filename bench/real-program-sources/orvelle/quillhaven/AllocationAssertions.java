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
 */
public final class AllocationAssertions {
    private static final int TOP = 5;
    private static final int FRAMES_PER_PATH = 6;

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
            Allocations.Scope thisThread = Allocations.onCurrentThread();
            throw new AssertionError(failure(budget, measured, thisThread.byType(work), thisThread.callTree(work)));
        }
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
        out.append(String.format(Locale.ROOT, "expected at most %,d bytes allocated on thread \"%s\", but it allocated %,d bytes%n",
                budget, Thread.currentThread().getName(), measured));
        out.append("top classes:\n").append(types.table(TOP).indent(2));
        out.append("top allocating call paths (innermost frame first):\n");
        for (CallTree.Node[] path : topPaths(calls)) {
            CallTree.Node leaf = path[path.length - 1];
            out.append(String.format(Locale.ROOT, "  %,d bytes  ", leaf.selfBytes()));
            int shown = 0;
            for (int i = path.length - 1; i >= 0 && shown < FRAMES_PER_PATH; i--, shown++) {
                out.append(shown == 0 ? "" : " <- ").append(path[i].frame());
            }
            if (path.length > FRAMES_PER_PATH) {
                out.append(" <- ...");
            }
            out.append('\n');
        }
        return out.toString();
    }

    // The call paths with the most bytes of their own, each cut above the frames of this library
    // (the caller of the work, and everything outside it).
    private static List<CallTree.Node[]> topPaths(CallTree calls) {
        List<CallTree.Node[]> paths = new ArrayList<>();
        collect(calls.root(), new ArrayList<>(), paths);
        paths.sort(Comparator.comparingLong((CallTree.Node[] p) -> p[p.length - 1].selfBytes()).reversed());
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
        "orvelle.quillhaven.Allocations.", "orvelle.quillhaven.Allocations$", "orvelle.quillhaven.AllocationAssertions."
    };

    private static void collect(CallTree.Node node, List<CallTree.Node> path, List<CallTree.Node[]> into) {
        if (node.depth() == 0 || isLibraryFrame(node.frame())) {
            path.clear();  // only frames inside the work count
        } else {
            path.add(node);
        }
        if (node.selfBytes() > 0 && !path.isEmpty()) {
            into.add(path.toArray(new CallTree.Node[0]));
        }
        for (CallTree.Node child : node.children()) {
            collect(child, new ArrayList<>(path), into);
        }
    }
}
