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
        Process browser = new ProcessBuilder(command).redirectError(ProcessBuilder.Redirect.DISCARD).start();
        String dom = new String(browser.getInputStream().readAllBytes());
        assertTrue(browser.waitFor(60, TimeUnit.SECONDS), "chromium did not finish");
        assertEquals(0, browser.exitValue());

        for (String frame : List.of("app.Main.main(java.lang.String[])", "app.Parser.parse(java.lang.String)",
                "java.lang.String.&lt;init&gt;(char[])", "1,640 bytes allocated in all")) {
            assertTrue(dom.contains("class=\"frame") && dom.contains(frame), frame + " not rendered in:\n" + dom);
        }
    }
}
