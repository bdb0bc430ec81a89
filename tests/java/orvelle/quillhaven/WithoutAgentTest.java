package orvelle.quillhaven;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import org.junit.jupiter.api.MethodOrderer;
import org.junit.jupiter.api.Order;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.TestMethodOrder;

/** A JVM started without -agentpath. */
@TestMethodOrder(MethodOrderer.OrderAnnotation.class)
class WithoutAgentTest {
    @Test
    @Order(1)
    void theApiSaysHowToLoadTheAgent() {
        IllegalStateException e = assertThrows(IllegalStateException.class, () -> Allocations.bytes(() -> {}));
        assertTrue(e.getMessage().contains("-agentpath:"), e.getMessage());
        assertTrue(e.getCause() instanceof UnsatisfiedLinkError);
    }

    @Test
    @Order(2)
    void theLibraryLoadedWithoutStartingTheAgentTouchesNothing() {
        System.load(System.getProperty("quillhaven.library"));
        assertEquals(Agent.JVMTI_ERROR_NOT_AVAILABLE, NativeProfiler.setSampleRate(0));
        assertEquals(Agent.JVMTI_ERROR_NOT_AVAILABLE, NativeProfiler.enable());
        assertEquals(Agent.JVMTI_ERROR_NOT_AVAILABLE, NativeProfiler.disable());
        assertFalse(NativeProfiler.isEnabled());
        NativeProfiler.setCollector(0);
        IllegalStateException e = assertThrows(IllegalStateException.class, TotalsCollector::new);
        assertTrue(e.getMessage().contains("-agentpath:"), e.getMessage());
    }
}
