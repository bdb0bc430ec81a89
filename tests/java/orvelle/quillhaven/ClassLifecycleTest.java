package orvelle.quillhaven;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.io.InputStream;
import java.io.UncheckedIOException;
import java.lang.instrument.ClassDefinition;
import java.lang.instrument.Instrumentation;
import java.lang.ref.WeakReference;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.TreeMap;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.jar.Attributes;
import java.util.jar.JarOutputStream;
import java.util.jar.Manifest;
import org.junit.jupiter.api.Test;

/**
 * The collectors name a class or method once and find the name again later; these tests unload
 * classes and redefine them under the collectors, in a real JVM, and check the names and the
 * bytes that come out.
 */
class ClassLifecycleTest {
    private static final String RELOADABLE = Reloadable.class.getName();
    private static final String RELOADABLE_SIGNATURE = "L" + RELOADABLE.replace('.', '/') + ";";
    private static final int PER_GENERATION = 40;

    /** Loaded again by each new {@link ChildFirst} loader; refers to nothing but itself and java.lang. */
    public static final class Reloadable implements Runnable {
        static Object[] kept = new Object[2 * PER_GENERATION];

        @Override
        public void run() {
            Object[] into = kept;
            for (int i = 0; i < PER_GENERATION; i++) {
                into[2 * i] = new Reloadable();      // 16 bytes
                into[2 * i + 1] = new byte[100];     // 120 bytes
            }
        }
    }

    /** Defines {@link Reloadable} itself from the test jar's bytes; everything else comes from the parent. */
    static final class ChildFirst extends ClassLoader {
        ChildFirst() {
            super(ClassLifecycleTest.class.getClassLoader());
        }

        @Override
        protected Class<?> loadClass(String name, boolean resolve) throws ClassNotFoundException {
            if (!name.equals(RELOADABLE)) {
                return super.loadClass(name, resolve);
            }
            synchronized (getClassLoadingLock(name)) {
                Class<?> loaded = findLoadedClass(name);
                if (loaded == null) {
                    byte[] bytes = classBytes(Reloadable.class);
                    loaded = defineClass(name, bytes, 0, bytes.length);
                }
                return loaded;
            }
        }
    }

