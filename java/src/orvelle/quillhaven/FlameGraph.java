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
 * the top bar zooms out, and hovering shows the frame with its bytes, objects and share. A search
 * box highlights the frames whose name holds the text and shows their share of all bytes; a button
 * turns the graph upside down (the allocating methods on top, their callers below). Allocated
 * types, where recorded, are bars of their own colour under the allocating method. The page also
 * reads these settings from its address: {@code alloc.html#search=Parser&inverted=1}.
 *
 * <pre>{@code
 * FlameGraph.write(calls.tree(), "parser allocations", Path.of("alloc.html"));
 * FlameGraph.writeDiff(after, before, "parser, after the change", Path.of("diff.html"));
 * }</pre>
 */
public final class FlameGraph {
    private FlameGraph() {}

    /** Writes {@link #html} to {@code file} in UTF-8. */
    public static void write(CallTree tree, String title, Path file) throws IOException {
        Files.writeString(file, html(tree, title), StandardCharsets.UTF_8);
    }

    /** Writes {@link #diffHtml} to {@code file} in UTF-8. */
    public static void writeDiff(CallTree tree, CallTree baseline, String title, Path file) throws IOException {
        Files.writeString(file, diffHtml(tree, baseline, title), StandardCharsets.UTF_8);
    }

    /** The page for {@code tree}, titled {@code title}. */
    public static String html(CallTree tree, String title) {
        Objects.requireNonNull(tree, "tree");
        return page(tree, null, title);
    }

    /**
     * The page for {@code tree}, each frame coloured by how its bytes changed from the same call
     * path in {@code baseline}: red where they grew (the deeper the more), blue where they shrank,
     * purple where the path is new. The tooltip shows the bytes before and after.
     */
    public static String diffHtml(CallTree tree, CallTree baseline, String title) {
        Objects.requireNonNull(tree, "tree");
        Objects.requireNonNull(baseline, "baseline");
        return page(tree, baseline, title);
    }

    private static String page(CallTree tree, CallTree baseline, String title) {
        Objects.requireNonNull(title, "title");
        // Frame names repeat across the tree: the page carries each once and nodes refer to it.
        Map<String, Integer> names = new HashMap<>();
        StringBuilder nameTable = new StringBuilder("[");
        StringBuilder nodes = new StringBuilder();
        appendNode(nodes, tree.root(), baseline == null ? null : baseline.root(), baseline != null, names, nameTable);
        nameTable.append(']');
        return fill(TEMPLATE, Map.of("TITLE", escapeHtml(title),
                "COUNTED", Boolean.toString(tree.hasObjectCounts()),
                "DIFF", Boolean.toString(baseline != null),
                "BASE_ALL", Long.toString(baseline == null ? 0 : baseline.totalBytes()),
                "NAMES", nameTable,
                "TREE", nodes));
    }

    // A node is [name, total, self, total objects, self objects, baseline total, child, child, ...]
    // with name an index into the name table; the baseline total is -1 where the baseline has no
    // such path, and in a page that is not a comparison.
    private static void appendNode(StringBuilder out, CallTree.Node node, CallTree.Node base, boolean diff,
            Map<String, Integer> names, StringBuilder nameTable) {
        String label = node.label();
        Integer index = names.get(label);
        if (index == null) {
            index = names.size();
            names.put(label, index);
            if (index > 0) {
                nameTable.append(',');
            }
            appendJsString(nameTable, label);
        }
        out.append('[').append(index).append(',').append(node.totalBytes()).append(',').append(node.selfBytes())
                .append(',').append(node.totalObjects()).append(',').append(node.selfObjects())
                .append(',').append(base == null ? -1 : base.totalBytes());
        // The baseline's children by label, so that a wide node is matched in one pass.
        Map<String, CallTree.Node> baseChildren = new HashMap<>();
        if (base != null) {
            for (CallTree.Node child : base.children()) {
                baseChildren.putIfAbsent(child.label(), child);
            }
        }
        for (CallTree.Node child : node.children()) {
            out.append(',');
            appendNode(out, child, baseChildren.get(child.label()), diff, names, nameTable);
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
        return Tables.escapeHtml(text);
    }

    // Each $NAME of the template once, so that text put in (frame names) is never read as a marker.
    private static String fill(String template, Map<String, CharSequence> values) {
        StringBuilder out = new StringBuilder(template.length() + 64);
        int at = 0;
        while (true) {
            int mark = template.indexOf('$', at);
            if (mark < 0) {
                return out.append(template, at, template.length()).toString();
            }
            int end = mark + 1;
            while (end < template.length()
                    && (Character.isUpperCase(template.charAt(end)) || template.charAt(end) == '_')) {
                end++;
            }
            CharSequence value = values.get(template.substring(mark + 1, end));
            out.append(template, at, mark);
            if (value == null) {
                out.append('$');
                at = mark + 1;
            } else {
                out.append(value);
                at = end;
            }
        }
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
              #summary, #matches { color: #555; margin-bottom: 6px; }
              #controls { margin-bottom: 6px; display: flex; gap: 8px; align-items: center; }
              #search { width: 24em; }
              #graph { position: relative; width: 100%; }
              .frame { position: absolute; height: 17px; box-sizing: border-box; border: 1px solid #fff;
                       overflow: hidden; white-space: nowrap; text-overflow: ellipsis; padding: 0 3px;
                       line-height: 15px; cursor: pointer; border-radius: 2px; }
              .frame:hover { border-color: #333; }
              .frame.match { background: #e040fb !important; color: #fff; }
              .ancestor { opacity: 0.55; }
              #tip { position: fixed; display: none; background: #fffbe6; border: 1px solid #aaa; padding: 4px 6px;
                     pointer-events: none; max-width: 70%; word-break: break-all; box-shadow: 0 1px 4px #0003;
                     white-space: pre-line; }
            </style>
            </head>
            <body>
            <h1>$TITLE</h1>
            <div id="controls">
              <input id="search" type="search" placeholder="Search frames (text in the name)" aria-label="Search frames">
              <button id="invert" type="button">Inverted: allocating methods first</button>
            </div>
            <div id="summary"></div>
            <div id="matches"></div>
            <div id="graph"></div>
            <div id="tip"></div>
            <script>
            "use strict";
            const NAMES = $NAMES;
            const TREE = $TREE;
            const COUNTED = $COUNTED, DIFF = $DIFF, BASE_ALL = $BASE_ALL;
            // A node: [name, total, self, total objects, self objects, baseline total, children...]
            const NAME = 0, TOTAL = 1, SELF = 2, OBJECTS = 3, SELF_OBJECTS = 4, BASE = 5, HEAD = 6;
            const ROW = 17, MIN_WIDTH = 0.5;
            const graph = document.getElementById("graph"), tip = document.getElementById("tip");
            const searchBox = document.getElementById("search"), invertButton = document.getElementById("invert");
            const all = TREE[TOTAL];
            const fmt = n => n.toLocaleString("en-US");
            const share = (n, of) => of > 0 ? (100 * n / of).toFixed(2) + "%" : "0%";
            const isType = name => name.startsWith("new ") && name.indexOf("(") < 0;
            function color(node) {
              const name = NAMES[node[NAME]];
              if (DIFF && !inverted && node !== TREE) {
                const base = node[BASE];
                if (base < 0) return "hsl(285,60%,62%)";
                if (base === node[TOTAL]) return "hsl(0,0%,82%)";
                const change = Math.min(1, Math.abs(node[TOTAL] - base) / Math.max(base, 1));
                return node[TOTAL] > base ? `hsl(0,80%,${85 - 30 * change}%)` : `hsl(215,75%,${85 - 30 * change}%)`;
              }
              let h = 0;
              for (let i = 0; i < name.length; i++) h = (h * 31 + name.charCodeAt(i)) | 0;
              if (isType(name)) return `hsl(${115 + (h & 15)},45%,${60 + (h >>> 5 & 7)}%)`;
              const java = name.startsWith("java.") || name.startsWith("jdk.") || name.startsWith("sun.");
              return java ? `hsl(${200 + (h & 31)},45%,${68 + (h >>> 5 & 7)}%)`
                          : `hsl(${15 + (h & 31)},80%,${58 + (h >>> 5 & 11)}%)`;
            }
            function describe(node) {
              let text = `${NAMES[node[NAME]]}\\n${fmt(node[TOTAL])} bytes, ${share(node[TOTAL], all)} of all`;
              if (COUNTED) text += `, ${fmt(node[OBJECTS])} objects`;
              if (node[SELF] > 0) text += `\\nallocated here: ${fmt(node[SELF])} bytes` + (COUNTED ? `, ${fmt(node[SELF_OBJECTS])} objects` : "");
              if (DIFF && !inverted && node !== TREE) {
                text += node[BASE] < 0 ? "\\nnew: not in the baseline"
                    : `\\nbaseline ${fmt(node[BASE])} bytes, change ${node[TOTAL] >= node[BASE] ? "+" : ""}${fmt(node[TOTAL] - node[BASE])}`;
              }
              return text;
            }
            let query = "";
            const matches = node => query !== "" && NAMES[node[NAME]].toLowerCase().includes(query);
            function bar(node, x, width, depth, cls, path) {
              const el = document.createElement("div");
              el.className = "frame" + (cls ? " " + cls : "") + (matches(node) ? " match" : "");
              el.dataset.depth = depth;
              el.style.left = x + "px"; el.style.width = width + "px"; el.style.top = depth * ROW + "px";
              el.style.background = color(node);
              el.textContent = NAMES[node[NAME]];
              el.onmouseenter = () => { tip.textContent = describe(node); tip.style.display = "block"; };
              el.onmouseleave = () => { tip.style.display = "none"; };
              el.onclick = () => render(path);
              return el;
            }
            // The tree upside down, built on first use: each path that allocated, reversed, with the
            // allocating method (not the type it allocated) on top.
            let invertedTree = null;
            function invert() {
              const root = [0, 0, 0, 0, 0, -1];
              root.kids = new Map();
              const stack = [[TREE, HEAD, []]];
              while (stack.length) {
                const top = stack[stack.length - 1], node = top[0];
                if (top[1] >= node.length) { stack.pop(); continue; }
                const child = node[top[1]++], path = top[2].concat([child]);
                if (child[SELF] > 0 || child[SELF_OBJECTS] > 0) {
                  let at = root;
                  at[TOTAL] += child[SELF]; at[OBJECTS] += child[SELF_OBJECTS];
                  for (let i = path.length - 1; i >= 0; i--) {
                    const name = path[i][NAME];
                    if (isType(NAMES[name])) continue;
                    let next = at.kids.get(name);
                    if (!next) { next = [name, 0, 0, 0, 0, -1]; next.kids = new Map(); at.kids.set(name, next); at.push(next); }
                    next[TOTAL] += child[SELF]; next[OBJECTS] += child[SELF_OBJECTS];
                    at = next;
                  }
                  at[SELF] += child[SELF]; at[SELF_OBJECTS] += child[SELF_OBJECTS];
                }
                if (child.length > HEAD) stack.push([child, HEAD, path]);
              }
              const sort = [root];
              while (sort.length) {
                const node = sort.pop();
                const kids = node.splice(HEAD).sort((a, b) => b[TOTAL] - a[TOTAL]);
                node.push(...kids);
                sort.push(...kids);
              }
              return root;
            }
            let inverted = false, current = [TREE];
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
                for (let i = HEAD; i < node.length; i++) {
                  const child = node[i], cw = w * child[TOTAL] / (node[TOTAL] || 1);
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
              const view = inverted ? "Inverted: allocating methods on top, their callers below. " : "";
              document.getElementById("summary").textContent = view +
                  `${fmt(all)} bytes` + (COUNTED ? ` in ${fmt(TREE[OBJECTS])} objects` : "") + " allocated in all"
                  + (DIFF ? ` (baseline ${fmt(BASE_ALL)} bytes, change ${all >= BASE_ALL ? "+" : ""}${fmt(all - BASE_ALL)})` : "")
                  + (path.length > 1
                      ? `; showing ${NAMES[focus[NAME]]}: ${fmt(focus[TOTAL])} bytes (${share(focus[TOTAL], all)}). Click the top bar to zoom out.`
                      : ". Click a frame to zoom in.");
              showMatches();
            }
            // The bytes of matching frames, each path counted once: a match inside a match adds nothing.
            function showMatches() {
              const out = document.getElementById("matches");
              if (query === "") { out.textContent = ""; return; }
              let bytes = 0, frames = 0;
              const stack = [inverted ? invertedTree : TREE];
              while (stack.length) {
                const node = stack.pop();
                for (let i = HEAD; i < node.length; i++) {
                  const child = node[i];
                  if (matches(child)) { frames++; bytes += child[TOTAL]; } else stack.push(child);
                }
              }
              out.textContent = `"${searchBox.value}": ${fmt(bytes)} bytes, ${share(bytes, all)} of all` +
                  (frames === 0 ? ", no frame matches" : "");
            }
            function setView(invertIt) {
              inverted = invertIt;
              if (inverted && !invertedTree) invertedTree = invert();
              invertButton.textContent = inverted ? "Callers first (normal view)" : "Inverted: allocating methods first";
              render([inverted ? invertedTree : TREE]);
            }
            let pending = 0;
            searchBox.addEventListener("input", () => {
              clearTimeout(pending);
              pending = setTimeout(() => { query = searchBox.value.trim().toLowerCase(); render(current); }, 150);
            });
            invertButton.onclick = () => setView(!inverted);
            document.addEventListener("mousemove", e => {
              tip.style.left = Math.min(e.clientX + 12, window.innerWidth - tip.offsetWidth - 8) + "px";
              tip.style.top = e.clientY + 14 + "px";
            });
            window.addEventListener("resize", () => render(current));
            const settings = new URLSearchParams(location.hash.slice(1));
            if (settings.has("search")) { searchBox.value = settings.get("search"); query = searchBox.value.trim().toLowerCase(); }
            setView(settings.get("inverted") === "1");
            </script>
            </body>
            </html>
            """;
}
