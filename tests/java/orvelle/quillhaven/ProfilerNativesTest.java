package orvelle.quillhaven;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Test;

/** The control natives as the agent answers them in a real JVM. */
class ProfilerNativesTest {
    @AfterEach
    void reset() {
        NativeProfiler.disable();
        NativeProfiler.setCollector(0);
        NativeProfiler.setFilter(0);
    }

    @Test
    void enableIsRefusedWithoutACollectorAndDisableAlwaysSucceeds() {
        assertEquals(Agent.JVMTI_ERROR_INVALID_OBJECT, NativeProfiler.enable());
        assertFalse(NativeProfiler.isEnabled());
        assertEquals(Agent.JVMTI_ERROR_NONE, NativeProfiler.disable());
        for (int rate : new int[] {0, -1, Integer.MAX_VALUE}) {
            assertEquals(Agent.JVMTI_ERROR_NONE, NativeProfiler.setSampleRate(rate));
        }
    }

    @Test
    void uninstallingWhileEnabledRecordsNothingAndKeepsTheFlag() {
        long handle = NativeTotalsCollector.init();
        try {
            NativeProfiler.setCollector(handle);
            assertEquals(Agent.JVMTI_ERROR_NONE, NativeProfiler.enable());
            assertEquals(Agent.JVMTI_ERROR_NONE, NativeProfiler.enable());
            NativeProfiler.setCollector(0);
            long before = NativeTotalsCollector.get(handle);
            TestSupport.allocateBytes(1_000, 100);
            assertEquals(before, NativeTotalsCollector.get(handle));
            assertTrue(NativeProfiler.isEnabled());
            assertEquals(Agent.JVMTI_ERROR_INVALID_OBJECT, NativeProfiler.enable());
            assertTrue(NativeProfiler.isEnabled());
        } finally {
            NativeTotalsCollector.cleanup(handle);
        }
        NativeTotalsCollector.cleanup(0);
    }
}
