package orvelle.quillhaven;

import java.lang.management.ManagementFactory;

/** Helpers shared by the real-JVM tests. */
final class TestSupport {
    private TestSupport() {}

    /** Objects that measured code allocates stay here, so the JIT cannot remove the allocation. */
    static volatile Object[] kept = new Object[1 << 16];

    static final com.sun.management.ThreadMXBean THREADS =
            (com.sun.management.ThreadMXBean) ManagementFactory.getThreadMXBean();

    /** Allocates {@code count} byte arrays of {@code length}, keeping each one reachable. */
    static void allocateBytes(int count, int length) {
        Object[] into = kept;
        for (int i = 0; i < count; i++) {
            into[i & (into.length - 1)] = new byte[length];
        }
    }

    /** What the JVM itself counts for {@code work} on the current thread, after warming it up. */
    static long threadAllocatedBytes(Runnable work) {
        work.run();
        THREADS.getCurrentThreadAllocatedBytes();
        long before = THREADS.getCurrentThreadAllocatedBytes();
        work.run();
        return THREADS.getCurrentThreadAllocatedBytes() - before;
    }

    /**
     * A call-tree node for fixtures: its own bytes, then frame keys and child nodes in turn; its
     * total is its own bytes plus its children's totals.
     */
    static TrieNode node(long self, Object... children) {
        java.util.HashMap<String, TrieNode> map = new java.util.HashMap<>();
        long total = self;
        for (int i = 0; i < children.length; i += 2) {
            TrieNode child = (TrieNode) children[i + 1];
            map.put((String) children[i], child);
            total += child.totalBytes();
        }
        return new TrieNode(map, self, total);
    }

    /** Runs {@code work} on a new thread and waits for it. */
    static void onNewThread(Runnable work) throws InterruptedException {
        Throwable[] failure = new Throwable[1];
        Thread thread = new Thread(() -> {
            try {
                work.run();
            } catch (Throwable t) {
                failure[0] = t;
            }
        }, "measured");
        thread.start();
        thread.join();
        if (failure[0] != null) {
            throw new AssertionError("failed on the new thread", failure[0]);
        }
    }
}
