package velkoran.game.standin;

import java.lang.management.ManagementFactory;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardCopyOption;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Map;
import java.util.TreeMap;
import java.util.TreeSet;

/**
 * Stands in for the game: records what the JVM was given (arguments, JVM options, system
 * properties, environment, the modules of the boot layer) in "standin-record.json" in its working
 * folder, writes a few lines, and runs until it is ended. A file "standin-exit" in the working
 * folder holding a number makes it exit with that code.
 */
public final class Main {
    private Main() {}

    public static void main(String[] args) throws Exception {
        Path here = Paths.get(System.getProperty("user.dir"));
        Module me = Main.class.getModule();
        Module base = Object.class.getModule();

        Map<String, Object> record = new TreeMap<>();
        record.put("args", Arrays.asList(args));
        record.put("jvmOptions", ManagementFactory.getRuntimeMXBean().getInputArguments());
        record.put("commandLine", commandLine());
        Map<String, Object> properties = new TreeMap<>();
        for (String name : System.getProperties().stringPropertyNames()) properties.put(name, System.getProperty(name));
        record.put("properties", properties);
        Map<String, Object> env = new TreeMap<>();
        for (String name : new String[] {"VELKORAN_AUTH_TOKEN", "VELKORAN_AUTH_NICK", "VELKORAN_AUTH_UUID"}) {
            String value = System.getenv(name);
            if (value != null) env.put(name, value);
        }
        record.put("env", env);
        TreeSet<String> modules = new TreeSet<>();
        for (Module m : ModuleLayer.boot().modules()) modules.add(m.getName());
        record.put("modules", new ArrayList<>(modules));
        record.put("mainModule", me.getName());
        record.put("javaUtilJarOpen", base.isOpen("java.util.jar", me));
        record.put("sunSecurityUtilExported", base.isExported("sun.security.util", me));
        record.put("pid", ProcessHandle.current().pid());

        Path part = here.resolve("standin-record.json.part");
        Files.write(part, json(record).getBytes(StandardCharsets.UTF_8));
        Files.move(part, here.resolve("standin-record.json"), StandardCopyOption.ATOMIC_MOVE,
                StandardCopyOption.REPLACE_EXISTING);

        System.out.println("[stand-in] game started for " + System.getProperty("velkoran.auth.nick"));
        System.out.println("   ");
        System.out.println("");
        System.err.println("[stand-in] loading 3 mods\r");
        System.out.println("[stand-in] world ready");
        System.out.flush();
        System.err.flush();

        Path exit = here.resolve("standin-exit");
        while (true) {
            if (Files.exists(exit)) {
                int code = Integer.parseInt(new String(Files.readAllBytes(exit), StandardCharsets.UTF_8).trim());
                for (int i = 1; i <= 14; i++) System.out.println("[stand-in] closing step " + i);
                System.out.flush();
                System.exit(code);
            }
            Thread.sleep(50);
        }
    }

    private static List<String> commandLine() {
        List<String> out = new ArrayList<>();
        try {
            byte[] raw = Files.readAllBytes(Paths.get("/proc/self/cmdline"));
            int start = 0;
            for (int i = 0; i < raw.length; i++) {
                if (raw[i] == 0) {
                    out.add(new String(raw, start, i - start, StandardCharsets.UTF_8));
                    start = i + 1;
                }
            }
        } catch (Exception e) {
            out.add("unreadable: " + e);
        }
        return out;
    }

    private static String json(Object value) {
        StringBuilder out = new StringBuilder();
        write(out, value);
        return out.toString();
    }

    private static void write(StringBuilder out, Object value) {
        if (value == null) {
            out.append("null");
        } else if (value instanceof Boolean || value instanceof Number) {
            out.append(value);
        } else if (value instanceof Map) {
            out.append('{');
            boolean first = true;
            for (Map.Entry<?, ?> e : ((Map<?, ?>) value).entrySet()) {
                if (!first) out.append(',');
                first = false;
                write(out, String.valueOf(e.getKey()));
                out.append(':');
                write(out, e.getValue());
            }
            out.append('}');
        } else if (value instanceof List) {
            out.append('[');
            boolean first = true;
            for (Object item : (List<?>) value) {
                if (!first) out.append(',');
                first = false;
                write(out, item);
            }
            out.append(']');
        } else {
            String s = value.toString();
            out.append('"');
            for (int i = 0; i < s.length(); i++) {
                char c = s.charAt(i);
                if (c == '"' || c == '\\') out.append('\\').append(c);
                else if (c < 0x20) out.append(String.format("\\u%04x", (int) c));
                else out.append(c);
            }
            out.append('"');
        }
    }
}
