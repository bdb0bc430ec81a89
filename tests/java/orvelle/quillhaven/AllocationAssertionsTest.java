package orvelle.quillhaven;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import org.junit.jupiter.api.Test;

class AllocationAssertionsTest {
    static void allocateKilobytes(int count) {
        for (int i = 0; i < count; i++) {
            TestSupport.kept[i] = new byte[1024];
        }
    }

    @Test
    void theLibraryAddsNothingToAMeasurement() {
        assertEquals(0, AllocationAssertions.measure(() -> {}));
        AllocationAssertions.assertNoAllocation(() -> {});
        AllocationAssertions.assertNoAllocation(() -> TestSupport.kept[0] = TestSupport.kept);
    }

    @Test
    void measuringDeterministicCodeTwiceGivesTheSameBytes() {
        Runnable work = () -> {
            StringBuilder text = new StringBuilder();
            for (int i = 0; i < 500; i++) {
                text.append(i).append(',');
            }
            TestSupport.kept[1] = text.toString();
        };
        long first = AllocationAssertions.measure(work);
        long second = AllocationAssertions.measure(work);
        assertTrue(first > 0);
        assertEquals(first, second);
        assertEquals(TestSupport.threadAllocatedBytes(work), second);
    }

    @Test
    void aBudgetThatHoldsPassesAndOneThatFailsNamesTheCulprit() {
        AllocationAssertions.assertAllocatesAtMost(100 * 1040, () -> allocateKilobytes(100));
        AssertionError failure = assertThrows(AssertionError.class,
                () -> AllocationAssertions.assertAllocatesAtMost(1_000, () -> allocateKilobytes(100)));
        String message = failure.getMessage();
        assertTrue(message.contains("at most 1,000 bytes"), message);
        assertTrue(message.contains("allocated 104,000 bytes"), message);
        assertTrue(message.contains("byte[]"), message);
        assertTrue(message.contains("orvelle.quillhaven.AllocationAssertionsTest.allocateKilobytes(int)"), message);
        assertThrows(IllegalArgumentException.class, () -> AllocationAssertions.assertAllocatesAtMost(-1, () -> {}));
    }
}
