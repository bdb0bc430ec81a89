package orvelle.quillhaven.junit;

import java.lang.annotation.Documented;
import java.lang.annotation.ElementType;
import java.lang.annotation.Inherited;
import java.lang.annotation.Retention;
import java.lang.annotation.RetentionPolicy;
import java.lang.annotation.Target;
import org.junit.jupiter.api.extension.ExtendWith;

/**
 * Fails a test whose method body allocates more than {@link #bytes()} bytes on the test's
 * thread. On a class, it applies to every test method of the class (and of its {@code @Nested}
 * classes) that carries no budget of its own.
 *
 * <pre>{@code
 * @Test
 * @MaxAllocation(bytes = 4_096)
 * void encodesIntoTheGivenBuffer() {
 *     codec.encode(message, buffer);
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
public @interface MaxAllocation {
    /** The most bytes the test method's body may allocate on the test's thread; 0 or more. */
    long bytes();

    /**
     * Whether the body runs once unmeasured before the measured run (the default), so that what
     * only a first run allocates (class loading, call-site linking, lazy initialisation) does not
     * count. Set it to {@code false} for a body that must run only once.
     */
    boolean warmup() default true;
}
