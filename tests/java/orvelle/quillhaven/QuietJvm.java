package orvelle.quillhaven;

/**
 * Exact counts of common classes (byte[], String, Object) are only exact while no other thread of
 * the JVM allocates them. The first collector or filter starts the JVM-wide pieces behind the API
 * (a Cleaner thread, whose start-up allocates strings and arrays); this starts them and waits
 * until every other thread is parked.
 */
final class QuietJvm {
    private QuietJvm() {}

    static void settle() throws InterruptedException {
        try (TotalsCollector totals = new TotalsCollector(); ClassFilter filter = Filters.ofClasses()) {
            // Only starts what a first use starts.
        }
        long deadline = System.nanoTime() + 5_000_000_000L;
        while (System.nanoTime() < deadline && !othersParked()) {
            Thread.sleep(10);
        }
    }

    /**
     * Whether every other thread waits. The JVM's own threads wait in native code or in the VM
     * (Reference Handler, Signal Dispatcher, Notification Thread) and so show as RUNNABLE.
     */
    private static boolean othersParked() {
        for (var entry : Thread.getAllStackTraces().entrySet()) {
            Thread thread = entry.getKey();
            StackTraceElement[] stack = entry.getValue();
            if (thread == Thread.currentThread() || thread.getState() != Thread.State.RUNNABLE) {
                continue;
            }
            if (stack.length > 0 && !stack[0].isNativeMethod()) {
                return false;
            }
        }
        return true;
    }
}
