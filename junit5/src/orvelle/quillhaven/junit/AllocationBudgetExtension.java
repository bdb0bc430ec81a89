package orvelle.quillhaven.junit;

import java.lang.invoke.MethodHandle;
import java.lang.invoke.MethodHandles;
import java.lang.invoke.MethodType;
import java.lang.reflect.AnnotatedElement;
import java.lang.reflect.Method;
import java.lang.reflect.Modifier;
import java.util.Optional;
import orvelle.quillhaven.AllocationAssertions;
import orvelle.quillhaven.Allocations;
import orvelle.quillhaven.Quillhaven;
import org.junit.jupiter.api.extension.ExtensionConfigurationException;
import org.junit.jupiter.api.extension.ExtensionContext;
import org.junit.jupiter.api.extension.InvocationInterceptor;
import org.junit.jupiter.api.extension.ReflectiveInvocationContext;
import org.junit.platform.commons.support.AnnotationSupport;

/**
 * Checks the budgets of {@link MaxAllocation} and {@link NoAllocation}, which register it; there
 * is no need to name it in {@code @ExtendWith}.
 *
 * <p>What is measured: the allocations of the test method's body on the test's thread, other
 * threads' excluded, {@code @BeforeEach} and {@code @AfterEach} methods excluded. With
 * {@code warmup = true} (the default) JUnit first runs the test as usual, unmeasured; the body then
 * runs once more on the same test instance, with the same arguments and without the
 * {@code @BeforeEach} methods in between, and that run is measured. With {@code warmup = false}
 * the one measured run is the only one (and extensions whose interceptors run inside this one do
 * not see it). The measured run calls the method through a method handle, which allocates nothing
 * itself; JUnit's own call of a test method does allocate a little.
 *
 * <p>When the body allocates more than the budget, the test fails with the {@link AssertionError}
 * of {@link AllocationAssertions}: the measured bytes, the budget, the top classes and the top
 * call paths, for which the body runs twice more. When the body throws, the test fails with what
 * it threw, unmeasured.
 *
 * <p>The JVM must run the Quillhaven agent ({@code -agentpath:/path/to/libQuillhaven.so}); without
 * it a test with a budget fails, before its body runs, with an {@link IllegalStateException} that
 * says how to load it. Tests that run in parallel take turns for their measured runs. Budgets
 * apply to {@code @Test} methods and to each invocation of a test template
 * ({@code @ParameterizedTest}, {@code @RepeatedTest}); a {@code @TestFactory} and its dynamic
 * tests are not measured.
 */
public final class AllocationBudgetExtension implements InvocationInterceptor {
    // One measurement at a time in this JVM: tests that run in parallel take turns.
    private static final Object MEASURING = new Object();

    static {
        // The first call through a method handle of each shape creates the JVM's invocation
        // code; the first test's measured run would count it. Done once here, on a method of
        // our own.
        try {
            Method warm = AllocationBudgetExtension.class.getDeclaredMethod("warmUpTarget", Object.class);
            TestBody body = new TestBody(warm, null, new Object[] {null});
            body.run();
            body.run();
        } catch (NoSuchMethodException e) {
            throw new ExceptionInInitializerError(e);
        }
    }

    /** Called by JUnit, for the annotations that name this extension. */
    public AllocationBudgetExtension() {}

    @Override
    public void interceptTestMethod(Invocation<Void> invocation, ReflectiveInvocationContext<Method> context,
            ExtensionContext extension) throws Throwable {
        check(invocation, context, extension);
    }

    /** Each invocation of a {@code @ParameterizedTest} or {@code @RepeatedTest} on its own. */
    @Override
    public void interceptTestTemplateMethod(Invocation<Void> invocation, ReflectiveInvocationContext<Method> context,
            ExtensionContext extension) throws Throwable {
        check(invocation, context, extension);
    }

