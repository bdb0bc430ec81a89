package orvelle.quillhaven;

import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.List;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.function.Executable;

/** A JVM started without -agentpath: building a filter says how to load the agent. */
class FiltersWithoutAgentTest {
    @Test
    void everyFactorySaysHowToLoadTheAgent() {
        for (Executable factory : List.<Executable>of(
                () -> Filters.ofClasses(String.class),
                () -> Filters.ofClasses(List.of(String.class)),
                () -> Filters.ofThreads(Thread.currentThread()),
                () -> Filters.ofThreads(List.of(Thread.currentThread())),
                Filters::currentThread)) {
            IllegalStateException e = assertThrows(IllegalStateException.class, factory);
            assertTrue(e.getMessage().contains("-agentpath:"), e.getMessage());
        }
    }
}
