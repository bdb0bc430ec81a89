package orvelle.quillhaven;

import java.util.List;
import java.util.Locale;

/** The text tables of the reports: right-aligned counts, then what they count. */
final class Tables {
    private Tables() {}

    /** One row: bytes, objects (-1 when not counted), share of all bytes, and what is counted. */
    static String[] row(long bytes, long objects, double share, String what) {
        return new String[] {
            String.format(Locale.ROOT, "%,d", bytes), objects < 0 ? "" : String.format(Locale.ROOT, "%,d", objects),
            String.format(Locale.ROOT, "%.1f%%", 100 * share), what
        };
    }

    /** The rows under a heading {@code bytes  objects  share  what}, the objects column only when counted. */
    static String format(List<String[]> rows, boolean counted, String what) {
        int bytesWidth = "bytes".length();
        int objectsWidth = "objects".length();
        for (String[] r : rows) {
            bytesWidth = Math.max(bytesWidth, r[0].length());
            objectsWidth = Math.max(objectsWidth, r[1].length());
        }
        String format = counted ? "  %" + bytesWidth + "s  %" + objectsWidth + "s  %6s  %s%n"
                : "  %" + bytesWidth + "s%s  %6s  %s%n";
        StringBuilder out = new StringBuilder();
        out.append(String.format(Locale.ROOT, format, "bytes", counted ? "objects" : "", "share", what));
        for (String[] r : rows) {
            out.append(String.format(Locale.ROOT, format, (Object[]) r));
        }
        return out.toString();
    }

    /** Text for an HTML page. */
    static String escapeHtml(String text) {
        return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace("\"", "&quot;");
    }

    /** A self-contained HTML page with one table: the heading row, then the rows. */
    static String html(String title, String summary, String[] heading, List<String[]> rows) {
        StringBuilder out = new StringBuilder();
        out.append("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>")
                .append(escapeHtml(title)).append("</title>\n<style>\n")
                .append("  body { font: 13px system-ui, sans-serif; margin: 16px; color: #222; }\n")
                .append("  h1 { font-size: 16px; } table { border-collapse: collapse; }\n")
                .append("  th, td { padding: 2px 10px; border-bottom: 1px solid #ddd; }\n")
                .append("  td.n { text-align: right; font-variant-numeric: tabular-nums; } th { text-align: left; }\n")
                .append("</style>\n</head>\n<body>\n<h1>").append(escapeHtml(title)).append("</h1>\n<p>")
                .append(escapeHtml(summary)).append("</p>\n<table>\n<tr>");
        for (String h : heading) {
            out.append("<th>").append(escapeHtml(h)).append("</th>");
        }
        out.append("</tr>\n");
        for (String[] r : rows) {
            out.append("<tr>");
            for (int i = 0; i < r.length; i++) {
                out.append(i < r.length - 1 ? "<td class=\"n\">" : "<td>").append(escapeHtml(r[i])).append("</td>");
            }
            out.append("</tr>\n");
        }
        return out.append("</table>\n</body>\n</html>\n").toString();
    }
}