    private static void check(Invocation<Void> invocation, ReflectiveInvocationContext<Method> context,
            ExtensionContext extension) throws Throwable {
        Method method = context.getExecutable();
        Budget budget = Budget.of(method, extension.getRequiredTestClass());
        if (budget == null) {
            invocation.proceed();
            return;
        }
        Quillhaven.requireLoaded();
        TestBody body = new TestBody(method, context.getTarget().orElse(null), context.getArguments().toArray());
        if (budget.warmup) {
            invocation.proceed();
        } else {
            invocation.skip();
        }
        synchronized (MEASURING) {
            long measured = Allocations.onCurrentThread().bytes(body);
            body.rethrowFailure();
            if (measured > budget.bytes) {
                throw AllocationAssertions.overBudget(budget.bytes, measured, body);
            }
        }
    }

    @SuppressWarnings("unused")  // called through a method handle by the static initialiser
    private static void warmUpTarget(Object ignored) {}

    /** The budget that applies to a test method: its own, else its class's, else an enclosing class's. */
    private static final class Budget {
        final long bytes;
        final boolean warmup;

        private Budget(long bytes, boolean warmup) {
            this.bytes = bytes;
            this.warmup = warmup;
        }

        static Budget of(Method method, Class<?> testClass) {
            Budget own = on(method, method);
            if (own != null) {
                return own;
            }
            for (Class<?> type = testClass; type != null; type = type.getEnclosingClass()) {
                Budget inherited = on(type, method);
                if (inherited != null) {
                    return inherited;
                }
            }
            return null;
        }

        private static Budget on(AnnotatedElement element, Method method) {
            Optional<MaxAllocation> max = AnnotationSupport.findAnnotation(element, MaxAllocation.class);
            Optional<NoAllocation> none = AnnotationSupport.findAnnotation(element, NoAllocation.class);
            if (max.isPresent() && none.isPresent()) {
                throw new ExtensionConfigurationException("@MaxAllocation and @NoAllocation both apply to " + element
                        + ": keep one of them");
            }
            if (none.isPresent()) {
                return new Budget(0, none.get().warmup());
            }
            if (max.isPresent()) {
                long bytes = max.get().bytes();
                if (bytes < 0) {
                    throw new ExtensionConfigurationException("@MaxAllocation(bytes = " + bytes + ") on " + element
                            + " (for " + method.getName() + "): the budget must be 0 bytes or more");
                }
                return new Budget(bytes, max.get().warmup());
            }
            return null;
        }
    }

    /**
     * One run of a test method's body on a given instance with given arguments. Reflection would
     * do, but on JDK 17 {@code Method.invoke} generates code (and allocates kilobytes) at its 16th
     * call of a method, which a repeated or parameterised test reaches; a method handle allocates
     * nothing once created. What the body throws is kept for the caller.
     */
    private static final class TestBody implements Runnable {
        private final MethodHandle handle;
        private final Object target;
        private final Object[] arguments;
        private Throwable failure;

        TestBody(Method method, Object target, Object[] arguments) {
            this.handle = spreading(method);
            this.target = target;
            this.arguments = arguments;
        }

        @Override
        public void run() {
            try {
                handle.invokeExact(target, arguments);
            } catch (Throwable t) {
                if (failure == null) {
                    failure = t;
                }
            }
        }

        void rethrowFailure() throws Throwable {
            if (failure != null) {
                throw failure;
            }
        }

        /** A handle of type (Object target, Object[] arguments) void that calls {@code method}. */
        private static MethodHandle spreading(Method method) {
            method.setAccessible(true);  // JUnit does the same for test methods that are not public
            MethodHandle direct;
            try {
                direct = MethodHandles.lookup().unreflect(method);
            } catch (IllegalAccessException e) {
                throw new ExtensionConfigurationException("cannot call " + method + " to measure it", e);
            }
            if (Modifier.isStatic(method.getModifiers())) {
                direct = MethodHandles.dropArguments(direct, 0, Object.class);
            }
            int parameters = method.getParameterCount();
            return direct.asType(MethodType.genericMethodType(parameters + 1).changeReturnType(void.class))
                    .asSpreader(Object[].class, parameters);
        }
    }
}
