/**
 * Exact heap-allocation measurement inside a running JVM, with the Quillhaven agent loaded
 * ({@code -agentpath:/path/to/libQuillhaven.so}, or {@link orvelle.quillhaven.Quillhaven#attach()}).
 *
 * <p>A measurement installs one collector, and optionally one filter, for a stretch of execution:
 * <ul>
 *   <li>{@link orvelle.quillhaven.TotalsCollector}: the bytes allocated;</li>
 *   <li>{@link orvelle.quillhaven.PerTypeCollector}: the bytes per class;</li>
 *   <li>{@link orvelle.quillhaven.CallTreeCollector}: the bytes per call path, as a tree;</li>
 *   <li>{@link orvelle.quillhaven.Filters}: only chosen classes, or only chosen threads.</li>
 * </ul>
 *
 * <pre>{@code
 * // One call:
 * long bytes = Allocations.onCurrentThread().bytes(() -> parser.parse(input));
 *
 * // A session, with the collector read afterwards:
 * try (CallTreeCollector calls = new CallTreeCollector();
 *      ThreadFilter mine = Filters.currentThread()) {
 *     try (ProfilingSession session = ProfilingSession.start(calls, mine)) {
 *         parser.parse(input);
 *     }
 *     System.out.print(calls.tree().format(20, 0.01));
 *     FlameGraph.write(calls.tree(), "parse", Path.of("parse.html"));
 * }
 *
 * // A budget in a test:
 * AllocationAssertions.assertAllocatesAtMost(1_024, () -> parser.parse(input));
 * }</pre>
 *
 * <p>Only one session is active at a time. Collectors and filters live in native memory until
 * they are closed; results stay readable after their session, and reading never resets them.
 */
package orvelle.quillhaven;
