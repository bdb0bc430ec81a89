/**
 * Exact heap-allocation measurement inside a running JVM, with the Quillhaven agent loaded
 * ({@code -agentpath:/path/to/libQuillhaven.so}, or {@link orvelle.quillhaven.Quillhaven#attach()}).
 *
 * <p>A measurement installs one collector, and optionally one filter, for a stretch of execution:
 * <ul>
 *   <li>{@link orvelle.quillhaven.TotalsCollector}: the bytes allocated;</li>
 *   <li>{@link orvelle.quillhaven.PerTypeCollector}: the bytes and objects per class;</li>
 *   <li>{@link orvelle.quillhaven.CallTreeCollector}: the bytes and objects per call path, as a
 *       tree, optionally ending each path in the allocated type;</li>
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
 *     CallTree tree = calls.tree();          // starts at the frame that started the session
 *     System.out.print(tree.format(20, 0.01));
 *     System.out.print(tree.sitesTable(10)); // the methods that allocate the most themselves
 *     FlameGraph.write(tree, "parse", Path.of("parse.html"));
 * }
 *
 * // A budget in a test:
 * AllocationAssertions.assertAllocatesAtMost(1_024, () -> parser.parse(input));
 * }</pre>
 *
 * <p>Reports compare: {@link orvelle.quillhaven.CallTree#diff}, {@link orvelle.quillhaven.TypeAllocations#diff}
 * and the launcher's {@code --baseline} say what grew, shrank and is new.
 *
 * <p>Sessions nest and run concurrently: a measurement inside another one, or on several threads
 * at once, gets exactly what it would get alone (see {@link orvelle.quillhaven.ProfilingSession}).
 * Collectors and filters live in native memory until
 * they are closed; results stay readable after their session, and reading never resets them.
 */
package orvelle.quillhaven;
