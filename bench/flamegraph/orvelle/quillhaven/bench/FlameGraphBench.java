package orvelle.quillhaven.bench;

import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Locale;
import java.util.concurrent.TimeUnit;
import orvelle.quillhaven.CallTree;
import orvelle.quillhaven.FlameGraph;

/**
 * Time to build the flame graph page of a tree with 100,000 call paths, its size, and (when
 * chromium is installed) the time headless Chromium takes to load and render it.
 */
public final class FlameGraphBench {
    private static int paths;

    // Fan-out 10 over five levels below a three-frame trunk: 100,000 leaves, each a distinct path,
    // in collapsed-stack form, read back through the public API (the library's package is sealed).
    private static void build(int depth, String prefix, String path, StringBuilder out) {
        if (depth == 8) {
            out.append(path).append(' ').append(16 + (paths++ % 97) * 8).append('\n');
            return;
        }
        int fanOut = depth < 3 ? 1 : 10;
        for (int i = 0; i < fanOut; i++) {
            String frame = "bench." + prefix + i + ".Worker" + depth + ".step" + i + "(java.lang.String,int)";
            build(depth + 1, prefix + i, path.isEmpty() ? frame : path + ";" + frame, out);
        }
    }

    public static void main(String[] args) throws Exception {
        StringBuilder stacks = new StringBuilder();
        build(0, "p", "", stacks);
        CallTree tree = CallTree.parseCollapsed(stacks.toString());
        List<Long> millis = new ArrayList<>();
        String html = null;
        for (int run = 0; run < 5; run++) {
            long start = System.nanoTime();
            html = FlameGraph.html(tree, "100,000 paths");
            millis.add((System.nanoTime() - start) / 1_000_000);
        }
        millis.sort(null);
        Path page = Files.createTempFile("flamegraph-bench", ".html");
        Files.writeString(page, html);
        System.out.printf(Locale.ROOT, "flame graph of %,d paths (%,d nodes): page built in median %d ms (min %d, max %d),"
                + " %,d bytes%n", paths, tree.size(), millis.get(2), millis.get(0), millis.get(4), html.length());

        Path chromium = Path.of("/usr/bin/chromium");
        if (Files.isExecutable(chromium)) {
            // The plain view, a search over every frame, and the inverted view built in the page.
            for (String view : new String[] {"", "#search=step3", "#inverted=1"}) {
                Path profile = Files.createTempDirectory("flamegraph-bench-profile");
                List<String> command = new ArrayList<>(List.of(chromium.toString(), "--headless", "--disable-gpu",
                        "--disable-quic", "--no-first-run", "--disable-background-networking",
                        "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile, "--dump-dom"));
                if ("root".equals(System.getProperty("user.name"))) {
                    command.add("--no-sandbox");
                }
                command.add(page.toUri() + view);
                long start = System.nanoTime();
                Process browser = new ProcessBuilder(command).redirectErrorStream(true)
                        .redirectOutput(ProcessBuilder.Redirect.DISCARD).start();
                boolean finished = browser.waitFor(120, TimeUnit.SECONDS);
                long elapsed = (System.nanoTime() - start) / 1_000_000;
                System.out.printf(Locale.ROOT, "headless chromium loaded and rendered it%s in %d ms (browser start"
                        + " included)%s%n", view.isEmpty() ? "" : " with " + view, elapsed, finished ? "" : " (timed out)");
                browser.destroyForcibly();
            }
        }
        Files.deleteIfExists(page);
    }
}
