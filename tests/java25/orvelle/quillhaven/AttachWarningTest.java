package orvelle.quillhaven;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.ArrayList;
import java.util.List;
import org.junit.jupiter.api.Test;

/**
 * Quillhaven.attach() on JDK 21 and later: the JVM warns about an agent loaded at run time
 * unless started with -XX:+EnableDynamicAgentLoading; measuring works either way, on platform
 * and virtual threads, also on carriers that ran before the attach.
 */
class AttachWarningTest {
    private static final String WARNING = "WARNING: A JVM TI agent has been loaded dynamically";

    /**
     * Runs virtual threads, so that their carriers run from before the attach; attaches; then
     * measures on this thread and on a new virtual thread, which a carrier from before runs.
     */
    public static void main(String[] args) throws Exception {
        List<Thread> before = new ArrayList<>();
        for (int i = 0; i < 32; i++) {
            before.add(Thread.ofVirtual().start(() -> TestSupport.allocateBytes(500, 100)));
        }
        for (Thread thread : before) {
            thread.join();
        }
        Quillhaven.attach();
        Runnable work = () -> TestSupport.allocateBytes(1_000, 100);
        long platform = AllocationAssertions.measure(work);  // a warm-up run first
        long[] virtual = new long[1];
        Thread.ofVirtual().start(() -> virtual[0] = AllocationAssertions.measure(work)).join();
        System.out.println("measured " + platform + " " + virtual[0]);
    }

    @Test
    void attachWarnsUnlessDynamicAgentLoadingIsEnabled() throws Exception {
        String library = "-Dquillhaven.library=" + System.getProperty("quillhaven.library");
        ChildJvm.Result warned = ChildJvm.run(AttachWarningTest.class, List.of(library));
        assertEquals(0, warned.exitCode(), warned.output());
        assertTrue(warned.output().contains(WARNING), warned.output());
        assertTrue(warned.output().contains("-XX:+EnableDynamicAgentLoading"), warned.output());
        assertTrue(warned.output().contains("measured 120000 120000"), warned.output());

        ChildJvm.Result quiet = ChildJvm.run(AttachWarningTest.class, List.of(library, "-XX:+EnableDynamicAgentLoading"));
        assertEquals(0, quiet.exitCode(), quiet.output());
        assertFalse(quiet.output().contains("WARNING"), quiet.output());
        assertTrue(quiet.output().contains("measured 120000 120000"), quiet.output());
    }
}
