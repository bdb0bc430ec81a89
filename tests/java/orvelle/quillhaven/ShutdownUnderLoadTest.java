package orvelle.quillhaven;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;

import java.util.List;
import org.junit.jupiter.api.Test;

/**
 * The JVM exits (System.exit from one thread, VMDeath and unload in the agent) while other threads
 * allocate with profiling enabled: no crash, no hang, no JNI warning, the exit code intact.
 */
class ShutdownUnderLoadTest {
    static final int EXIT_CODE = 37;
    private static final int RUNS_PER_KIND = Integer.getInteger("quillhaven.shutdown.runs", 4);

    @Test
    void exitWhileThreadsAllocateWithEachCollectorInstalled() throws Exception {
        for (CollectorKind kind : CollectorKind.values()) {
            for (int run = 0; run < RUNS_PER_KIND; run++) {
                ChildJvm.Result result = ChildJvm.run(ExitingChild.class, List.of(ChildJvm.agentOption()),
                        kind.name(), Integer.toString(run));
                String context = kind + " run " + run + ":\n" + result.output();
                assertEquals(EXIT_CODE, result.exitCode(), context);
                assertFalse(result.output().contains("WARNING"), context);
                assertFalse(result.output().contains("hs_err"), context);
            }
        }
    }

    /** Allocates on 8 threads (half of them daemons) with a session active, then exits. */
    static final class ExitingChild {
        public static void main(String[] args) throws InterruptedException {
            Collector collector = CollectorKind.valueOf(args[0]).create();
            ProfilingSession.start(collector);
            for (int t = 0; t < 8; t++) {
                int depth = t % 4 * 10;
                Thread thread = new Thread(() -> allocateForever(depth), "allocator-" + t);
                thread.setDaemon(t % 2 == 0);
                thread.start();
            }
            // Vary the moment of exit a little from run to run.
            Thread.sleep(50 + 20L * Integer.parseInt(args[1]));
            System.exit(EXIT_CODE);
        }

        private static void allocateForever(int depth) {
            if (depth > 0) {
                allocateForever(depth - 1);
                return;
            }
            Object[] ring = new Object[256];
            for (long n = 0; ; n++) {
                ring[(int) (n & 255)] = (n & 1) == 0 ? new byte[24] : new String[2];
            }
        }
    }
}
