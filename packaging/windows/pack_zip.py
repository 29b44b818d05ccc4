#!/usr/bin/env python3
"""Packs a folder into a zip as Windows packs one: each entry made on a FAT-type system
(no Unix modes, no Unix extra fields), a file with the archive attribute, the folder with
the folder attribute; entries in name order, times in UTC, deflated.

    pack_zip.py STAGE FOLDER OUTPUT_ZIP

STAGE/FOLDER is packed as FOLDER/ and its files. With SOURCE_DATE_EPOCH set, every entry
carries that time; otherwise each its file's own."""
import os
import sys
import time
import zipfile

FILE_ATTRIBUTE_DIRECTORY = 0x10
FILE_ATTRIBUTE_ARCHIVE = 0x20
MADE_ON_FAT = 0


def entry(name, path, attributes):
    epoch = os.environ.get('SOURCE_DATE_EPOCH')
    seconds = int(epoch) if epoch else int(os.stat(path).st_mtime)
    # A zip's time cannot be before 1980.
    stamp = time.gmtime(max(seconds, 315532800))[:6]
    info = zipfile.ZipInfo(name, date_time=stamp)
    info.create_system = MADE_ON_FAT
    info.external_attr = attributes
    info.compress_type = zipfile.ZIP_DEFLATED if attributes == FILE_ATTRIBUTE_ARCHIVE else zipfile.ZIP_STORED
    return info


def main():
    stage, folder, output = sys.argv[1:4]
    root = os.path.join(stage, folder)
    with zipfile.ZipFile(output, 'w', compresslevel=9) as archive:
        archive.writestr(entry(folder + '/', root, FILE_ATTRIBUTE_DIRECTORY), b'')
        for name in sorted(os.listdir(root)):
            path = os.path.join(root, name)
            if not os.path.isfile(path) or os.path.islink(path):
                sys.exit(f'pack_zip: {path} is not a plain file')
            with open(path, 'rb') as data:
                archive.writestr(entry(folder + '/' + name, path, FILE_ATTRIBUTE_ARCHIVE), data.read())


if __name__ == '__main__':
    main()
