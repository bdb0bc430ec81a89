/**
 * Allocation budgets for JUnit 5 tests: {@link orvelle.quillhaven.junit.MaxAllocation} and
 * {@link orvelle.quillhaven.junit.NoAllocation} on a test method or class. The JVM that runs the
 * tests needs the Quillhaven agent ({@code -agentpath:/path/to/libQuillhaven.so}).
 *
 * <pre>{@code
 * class RingBufferTest {
 *     @Test
 *     @NoAllocation
 *     void offerDoesNotAllocate() {
 *         ring.offer(value);
 *     }
 *
 *     @ParameterizedTest
 *     @ValueSource(ints = {16, 64, 1024})
 *     @MaxAllocation(bytes = 16 + 4 * 1024)
 *     void growingAllocatesOneArray(int capacity) {
 *         ring.growTo(capacity);
 *     }
 * }
 * }</pre>
 */
package orvelle.quillhaven.junit;