    static byte[] classBytes(Class<?> type) {
        String resource = type.getName().replace('.', '/') + ".class";
        try (InputStream in = type.getClassLoader().getResourceAsStream(resource)) {
            return in.readAllBytes();
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
    }

    /** Loads a fresh Reloadable, runs it, and returns a weak reference to its class. */
    private static WeakReference<Class<?>> runGeneration() throws Exception {
        Class<?> type = new ChildFirst().loadClass(RELOADABLE);
        assertFalse(type == Reloadable.class, "not a class of its own");
        Runnable instance = (Runnable) type.getDeclaredConstructor().newInstance();
        instance.run();
        return new WeakReference<>(type);
    }

    private static void awaitUnloading(WeakReference<Class<?>> type) throws InterruptedException {
        for (int i = 0; i < 20 && type.get() != null; i++) {
            System.gc();
            Thread.sleep(20);
        }
        assertNull(type.get(), "the dropped loader's class was not unloaded");
    }

    private static void collect(TrieNode node, String key, String wanted, List<TrieNode> into) {
        if (key.equals(wanted)) {
            into.add(node);
        }
        node.children().forEach((k, child) -> collect(child, k, wanted, into));
    }

    private static void keys(TrieNode node, List<String> into) {
        node.children().forEach((k, child) -> {
            into.add(k);
            keys(child, into);
        });
    }

    private static long sumOfSums(TrieNode node) {
        long children = 0;
        for (TrieNode child : node.children().values()) {
            children += sumOfSums(child);
        }
        assertEquals(node.totalBytes(), node.selfBytes() + children);
        return node.totalBytes();
    }

    @Test
    void aClassOfADroppedLoaderAndItsSuccessorOfTheSameNameShareTheirKeysAcrossUnloading() throws Exception {
        try (CallTreeCollector calls = new CallTreeCollector()) {
            try (ProfilingSession session = ProfilingSession.start(calls)) {
                TestSupport.onNewThread(() -> {
                    try {
                        awaitUnloading(runGeneration());
                        awaitUnloading(runGeneration());
                        runGeneration();
                    } catch (Exception e) {
                        throw new AssertionError(e);
                    }
                });
            }
            TrieNode root = calls.root();
            sumOfSums(root);
            List<TrieNode> runs = new ArrayList<>();
            collect(root, "", RELOADABLE_SIGNATURE + "::run()V", runs);
            assertEquals(1, runs.size(), "one node for the method of all three classes of one name");
            assertEquals(3L * PER_GENERATION * (16 + 120), runs.get(0).selfBytes());
            List<String> all = new ArrayList<>();
            keys(root, all);
            for (String key : all) {
                assertTrue(key.matches("L[^;]+;.*::[^(]+\\(.*\\).+"), "not a frame key: " + key);
            }
        }
    }

    @Test
    void perTypeCountsOfOneNameAddUpAcrossUnloading() throws Exception {
        try (PerTypeCollector types = new PerTypeCollector()) {
            try (ProfilingSession session = ProfilingSession.start(types)) {
                TestSupport.onNewThread(() -> {
                    try {
                        awaitUnloading(runGeneration());
                        awaitUnloading(runGeneration());
                        runGeneration();
                    } catch (Exception e) {
                        throw new AssertionError(e);
                    }
                });
            }
            // Per generation: the instance that newInstance makes, and those of run().
            assertEquals(3L * (PER_GENERATION + 1) * 16, types.bySignature().get(RELOADABLE_SIGNATURE));
        }
    }

    @Test
    void redefiningAClassWhileItsMethodsRunAndATreeRecordsKeepsNamesAndBytes() throws Exception {
        Path agent = Files.createTempFile("quillhaven-redefine-agent", ".jar");
        try {
            Manifest manifest = new Manifest();
            manifest.getMainAttributes().put(Attributes.Name.MANIFEST_VERSION, "1.0");
            manifest.getMainAttributes().putValue("Premain-Class", RedefiningChild.class.getName());
            manifest.getMainAttributes().putValue("Can-Redefine-Classes", "true");
            try (JarOutputStream jar = new JarOutputStream(Files.newOutputStream(agent), manifest)) {
                // The agent class itself comes from the class path, which has the test jar.
            }
            ChildJvm.Result result = ChildJvm.run(RedefiningChild.class,
                    List.of(ChildJvm.agentOption(), "-javaagent:" + agent), "run");
            String context = result.output();
            assertEquals(0, result.exitCode(), context);
            assertTrue(context.contains("REDEFINED OK"), context);
            assertFalse(context.contains("WARNING"), context);
        } finally {
            Files.deleteIfExists(agent);
        }
    }

    /**
     * A child JVM with itself as -javaagent: a thread keeps running {@link Target#spin} (whose
     * frames become obsolete methods when the class is redefined under them) inside a call-tree
     * session while the main thread redefines Target with a changed constant, over and over.
     */
    static final class RedefiningChild {
        static volatile Instrumentation instrumentation;

        public static void premain(String options, Instrumentation inst) {
            instrumentation = inst;
        }

        public static void main(String[] args) throws Exception {
            byte[] original = classBytes(Target.class);
            byte[] changed = original.clone();
            int at = indexOfMarker(original);
            changed[at + 4] = 2;  // 0x5EED0001 -> 0x5EED0002: a method body no longer equivalent
            String prefix = "L" + Target.class.getName().replace('.', '/') + ";::";
            Target.spin(1_000_000);  // resolves and loads outside the session

            AtomicBoolean done = new AtomicBoolean();
            long[] iterations = new long[1];
            int redefinitions = 0;
            try (CallTreeCollector calls = new CallTreeCollector()) {
                try (ProfilingSession session = ProfilingSession.start(calls)) {
                    Thread worker = new Thread(() -> {
                        while (!done.get()) {
                            iterations[0] += Target.spin(3_000_000);
                        }
                    }, "spinning");
                    worker.start();
                    for (int i = 0; i < 30; i++) {
                        Thread.sleep(5);
                        instrumentation.redefineClasses(new ClassDefinition(Target.class, i % 2 == 0 ? changed : original));
                        redefinitions++;
                    }
                    done.set(true);
                    worker.join();
                }
                TrieNode root = calls.root();
                Map<String, long[]> own = new TreeMap<>();
                sum(root, "", prefix, own);
                check(own.keySet().equals(java.util.Set.of(prefix + "spin(J)J", prefix + "step()V")),
                        "Target's keys: " + own.keySet());
                check(own.get(prefix + "spin(J)J")[0] == iterations[0] * 120, "spin: " + own.get(prefix + "spin(J)J")[0]
                        + " bytes for " + iterations[0] + " iterations");
                check(own.get(prefix + "step()V")[0] == iterations[0] * 16, "step: " + own.get(prefix + "step()V")[0]);
                check(own.get(prefix + "step()V")[1] == 1, "one node for step under the obsolete and current spin");
            }
            System.out.println("REDEFINED OK " + redefinitions + " redefinitions, " + iterations[0] + " iterations");
        }

        /** Per key starting with prefix: self bytes summed over every node so keyed, and the node count. */
        private static void sum(TrieNode node, String key, String prefix, Map<String, long[]> into) {
            if (key.startsWith(prefix)) {
                long[] entry = into.computeIfAbsent(key, k -> new long[2]);
                entry[0] += node.selfBytes();
                entry[1]++;
            }
            node.children().forEach((k, child) -> sum(child, k, prefix, into));
        }

        private static void check(boolean condition, String message) {
            if (!condition) {
                throw new AssertionError(message);
            }
        }

        private static int indexOfMarker(byte[] bytes) {
            // CONSTANT_Integer (tag 3) holding 0x5EED0001.
            for (int i = 0; i + 4 < bytes.length; i++) {
                if (bytes[i] == 3 && bytes[i + 1] == 0x5E && bytes[i + 2] == (byte) 0xED && bytes[i + 3] == 0
                        && bytes[i + 4] == 1) {
                    return i;
                }
            }
            throw new AssertionError("marker constant not found");
        }
    }

    /** Redefined under a running spin; its allocations are counted by the loop itself. */
    static final class Target {
        static final Object[] KEPT = new Object[128];
        static volatile int marker;

        static long spin(long nanos) {
            long end = System.nanoTime() + nanos;
            long i = 0;
            while (System.nanoTime() < end) {
                KEPT[(int) (i & 63)] = new byte[100];
                step();
                i++;
            }
            marker = 0x5EED0001;
            return i;
        }

        static void step() {
            KEPT[64] = new Object();
        }
    }
}
