package orvelle.quillhaven.junit;

import static org.junit.platform.engine.discovery.DiscoverySelectors.selectClass;

import java.util.LinkedHashMap;
import java.util.Map;
import org.junit.platform.engine.TestExecutionResult;
import org.junit.platform.launcher.TestExecutionListener;
import org.junit.platform.launcher.TestIdentifier;
import org.junit.platform.launcher.core.LauncherDiscoveryRequestBuilder;
import org.junit.platform.launcher.core.LauncherFactory;

/** Runs a fixture class through the JUnit Platform launcher, in this JVM and on this thread. */
final class FixtureRun {
    /** How one test ended, with the message of what it threw ("" when it passed). */
    record Outcome(TestExecutionResult.Status status, Throwable thrown) {
        String message() {
            return thrown == null ? "" : String.valueOf(thrown.getMessage());
        }
    }

    private FixtureRun() {}

    /** The outcome of every test of {@code fixture}, by display name. */
    static Map<String, Outcome> of(Class<?> fixture) {
        Map<String, Outcome> outcomes = new LinkedHashMap<>();
        LauncherFactory.create().execute(LauncherDiscoveryRequestBuilder.request().selectors(selectClass(fixture)).build(),
                new TestExecutionListener() {
                    @Override
                    public void executionFinished(TestIdentifier test, TestExecutionResult result) {
                        if (test.isTest()) {
                            outcomes.put(test.getDisplayName(), new Outcome(result.getStatus(), result.getThrowable().orElse(null)));
                        }
                    }
                });
        return outcomes;
    }
}
