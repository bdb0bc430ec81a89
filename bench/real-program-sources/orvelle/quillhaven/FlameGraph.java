package orvelle.quillhaven;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.HashMap;
import java.util.Map;
import java.util.Objects;

/**
 * A call tree as a self-contained HTML page: one file, no network, any browser. Each frame is a bar
 * as wide as its share of the bytes, callers above callees; clicking a bar zooms to it, clicking
 * the top bar zooms out, and hovering shows the frame with its bytes and share.
 *
 * <pre>{@code
 * FlameGraph.write(calls.tree(), "parser allocations", Path.of("alloc.html"));
 * }</pre>
 */
public final class FlameGraph {
    private FlameGraph() {}

    /** Writes {@link #html} to {@code file} in UTF-8. */
    public static void write(CallTree tree, String title, Path file) throws IOException {
        Files.writeString(file, html(tree, title), StandardCharsets.UTF_8);
    }

    /** The page for {@code tree}, titled {@code title}. */
    public static String html(CallTree tree, String title) {
        Objects.requireNonNull(tree, "tree");
        Objects.requireNonNull(title, "title");
        // Frame names repeat across the tree: the page carries each once and nodes refer to it.
        Map<String, Integer> names = new HashMap<>();
        StringBuilder nameTable = new StringBuilder("[");
        StringBuilder nodes = new StringBuilder();
        appendNode(nodes, tree.root(), names, nameTable);
        nameTable.append(']');
        return TEMPLATE.replace("$TITLE", escapeHtml(title))
                .replace("$NAMES", nameTable)
                .replace("$TREE", nodes);
    }

    // A node is [name, total, self, child, child, ...] with name an index into the name table.
    private static void appendNode(StringBuilder out, CallTree.Node node, Map<String, Integer> names,
            StringBuilder nameTable) {
        Integer index = names.get(node.frame());
        if (index == null) {
            index = names.size();
            names.put(node.frame(), index);
            if (index > 0) {
                nameTable.append(',');
            }
            appendJsString(nameTable, node.frame());
        }
        out.append('[').append(index).append(',').append(node.totalBytes()).append(',').append(node.selfBytes());
        for (CallTree.Node child : node.children()) {
            out.append(',');
            appendNode(out, child, names, nameTable);
        }
        out.append(']');
    }

    // A JSON string that is also safe inside a <script> element.
    private static void appendJsString(StringBuilder out, String text) {
        out.append('"');
        for (int i = 0; i < text.length(); i++) {
            char c = text.charAt(i);
            switch (c) {
                case '"' -> out.append("\\\"");
                case '\\' -> out.append("\\\\");
                case '<' -> out.append("\\u003c");
                case '>' -> out.append("\\u003e");
                case '&' -> out.append("\\u0026");
                default -> {
                    if (c < 0x20 || c == '\u2028' || c == '\u2029') {
                        out.append(String.format("\\u%04x", (int) c));
                    } else {
                        out.append(c);
                    }
                }
            }
        }
        out.append('"');
    }

    private static String escapeHtml(String text) {
        return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace("\"", "&quot;");
    }

