package orvelle.quillhaven.junit;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertInstanceOf;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.platform.engine.TestExecutionResult.Status.FAILED;

import java.util.Map;
import org.junit.jupiter.api.Test;

/** A JVM without the agent: a test with a budget fails before its body runs. */
class AllocationBudgetExtensionWithoutAgentTest {
    @Test
    void aBudgetedTestFailsWithHowToLoadTheAgent() {
        Map<String, FixtureRun.Outcome> outcomes = FixtureRun.of(BudgetFixtures.NeedsTheAgent.class);

        String message = AllocationBudgetExtensionTest.assertStatus(outcomes, "recordsThatItRan()", FAILED);
        assertInstanceOf(IllegalStateException.class, outcomes.get("recordsThatItRan()").thrown());
        assertTrue(message.contains("-agentpath:/path/to/libQuillhaven.so"), message);
        assertEquals(0, BudgetFixtures.runs[2], "the body ran");
    }
}
