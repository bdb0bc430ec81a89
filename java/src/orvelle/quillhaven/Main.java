package orvelle.quillhaven;

import java.net.MalformedURLException;
import java.net.URL;
import java.net.URLClassLoader;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;

/**
 * The runnable jar: {@code java -jar quillhaven.jar run ...} profiles a program's whole run (the
 * {@link Launcher}, with the agent attached when it is not loaded), {@code attach <pid> ...}
 * profiles a running JVM for a while.
 */
public final class Main {
    private static final String USAGE = String.join("\n",
            "usage: java -jar quillhaven.jar <command> [options]",
            "  run [--class-path PATH] [--by total|type|tree|sites] [--threads all|main] [--out FILE] [--title TEXT] <main class> [args...]",
            "      runs the program and reports what it allocated, from main to exit",
            "  attach <pid> [--by total|type|tree|sites] [--threads all|main] [--duration SECONDS] [--out FILE] [--title TEXT]",
            "      loads the agent into a running JVM, profiles it for SECONDS (default 10) and writes the report",
            "  help",
            "      prints this");

    private Main() {}

    /** Runs one command; exits with 2 on bad arguments and 1 when a command fails. */
    public static void main(String[] args) throws Throwable {
        if (args.length == 0) {
            System.err.println(USAGE);
            System.exit(Launcher.USAGE);
            return;
        }
        String[] rest = Arrays.copyOfRange(args, 1, args.length);
        switch (args[0]) {
            case "run" -> run(rest);
            case "attach" -> System.exit(AttachCommand.run(rest, System.out, System.err));
            case "help", "--help", "-h" -> System.out.println(USAGE);
            default -> {
                System.err.println("Quillhaven: unknown command '" + args[0] + "'\n" + USAGE);
                System.exit(Launcher.USAGE);
            }
        }
    }

    /** The Launcher, with the program's classes from --class-path when given (java -jar ignores -cp). */
    private static void run(String[] args) throws Throwable {
        int i = 0;
        List<URL> classPath = new ArrayList<>();
        while (i + 1 < args.length && (args[i].equals("--class-path") || args[i].equals("-cp"))) {
            for (String entry : args[i + 1].split(java.io.File.pathSeparator)) {
                if (!entry.isEmpty()) {
                    try {
                        classPath.add(Path.of(entry).toAbsolutePath().toUri().toURL());
                    } catch (MalformedURLException e) {
                        System.err.println("Quillhaven: bad class path entry '" + entry + "': " + e.getMessage());
                        System.exit(Launcher.USAGE);
                    }
                }
            }
            i += 2;
        }
        if (!classPath.isEmpty()) {
            ClassLoader program = new URLClassLoader("program", classPath.toArray(new URL[0]), ClassLoader.getSystemClassLoader());
            Thread.currentThread().setContextClassLoader(program);
        }
        Launcher.main(Arrays.copyOfRange(args, i, args.length));
    }
}
