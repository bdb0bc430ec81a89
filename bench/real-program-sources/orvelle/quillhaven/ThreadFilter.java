package orvelle.quillhaven;

import java.util.Collections;
import java.util.List;
import java.util.Set;
import java.util.TreeSet;

/**
 * Accepts only allocations made by the chosen threads, whatever their class or size. Threads are
 * told apart by {@link Thread#getId()}: a thread can be chosen before it is started, and the
 * filter does not keep it alive. Build one with {@link Filters#ofThreads} or
 * {@link Filters#currentThread()}.
 */
public final class ThreadFilter extends AllocationFilter {
    private final Set<Long> threadIds;

    ThreadFilter(List<Thread> threads) {
        super("ThreadFilter", () -> Filters.checkHandle(NativeThreadIdFilter.init(threads), "ThreadFilter"),
                NativeThreadIdFilter::cleanup);
        TreeSet<Long> ids = new TreeSet<>();
        for (Thread thread : threads) {
            ids.add(thread.getId());
        }
        threadIds = Collections.unmodifiableSet(ids);
    }

    /** The ids of the accepted threads, sorted; unmodifiable. */
    public Set<Long> threadIds() {
        return threadIds;
    }

    @Override
    public String toString() {
        return "ThreadFilter" + threadIds + (isClosed() ? "[closed]" : "");
    }
}
