package orvelle.quillhaven;

import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import org.junit.jupiter.api.Test;

/**
 * Install, measure, export and close, over and over, with every collector kind and both filters:
 * the native side must not grow. Resident memory after all cycles stays within a small bound of
 * resident memory after the first tenth (which absorbs the JVM's own warm-up).
 */
class MemorySoakTest {
    private static final int CYCLES = Integer.getInteger("quillhaven.soak.cycles", 1_500);
    private static final long BOUND_BYTES = 24L << 20;

    private static long residentBytes() throws IOException {
        String[] statm = Files.readString(Path.of("/proc/self/statm")).trim().split(" ");
        return Long.parseLong(statm[1]) * 4096;
    }

    private static void cycle(int i) {
        CollectorKind kind = CollectorKind.values()[i % CollectorKind.values().length];
        AllocationFilter filter = switch (i % 3) {
            case 0 -> null;
            case 1 -> Filters.ofClasses(byte[].class, String.class);
            default -> Filters.currentThread();
        };
        try (AllocationFilter closing = filter) {
            kind.measure(filter, () -> allocateAt(i % 20, i));
        }
    }

    // Distinct stacks and classes from cycle to cycle, so each tree and map has real content.
    private static void allocateAt(int depth, int i) {
        if (depth > 0) {
            allocateAt(depth - 1, i);
            return;
        }
        for (int n = 0; n < 200; n++) {
            TestSupport.kept[n] = (n & 1) == 0 ? new byte[16 + (i & 63)] : "v" + n;
        }
    }

    @Test
    void repeatedCyclesDoNotGrowNativeMemory() throws IOException {
        int tenth = CYCLES / 10;
        for (int i = 0; i < tenth; i++) {
            cycle(i);
        }
        System.gc();
        long early = residentBytes();
        for (int i = tenth; i < CYCLES; i++) {
            cycle(i);
        }
        System.gc();
        long late = residentBytes();
        System.out.printf("soak: resident %,d KiB after %d cycles, %,d KiB after %d (%+,d KiB)%n",
                early >> 10, tenth, late >> 10, CYCLES, (late - early) >> 10);
        assertTrue(late - early < BOUND_BYTES, "resident memory grew by " + ((late - early) >> 10) + " KiB");
    }
}
