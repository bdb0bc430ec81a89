package orvelle.quillhaven.junit;

import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Nested;
import org.junit.jupiter.api.RepeatedTest;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;

/**
 * Test classes with allocation budgets, run through the JUnit Platform launcher by the extension's
 * tests (their outcomes are what those tests check); nothing runs them on their own.
 */
final class BudgetFixtures {
    /** What {@code new byte[1000]} allocates. */
    static final int ARRAY_BYTES = 1_016;

    /** Keeps what the bodies allocate reachable, so that the JIT cannot remove the allocations. */
    static volatile Object[] kept = new Object[1024];

    /** How often some bodies ran, by slot; an int store allocates nothing. */
    static final int[] runs = new int[4];

    private BudgetFixtures() {}

    static void allocateArrays(int count) {
        Object[] into = kept;
        for (int i = 0; i < count; i++) {
            into[i & (into.length - 1)] = new byte[1000];
        }
    }

    static class Budgets {
        @Test
        @MaxAllocation(bytes = 10 * ARRAY_BYTES)
        void withinBudget() {
            allocateArrays(10);
        }

        @Test
        @MaxAllocation(bytes = 10 * ARRAY_BYTES - 1)
        void overBudget() {
            allocateArrays(10);
        }

        @Test
        @NoAllocation
        void allocationFree() {
            kept[0] = kept;
        }

        @ParameterizedTest(name = "{0} arrays")
        @ValueSource(ints = {1, 10, 11})
        @MaxAllocation(bytes = 10 * ARRAY_BYTES)
        void parameterised(int count) {
            allocateArrays(count);
        }

        // More calls of one method than JDK 17's reflection makes before it generates code.
        @RepeatedTest(20)
        @NoAllocation
        void repeated() {
            kept[1] = kept;
        }

        @Test
        @NoAllocation
        void failsWithItsOwnError() {
            throw new IllegalStateException("the body's own failure");
        }
    }

    static class Lifecycle {
        private Object[] lazy;

        @BeforeEach
        void allocateBefore() {
            allocateArrays(50);
        }

        @AfterEach
        void allocateAfter() {
            allocateArrays(50);
        }

        @Test
        @NoAllocation
        void beforeAndAfterEachAreNotMeasured() {
            kept[2] = kept;
        }

        @Test
        @NoAllocation
        void firstRunAllocatesWithWarmUp() {
            initialiseLazily();
        }

        @Test
        @NoAllocation(warmup = false)
        void firstRunAllocatesWithoutWarmUp() {
            initialiseLazily();
        }

        @Test
        @NoAllocation
        void runsTwiceWithWarmUp() {
            runs[0]++;
        }

        @Test
        @NoAllocation(warmup = false)
        void runsOnceWithoutWarmUp() {
            runs[1]++;
        }

        private void initialiseLazily() {
            if (lazy == null) {
                lazy = new Object[30];
            }
            kept[3] = lazy;
        }
    }

    @NoAllocation
    static class ClassBudget {
        @Test
        void classBudgetApplies() {
            allocateArrays(1);
        }

        @Test
        @MaxAllocation(bytes = ARRAY_BYTES)
        void ownBudgetWins() {
            allocateArrays(1);
        }

        @Test
        void noBudgetNeeded() {
            kept[4] = kept;
        }

        @Nested
        class Inner {
            @Test
            void enclosingClassBudgetApplies() {
                allocateArrays(2);
            }
        }
    }

    static class Misconfigured {
        @Test
        @NoAllocation
        @MaxAllocation(bytes = 1)
        void twoBudgets() {}

        @Test
        @MaxAllocation(bytes = -1)
        void negativeBudget() {}
    }

    static class NeedsTheAgent {
        @Test
        @NoAllocation
        void recordsThatItRan() {
            runs[2]++;
        }
    }
}
