package orvelle.quillhaven.examples;

import java.util.ArrayList;
import java.util.List;
import orvelle.quillhaven.Allocations;
import orvelle.quillhaven.TypeAllocations;

/**
 * Measures what a few familiar pieces of Java code allocate on the calling thread, and shows
 * what the bytes are made of: the objects by type.
 */
public final class Demo {
    // Measured objects stay reachable, so the JIT cannot optimise their allocation away. The
    // list's own backing array grows while a snippet fills it, which the snippet pays for too.
    static final ArrayList<Object> kept = new ArrayList<>();

    public static void main(String[] args) {
        report("1,000 x new byte[100], kept in a list", () -> {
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
        kept.trimToSize();
        TypeAllocations types = Allocations.onCurrentThread().byType(work);
        System.out.printf("%s: %,d bytes in %,d objects, of which%n", what, types.total(), types.totalObjects());
        for (TypeAllocations.Entry type : types.top(4)) {
            System.out.printf("  %,10d bytes in %,6d x %-20s %s%n", type.bytes(), type.objects(), type.typeName(),
                    explain(type));
        }
    }

    private static String explain(TypeAllocations.Entry type) {
        long each = type.objects() > 0 ? type.bytes() / type.objects() : 0;
        return switch (type.typeName()) {
            case "java.lang.Object[]" -> "(the lists' backing arrays, copied larger as they grow)";
            case "java.lang.Integer" -> "(boxed numbers, " + each + " bytes each)";
            default -> type.objects() == 0 ? ""
                    : type.typeName().endsWith("[]") ? String.format("(%,d bytes on average)", each)
                    : type.bytes() % type.objects() == 0 ? "(" + each + " bytes each)" : "";
        };
    }
}
