package orvelle.quillhaven;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.TreeMap;
import java.util.concurrent.TimeUnit;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

class FlameGraphTest {
    private static final Path CHROMIUM = Path.of("/usr/bin/chromium");

    static CallTree sample() {
        return CallTree.of(TestSupport.node(0,
                "Lapp/Main;::main([Ljava/lang/String;)V", TestSupport.node(0,
                        "Lapp/Parser;::parse(Ljava/lang/String;)Ljava/util/List;", TestSupport.node(1200,
                                "Ljava/lang/String;::<init>([C)V", TestSupport.node(300)),
                        "Lapp/Report;::<render>()V", TestSupport.node(140))));
    }

    @Test
    void thePageCarriesEveryFrameAndEscapesMarkup() {
        String html = FlameGraph.html(sample(), "a <test> & more");
        assertTrue(html.contains("app.Parser.parse(java.lang.String)"));
        assertTrue(html.contains("a &lt;test&gt; &amp; more"));
        assertTrue(!html.contains("<render>"), "markup in a frame name must not reach the page as markup");
        assertTrue(!html.contains("http://") && !html.contains("https://"), "the page must not load anything");
    }

    /** The page's DOM after headless Chromium has run its script, with {@code hash} in the address. */
    private static String renderedDom(Path dir, CallTree tree, String hash) throws Exception {
        return renderedDom(dir, FlameGraph.html(tree, "allocations"), hash);
    }

    private static String renderedDom(Path dir, String html, String hash) throws Exception {
        assumeTrue(Files.isExecutable(CHROMIUM), "chromium is not installed");
        Path page = dir.resolve("flame.html");
        Files.writeString(page, html);

        List<String> command = new ArrayList<>(List.of(CHROMIUM.toString(), "--headless", "--disable-gpu",
                "--disable-quic", "--no-first-run", "--disable-background-networking", "--disable-component-update",
                "--disable-sync", "--user-data-dir=" + dir.resolve("profile" + hash.hashCode()), "--dump-dom"));
        if ("root".equals(System.getProperty("user.name"))) {
            command.add("--no-sandbox");  // chromium refuses to start as root otherwise
        }
        command.add(page.toUri() + hash);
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
        return Files.readString(domFile);
    }

    /** The colour of the bar named {@code name}, as red, green and blue. */
    private static int[] colour(String dom, String name) {
        Matcher bar = Pattern.compile("<div class=\"frame[^\"]*\" data-depth=\"[0-9]+\" style=\"[^\"]*"
                + "background: rgb\\(([0-9]+), ([0-9]+), ([0-9]+)\\);[^\"]*\"[^>]*>" + Pattern.quote(name) + "</div>")
                .matcher(dom);
        assertTrue(bar.find(), name + " not drawn in:\n" + dom);
        return new int[] {Integer.parseInt(bar.group(1)), Integer.parseInt(bar.group(2)), Integer.parseInt(bar.group(3))};
    }

    @Test
    void typesAndChangesAreDrawnInColoursOfTheirOwn(@TempDir Path dir) throws Exception {
        CallTree after = CallTree.parseCollapsed("app.Main.main();app.Parser.parse();new byte[] 2000\n"
                + "app.Main.main();app.Main.log() 50\napp.Main.main();app.Cache.fill() 700\n");
        CallTree before = CallTree.parseCollapsed("app.Main.main();app.Parser.parse();new byte[] 1000\n"
                + "app.Main.main();app.Main.log() 100\n");
        int[] type = colour(renderedDom(dir, after, ""), "new byte[]");
        assertTrue(type[1] > type[0] && type[1] > type[2], "a type is green: " + List.of(type[0], type[1], type[2]));

        String diff = renderedDom(dir, FlameGraph.diffHtml(after, before, "change"), "");
        int[] grew = colour(diff, "app.Parser.parse()");
        int[] shrank = colour(diff, "app.Main.log()");
        int[] added = colour(diff, "app.Cache.fill()");
        assertTrue(grew[0] > grew[1] && grew[0] > grew[2], "grown is red");
        assertTrue(shrank[2] > shrank[0] && shrank[2] > shrank[1], "shrunk is blue");
        assertTrue(added[0] > added[1] && added[2] > added[1], "new is purple");
        assertTrue(diff.contains("(baseline 1,100 bytes, change +1,650)"), diff);
    }

    /** The text of the bars drawn at {@code depth} (0 is the top bar), left to right, matches marked. */
    private static List<String> bars(String dom, int depth) {
        TreeMap<Double, String> bars = new TreeMap<>();
        Matcher bar = Pattern.compile("<div class=\"(frame[^\"]*)\" data-depth=\"" + depth
                + "\" style=\"left: ([0-9.]+)px;[^>]*>([^<]*)</div>").matcher(dom);
        while (bar.find()) {
            bars.put(Double.parseDouble(bar.group(2)), bar.group(3) + (bar.group(1).contains("match") ? " [match]" : ""));
        }
        return new ArrayList<>(bars.values());
    }

    @Test
    void headlessChromiumRendersTheFrames(@TempDir Path dir) throws Exception {
        String dom = renderedDom(dir, sample(), "");
        for (String frame : List.of("app.Main.main(java.lang.String[])", "app.Parser.parse(java.lang.String)",
                "java.lang.String.&lt;init&gt;(char[])", "1,640 bytes allocated in all")) {
            assertTrue(dom.contains("class=\"frame") && dom.contains(frame), frame + " not rendered in:\n" + dom);
        }
        assertEquals(List.of("app.Main.main(java.lang.String[])"), bars(dom, 1));
    }

    @Test
    void aSearchHighlightsTheMatchesAndShowsTheirShare(@TempDir Path dir) throws Exception {
        String dom = renderedDom(dir, sample(), "#search=parse");
        assertEquals(List.of("app.Parser.parse(java.lang.String) [match]", "Lapp/Report;::&lt;render&gt;()V"), bars(dom, 2), dom);
        assertEquals(List.of("java.lang.String.&lt;init&gt;(char[])"), bars(dom, 3), "only the matching frame");
        // Parser.parse holds 1,500 of 1,640 bytes; its callee adds nothing more.
        assertTrue(dom.contains("\"parse\": 1,500 bytes, 91.46% of all"), dom);
    }

    @Test
    void theInvertedViewPutsTheAllocatingMethodsOnTop(@TempDir Path dir) throws Exception {
        String dom = renderedDom(dir, sample(), "#inverted=1");
        assertEquals(List.of("app.Parser.parse(java.lang.String)", "java.lang.String.&lt;init&gt;(char[])",
                "Lapp/Report;::&lt;render&gt;()V"), bars(dom, 1), dom);
        assertEquals(List.of("app.Main.main(java.lang.String[])", "app.Parser.parse(java.lang.String)",
                "app.Main.main(java.lang.String[])"), bars(dom, 2), dom);
        assertTrue(dom.contains("Inverted: allocating methods on top"), dom);
    }
}
