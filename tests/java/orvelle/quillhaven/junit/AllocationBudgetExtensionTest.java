package orvelle.quillhaven.junit;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertInstanceOf;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.platform.engine.TestExecutionResult.Status.FAILED;
import static org.junit.platform.engine.TestExecutionResult.Status.SUCCESSFUL;

import java.util.Map;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.extension.ExtensionConfigurationException;
import org.junit.platform.engine.TestExecutionResult;

/** The budget annotations on the fixtures of {@link BudgetFixtures}, run through the JUnit launcher. */
class AllocationBudgetExtensionTest {
    private static final String FIXTURES = BudgetFixtures.class.getName();

    @Test
    void budgetsPassAndFailToTheByteAndTheFailureNamesTheCulprits() {
        Map<String, FixtureRun.Outcome> outcomes = FixtureRun.of(BudgetFixtures.Budgets.class);

        assertStatus(outcomes, "withinBudget()", SUCCESSFUL);
        assertStatus(outcomes, "allocationFree()", SUCCESSFUL);
        String failure = assertStatus(outcomes, "overBudget()", FAILED);
        assertInstanceOf(AssertionError.class, outcomes.get("overBudget()").thrown());
        for (String expected : new String[] {
                "expected at most 10,159 bytes allocated on thread \"main\", but it allocated 10,160 bytes",
                "top classes:", "byte[]",
                "top allocating call paths",
                FIXTURES + ".allocateArrays(int) <- " + FIXTURES + "$Budgets.overBudget()"}) {
            assertTrue(failure.contains(expected), "missing \"" + expected + "\" in\n" + failure);
        }
        // The paths start at the test method: neither the extension nor the method handle shows.
        assertTrue(!failure.contains("java.lang.invoke") && !failure.contains("orvelle.quillhaven.junit.Allocation"), failure);

        assertStatus(outcomes, "1 arrays", SUCCESSFUL);
        assertStatus(outcomes, "10 arrays", SUCCESSFUL);
        String eleven = assertStatus(outcomes, "11 arrays", FAILED);
        assertTrue(eleven.contains("it allocated 11,176 bytes"), eleven);
        for (int i = 1; i <= 20; i++) {
            assertStatus(outcomes, "repetition " + i + " of 20", SUCCESSFUL);
        }
        assertEquals("the body's own failure", assertStatus(outcomes, "failsWithItsOwnError()", FAILED));
    }

    @Test
    void lifecycleMethodsAndTheWarmUpAreNotMeasured() {
        BudgetFixtures.runs[0] = 0;
        BudgetFixtures.runs[1] = 0;
        Map<String, FixtureRun.Outcome> outcomes = FixtureRun.of(BudgetFixtures.Lifecycle.class);

        assertStatus(outcomes, "beforeAndAfterEachAreNotMeasured()", SUCCESSFUL);
        assertStatus(outcomes, "firstRunAllocatesWithWarmUp()", SUCCESSFUL);
        String cold = assertStatus(outcomes, "firstRunAllocatesWithoutWarmUp()", FAILED);
        // The reruns that name the culprits find the field set: the report says so.
        assertTrue(cold.contains("but it allocated 136 bytes")
                && cold.contains("the runs that name the culprits allocated 0 bytes"), cold);
        assertStatus(outcomes, "runsTwiceWithWarmUp()", SUCCESSFUL);
        assertStatus(outcomes, "runsOnceWithoutWarmUp()", SUCCESSFUL);
        assertEquals(2, BudgetFixtures.runs[0], "runs with a warm-up");
        assertEquals(1, BudgetFixtures.runs[1], "runs without a warm-up");
    }

    @Test
    void aClassBudgetAppliesToMethodsWithoutTheirOwnAndToNestedClasses() {
        Map<String, FixtureRun.Outcome> outcomes = FixtureRun.of(BudgetFixtures.ClassBudget.class);

        String failure = assertStatus(outcomes, "classBudgetApplies()", FAILED);
        assertTrue(failure.contains("expected at most 0 bytes") && failure.contains("1,016 bytes"), failure);
        assertStatus(outcomes, "ownBudgetWins()", SUCCESSFUL);
        assertStatus(outcomes, "noBudgetNeeded()", SUCCESSFUL);
        String nested = assertStatus(outcomes, "enclosingClassBudgetApplies()", FAILED);
        assertTrue(nested.contains("it allocated 2,032 bytes"), nested);
    }

    @Test
    void contradictoryOrNegativeBudgetsAreConfigurationErrors() {
        Map<String, FixtureRun.Outcome> outcomes = FixtureRun.of(BudgetFixtures.Misconfigured.class);

        assertTrue(assertStatus(outcomes, "twoBudgets()", FAILED).contains("keep one of them"));
        assertInstanceOf(ExtensionConfigurationException.class, outcomes.get("twoBudgets()").thrown());
        assertTrue(assertStatus(outcomes, "negativeBudget()", FAILED).contains("must be 0 bytes or more"));
    }

    /** Checks the outcome of {@code test} and returns its message. */
    static String assertStatus(Map<String, FixtureRun.Outcome> outcomes, String test, TestExecutionResult.Status status) {
        FixtureRun.Outcome outcome = outcomes.get(test);
        assertTrue(outcome != null, "no test " + test + " in " + outcomes.keySet());
        assertEquals(status, outcome.status(), () -> test + ": " + outcome.thrown());
        return outcome.message();
    }
}
