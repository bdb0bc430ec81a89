package orvelle.quillhaven.examples;

import java.util.ArrayList;
import java.util.List;
import orvelle.quillhaven.Allocations;

/** Measures what a few familiar pieces of Java code allocate. */
public final class Demo {
    // Measured objects stay reachable, so the JIT cannot optimise their allocation away.
    static final List<Object> kept = new ArrayList<>();

    public static void main(String[] args) {
        report("1,000 x new byte[100]", () -> {
            for (int i = 0; i < 1_000; i++) {
                kept.add(new byte[100]);
            }
        });
        report("a 10,000-element ArrayList<Integer>", () -> {
            List<Integer> list = new ArrayList<>();
            for (int i = 0; i < 10_000; i++) {
                list.add(i);
            }
            kept.add(list);
        });
        report("String.join of 1,000 numbers", () -> {
            List<String> parts = new ArrayList<>();
            for (int i = 0; i < 1_000; i++) {
                parts.add(Integer.toString(i));
            }
            kept.add(String.join(",", parts));
        });
    }

    private static void report(String what, Runnable work) {
        kept.clear();
        long bytes = Allocations.bytes(work);
        System.out.printf("%-40s allocated %,12d bytes%n", what, bytes);
    }
}
