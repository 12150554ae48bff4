#!/usr/bin/env python3
"""Writes the launcher's own five in-game mod jars into the resources folder.

The real mods are built elsewhere; these stand-ins are small but valid jars (a ZIP with
META-INF/MANIFEST.MF and META-INF/neoforge.mods.toml naming the mod) so the modpack step has
something to place and the game's mod loader something to list. Every entry carries a fixed
time stamp, so running the script again gives the same bytes. The jars are committed; run this
only when their content changes.

Usage: make_own_mods.py [<resources folder>]   (default: resources/ of this source tree)
"""
import os
import sys
import zipfile

# (file name, mod id, display name, description)
MODS = [
    ("velkoranauth-1.0.0.jar", "velkoranauth", "Velkoran Auth",
     "Hands the launcher's session to the Velkoran Community server."),
    ("vkcore-1.0.0.jar", "vkcore", "Velkoran Core",
     "Shared code of the Velkoran Community mods."),
    ("vkskin-1.0.0.jar", "vkskin", "Velkoran Skins",
     "Shows the skins players chose in the launcher."),
    ("vkvisuals-1.0.0.jar", "vkvisuals", "Velkoran Visuals",
     "Visual touches of the Velkoran Community server."),
    ("vkfix-1.0.0.jar", "vkfix", "Velkoran Fixes",
     "Small fixes for the Velkoran Community modpack."),
]
VERSION = "1.0.0"
STAMP = (2024, 1, 1, 0, 0, 0)


def manifest(mod_id):
    return (
        "Manifest-Version: 1.0\r\n"
        "Created-By: Velkoran Launcher build tools\r\n"
        f"Implementation-Title: {mod_id}\r\n"
        f"Implementation-Version: {VERSION}\r\n"
        "\r\n"
    )


def mods_toml(mod_id, name, description):
    return (
        'modLoader="javafml"\n'
        'loaderVersion="[4,)"\n'
        'license="All rights reserved"\n'
        "\n"
        "[[mods]]\n"
        f'modId="{mod_id}"\n'
        f'version="{VERSION}"\n'
        f'displayName="{name}"\n'
        'authors="Velkoran Community"\n'
        f'description="""{description}"""\n'
        "\n"
        f"[[dependencies.{mod_id}]]\n"
        'modId="neoforge"\n'
        'type="required"\n'
        'versionRange="[21.1,)"\n'
        'ordering="NONE"\n'
        'side="BOTH"\n'
    )


def entry(jar, name, text):
    info = zipfile.ZipInfo(name, date_time=STAMP)
    info.compress_type = zipfile.ZIP_DEFLATED
    info.external_attr = 0o644 << 16
    jar.writestr(info, text.encode("utf-8"))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "resources")
    os.makedirs(out_dir, exist_ok=True)
    for file_name, mod_id, name, description in MODS:
        path = os.path.join(out_dir, file_name)
        temp = path + ".tmp"
        with zipfile.ZipFile(temp, "w") as jar:
            entry(jar, "META-INF/MANIFEST.MF", manifest(mod_id))
            entry(jar, "META-INF/neoforge.mods.toml", mods_toml(mod_id, name, description))
        os.replace(temp, path)
        print(path)


if __name__ == "__main__":
    main()
