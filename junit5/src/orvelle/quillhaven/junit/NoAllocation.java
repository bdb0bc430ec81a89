package orvelle.quillhaven.junit;

import java.lang.annotation.Documented;
import java.lang.annotation.ElementType;
import java.lang.annotation.Inherited;
import java.lang.annotation.Retention;
import java.lang.annotation.RetentionPolicy;
import java.lang.annotation.Target;
import org.junit.jupiter.api.extension.ExtendWith;

/**
 * Fails a test whose method body allocates anything on the test's thread: a budget of 0 bytes,
 * as {@link MaxAllocation @MaxAllocation(bytes = 0)}. On a class, it applies to every test method
 * of the class (and of its {@code @Nested} classes) that carries no budget of its own.
 *
 * <pre>{@code
 * @Test
 * @NoAllocation
 * void offerDoesNotAllocate() {
 *     ring.offer(value);
 * }
 * }</pre>
 *
 * See {@link AllocationBudgetExtension} for what is measured and what a failure shows.
 */
@Target({ElementType.METHOD, ElementType.TYPE, ElementType.ANNOTATION_TYPE})
@Retention(RetentionPolicy.RUNTIME)
@Documented
@Inherited
@ExtendWith(AllocationBudgetExtension.class)
public @interface NoAllocation {
    /** As {@link MaxAllocation#warmup()}: whether the body runs once unmeasured first. */
    boolean warmup() default true;
}