    private static final String TEMPLATE = """
            <!DOCTYPE html>
            <html lang="en">
            <head>
            <meta charset="utf-8">
            <title>$TITLE</title>
            <style>
              body { font: 12px system-ui, sans-serif; margin: 16px; color: #222; }
              h1 { font-size: 16px; margin: 0 0 4px; }
              #summary { color: #555; margin-bottom: 8px; }
              #graph { position: relative; width: 100%; }
              .frame { position: absolute; height: 17px; box-sizing: border-box; border: 1px solid #fff;
                       overflow: hidden; white-space: nowrap; text-overflow: ellipsis; padding: 0 3px;
                       line-height: 15px; cursor: pointer; border-radius: 2px; }
              .frame:hover { border-color: #333; }
              .ancestor { opacity: 0.55; }
              #tip { position: fixed; display: none; background: #fffbe6; border: 1px solid #aaa; padding: 4px 6px;
                     pointer-events: none; max-width: 70%; word-break: break-all; box-shadow: 0 1px 4px #0003; }
            </style>
            </head>
            <body>
            <h1>$TITLE</h1>
            <div id="summary"></div>
            <div id="graph"></div>
            <div id="tip"></div>
            <script>
            "use strict";
            const NAMES = $NAMES;
            const TREE = $TREE;
            const ROW = 17, MIN_WIDTH = 0.5;
            const graph = document.getElementById("graph"), tip = document.getElementById("tip");
            const all = TREE[1];
            const fmt = n => n.toLocaleString("en-US");
            const share = (n, of) => of > 0 ? (100 * n / of).toFixed(2) + "%" : "0%";
            function color(name) {
              let h = 0;
              for (let i = 0; i < name.length; i++) h = (h * 31 + name.charCodeAt(i)) | 0;
              const java = name.startsWith("java.") || name.startsWith("jdk.") || name.startsWith("sun.");
              return java ? `hsl(${200 + (h & 31)},45%,${68 + (h >>> 5 & 7)}%)`
                          : `hsl(${15 + (h & 31)},80%,${58 + (h >>> 5 & 11)}%)`;
            }
            function bar(node, x, width, depth, cls, path) {
              const el = document.createElement("div");
              el.className = "frame" + (cls ? " " + cls : "");
              el.style.left = x + "px"; el.style.width = width + "px"; el.style.top = depth * ROW + "px";
              el.style.background = color(NAMES[node[0]]);
              el.textContent = NAMES[node[0]];
              el.onmouseenter = () => {
                tip.textContent = `${NAMES[node[0]]}  ${fmt(node[1])} bytes, ${share(node[1], all)} of all`
                    + (node[2] > 0 ? `, ${fmt(node[2])} bytes allocated here` : "");
                tip.style.display = "block";
              };
              el.onmouseleave = () => { tip.style.display = "none"; };
              el.onclick = () => render(path);
              return el;
            }
            let current = [TREE];
            // path: the chain of nodes from the root to the zoomed node.
            function render(path) {
              current = path;
              const width = graph.clientWidth || 1000;
              const focus = path[path.length - 1];
              const frag = document.createDocumentFragment();
              let maxDepth = path.length;
              path.forEach((node, depth) => frag.appendChild(
                  bar(node, 0, width, depth, depth < path.length - 1 ? "ancestor" : "", path.slice(0, depth + 1))));
              const stack = [[focus, 0, width, path.length - 1, path]];
              while (stack.length) {
                const [node, x, w, depth, nodePath] = stack.pop();
                let cx = x;
                for (let i = 3; i < node.length; i++) {
                  const child = node[i], cw = w * child[1] / (node[1] || 1);
                  if (cw >= MIN_WIDTH) {
                    const childPath = nodePath.concat([child]);
                    frag.appendChild(bar(child, cx, cw, depth + 1, "", childPath));
                    stack.push([child, cx, cw, depth + 1, childPath]);
                    maxDepth = Math.max(maxDepth, depth + 2);
                  }
                  cx += cw;
                }
              }
              graph.replaceChildren(frag);
              graph.style.height = maxDepth * ROW + "px";
              document.getElementById("summary").textContent =
                  `${fmt(all)} bytes allocated in all` + (path.length > 1
                      ? `; showing ${NAMES[focus[0]]}: ${fmt(focus[1])} bytes (${share(focus[1], all)}). Click the top bar to zoom out.`
                      : ". Click a frame to zoom in.");
            }
            document.addEventListener("mousemove", e => {
              tip.style.left = Math.min(e.clientX + 12, window.innerWidth - tip.offsetWidth - 8) + "px";
              tip.style.top = e.clientY + 14 + "px";
            });
            window.addEventListener("resize", () => render(current));
            render(current);
            </script>
            </body>
            </html>
            """;
}
