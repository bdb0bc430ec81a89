package orvelle.quillhaven;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

class FlameGraphTest {
    private static final Path CHROMIUM = Path.of("/usr/bin/chromium");

    private static TrieNode node(long self, Object... children) {
        HashMap<String, TrieNode> map = new HashMap<>();
        long total = self;
        for (int i = 0; i < children.length; i += 2) {
            TrieNode child = (TrieNode) children[i + 1];
            map.put((String) children[i], child);
            total += child.totalBytes();
        }
        return new TrieNode(map, self, total);
    }

    static CallTree sample() {
        return CallTree.of(node(0,
                "Lapp/Main;::main([Ljava/lang/String;)V", node(0,
                        "Lapp/Parser;::parse(Ljava/lang/String;)Ljava/util/List;", node(1200,
                                "Ljava/lang/String;::<init>([C)V", node(300)),
                        "Lapp/Report;::<render>()V", node(140))));
    }

    @Test
    void thePageCarriesEveryFrameAndEscapesMarkup() {
        String html = FlameGraph.html(sample(), "a <test> & more");
        assertTrue(html.contains("app.Parser.parse(java.lang.String)"));
        assertTrue(html.contains("a &lt;test&gt; &amp; more"));
        assertTrue(!html.contains("<render>"), "markup in a frame name must not reach the page as markup");
        assertTrue(!html.contains("http://") && !html.contains("https://"), "the page must not load anything");
    }

    @Test
    void headlessChromiumRendersTheFrames(@TempDir Path dir) throws Exception {
        assumeTrue(Files.isExecutable(CHROMIUM), "chromium is not installed");
        Path page = dir.resolve("flame.html");
        FlameGraph.write(sample(), "allocations", page);

        List<String> command = new ArrayList<>(List.of(CHROMIUM.toString(), "--headless", "--disable-gpu",
                "--disable-quic", "--no-first-run", "--disable-background-networking", "--disable-component-update",
                "--disable-sync", "--user-data-dir=" + dir.resolve("profile"), "--dump-dom"));
        if ("root".equals(System.getProperty("user.name"))) {
            command.add("--no-sandbox");  // chromium refuses to start as root otherwise
        }
        command.add(page.toUri().toString());
        Path domFile = dir.resolve("dom.html");
        ProcessBuilder builder = new ProcessBuilder(command).redirectError(ProcessBuilder.Redirect.DISCARD)
                .redirectOutput(domFile.toFile());
        // A sanitizer runtime preloaded for the agent is not for the browser.
        builder.environment().keySet().removeIf(name -> name.equals("LD_PRELOAD") || name.endsWith("SAN_OPTIONS"));
        Process browser = builder.start();
        if (!browser.waitFor(90, TimeUnit.SECONDS)) {
            browser.destroyForcibly();
            throw new AssertionError("chromium did not finish within 90 s");
        }
        assertEquals(0, browser.exitValue());
        String dom = Files.readString(domFile);

        for (String frame : List.of("app.Main.main(java.lang.String[])", "app.Parser.parse(java.lang.String)",
                "java.lang.String.&lt;init&gt;(char[])", "1,640 bytes allocated in all")) {
            assertTrue(dom.contains("class=\"frame") && dom.contains(frame), frame + " not rendered in:\n" + dom);
        }
    }
}
