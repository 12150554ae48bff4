package velkoran.installer.standin;

import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardCopyOption;

/**
 * Stands in for the mod loader's installer, run as "java -jar installer.jar --installClient DIR":
 * like the real one it refuses a folder without launcher_profiles.json or without the vanilla
 * client, then writes the files listed in its resource "install/files.txt" (its version JSON and
 * client jar) below DIR. A resource "install/fail.txt" makes it fail with that text instead.
 */
public final class Installer {
    private Installer() {}

    public static void main(String[] args) throws Exception {
        if (args.length != 2 || !args[0].equals("--installClient")) {
            System.err.println("usage: --installClient <game folder>");
            System.exit(2);
        }
        Path game = Paths.get(args[1]);
        String failure = resource("fail.txt");
        if (failure != null) {
            System.out.println("Installing the client");
            System.err.write(failure.getBytes(StandardCharsets.UTF_8));
            System.err.flush();
            System.exit(1);
        }
        if (!Files.exists(game.resolve("launcher_profiles.json"))) {
            System.err.println("There is no launcher profile in " + game + ", the launcher must run first");
            System.exit(1);
        }
        Path vanilla = game.resolve("versions/1.21.1/1.21.1.jar");
        if (!Files.isRegularFile(vanilla)) {
            System.err.println("The vanilla client is missing: " + vanilla);
            System.exit(1);
        }
        for (String line : resource("files.txt").split("\n")) {
            String rel = line.trim();
            if (rel.isEmpty()) continue;
            Path target = game.resolve(rel);
            Files.createDirectories(target.getParent());
            try (InputStream in = Installer.class.getResourceAsStream("/install/" + rel)) {
                Files.copy(in, target, StandardCopyOption.REPLACE_EXISTING);
            }
            System.out.println("Installed " + rel);
        }
        System.out.println("Successfully installed client into launcher.");
    }

    private static String resource(String name) throws Exception {
        try (InputStream in = Installer.class.getResourceAsStream("/install/" + name)) {
            return in == null ? null : new String(in.readAllBytes(), StandardCharsets.UTF_8);
        }
    }
}
