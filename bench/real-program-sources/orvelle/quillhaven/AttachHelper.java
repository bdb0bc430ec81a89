package orvelle.quillhaven;

import com.sun.tools.attach.VirtualMachine;

/** Loads the agent into a JVM through the attach API; also run as a helper process by {@link Quillhaven}. */
final class AttachHelper {
    private AttachHelper() {}

    static void load(String pid, String library) throws Exception {
        VirtualMachine vm = VirtualMachine.attach(pid);
        try {
            vm.loadAgentPath(library);
        } finally {
            vm.detach();
        }
    }

    /** {@code AttachHelper <pid> <library>}: exits 0 once the agent is loaded. */
    public static void main(String[] args) {
        try {
            load(args[0], args[1]);
        } catch (Exception e) {
            System.out.println(e);
            System.exit(1);
        }
    }
}
