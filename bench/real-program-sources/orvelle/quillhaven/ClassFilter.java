package orvelle.quillhaven;

import java.util.Collections;
import java.util.List;
import java.util.Set;
import java.util.TreeSet;

/**
 * Accepts only allocations whose object is exactly of one of the chosen classes: a subclass of a
 * chosen class is not accepted unless it is chosen too, and an array type such as
 * {@code String[].class} or {@code int[].class} is a class of its own. Classes are told apart by
 * {@link Class#getName()}, so two classes of the same name from different class loaders count as
 * one. Build one with {@link Filters#ofClasses}.
 */
public final class ClassFilter extends AllocationFilter {
    private final Set<String> classNames;

    ClassFilter(List<Class<?>> classes) {
        super("ClassFilter", () -> Filters.checkHandle(NativeAllocationTypeFilter.init(classes), "ClassFilter"),
                NativeAllocationTypeFilter::cleanup);
        TreeSet<String> names = new TreeSet<>();
        for (Class<?> type : classes) {
            names.add(type.getName());
        }
        classNames = Collections.unmodifiableSet(names);
    }

    /** The names of the accepted classes, as {@link Class#getName()} gives them, sorted; unmodifiable. */
    public Set<String> classNames() {
        return classNames;
    }

    @Override
    public String toString() {
        return "ClassFilter" + classNames + (isClosed() ? "[closed]" : "");
    }
}
