#!/usr/bin/env python3
"""zip_folder.py OUTPUT_ZIP BASE FOLDER: zips BASE/FOLDER, the folder and everything in it,
as a Windows zip: the same bytes from the same files wherever and whoever packs them.

The entries are sorted by name, each folder before what it holds; they are made on
"MS-DOS" (0) with Windows attributes only (directory or archive, read-only where the file
is not writable), with no Unix modes, owners or extra fields; every entry carries the time
SOURCE_DATE_EPOCH gives when it is set (else the file's own), as the zip's local time in
UTC; files are deflated at level 9.
"""
import os
import stat
import sys
import time
import zipfile

DOS_READ_ONLY = 0x01
DOS_DIRECTORY = 0x10
DOS_ARCHIVE = 0x20
# The earliest time a zip entry can carry.
ZIP_EPOCH = (1980, 1, 1, 0, 0, 0)


def entry_time(path, fixed):
    seconds = fixed if fixed is not None else int(os.lstat(path).st_mtime)
    return max(tuple(time.gmtime(seconds))[:6], ZIP_EPOCH)


def walk(base, folder):
    """The folder's entries: (name in the zip, path), folders with a trailing slash."""
    entries = []
    for top, dirs, files in os.walk(os.path.join(base, folder)):
        relative = os.path.relpath(top, base).replace(os.sep, "/")
        entries.append((relative + "/", top))
        for name in files:
            entries.append((relative + "/" + name, os.path.join(top, name)))
    # "a/" sorts before "a/b" and "a-b/": compare the names' parts, not the strings.
    return sorted(entries, key=lambda entry: entry[0].rstrip("/").split("/"))


def main():
    if len(sys.argv) != 4:
        sys.exit("usage: zip_folder.py OUTPUT_ZIP BASE FOLDER")
    output, base, folder = sys.argv[1:]
    fixed = os.environ.get("SOURCE_DATE_EPOCH")
    if fixed is not None:
        if not fixed.isdigit():
            sys.exit("zip_folder.py: SOURCE_DATE_EPOCH is not a number: " + fixed)
        fixed = int(fixed)
    with zipfile.ZipFile(output, "w") as archive:
        for name, path in walk(base, folder):
            mode = os.lstat(path).st_mode
            if not (stat.S_ISDIR(mode) or stat.S_ISREG(mode)):
                sys.exit("zip_folder.py: %s is neither a file nor a folder" % path)
            info = zipfile.ZipInfo(name, entry_time(path, fixed))
            info.create_system = 0
            if stat.S_ISDIR(mode):
                info.external_attr = DOS_DIRECTORY
                archive.writestr(info, b"")
                continue
            info.external_attr = DOS_ARCHIVE | (0 if mode & stat.S_IWUSR else DOS_READ_ONLY)
            info.compress_type = zipfile.ZIP_DEFLATED
            with open(path, "rb") as source:
                archive.writestr(info, source.read(), compresslevel=9)


if __name__ == "__main__":
    main()
