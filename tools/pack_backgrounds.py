#!/usr/bin/env python3
"""Build-time generator: packs the built-in background pictures into the ZIP archive the program
carries. Entries keep the order given, Deflate-compressed, without folders or comment; the fixed
date makes the archive the same on every build.

Usage: pack_backgrounds.py <out.zip> <picture>...
"""
import os
import sys
import zipfile


def main():
    out, pictures = sys.argv[1], sys.argv[2:]
    with zipfile.ZipFile(out, "w") as archive:
        for path in pictures:
            info = zipfile.ZipInfo(os.path.basename(path), date_time=(1980, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = 0o644 << 16
            with open(path, "rb") as f:
                archive.writestr(info, f.read(), compresslevel=9)


if __name__ == "__main__":
    main()
