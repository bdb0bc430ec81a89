package orvelle.quillhaven.examples;

import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.TreeMap;

/**
 * A small program with a few distinct allocation paths, to be profiled by the launcher: it makes
 * a text, splits it into words, counts them, and formats a report.
 */
public final class WordReport {
    private static final String[] WORDS = {"quill", "haven", "heap", "byte", "thread", "class", "stack", "frame"};

    public static void main(String[] args) {
        int lines = args.length > 0 ? Integer.parseInt(args[0]) : 20_000;
        List<String> text = makeText(lines);
        Map<String, Integer> counts = countWords(text);
        String report = formatReport(counts);
        System.out.println(report.lines().count() + " report lines for " + text.size() + " text lines");
    }

    static List<String> makeText(int lines) {
        List<String> text = new ArrayList<>();
        for (int i = 0; i < lines; i++) {
            StringBuilder line = new StringBuilder();
            for (int w = 0; w < 8; w++) {
                line.append(WORDS[(i * 7 + w * 3) % WORDS.length]).append(i % 97).append(' ');
            }
            text.add(line.toString());
        }
        return text;
    }

    static Map<String, Integer> countWords(List<String> text) {
        Map<String, Integer> counts = new HashMap<>();
        for (String line : text) {
            for (String word : line.split(" ")) {
                counts.merge(word, 1, Integer::sum);
            }
        }
        return counts;
    }

    static String formatReport(Map<String, Integer> counts) {
        StringBuilder report = new StringBuilder();
        for (Map.Entry<String, Integer> entry : new TreeMap<>(counts).entrySet()) {
            report.append(String.format("%-12s %6d%n", entry.getKey(), entry.getValue()));
        }
        return report.toString();
    }
}
