#!/usr/bin/env python3
"""Writes a zip of one folder with its members sorted by name, each stamped with one time
and carrying nothing of the machine that packed it (no owner, no access or change time):

    python3 dist/zip_sorted.py OUT.zip STAGE FOLDER EPOCH

packs STAGE/FOLDER as FOLDER/... into OUT.zip, every member dated EPOCH (UTC)."""
import os
import sys
import time
import zipfile


def main(out, stage, folder, epoch):
    # A zip's dates are two-second local times from 1980 on; UTC keeps them machine-free.
    stamp = time.gmtime(max(int(epoch), 315532800))[:6]
    members = []
    for dirpath, _, filenames in os.walk(os.path.join(stage, folder)):
        for name in filenames:
            path = os.path.join(dirpath, name)
            members.append(os.path.relpath(path, stage).replace(os.sep, "/"))
    if not members:
        sys.exit(f"zip: nothing staged in {stage}/{folder}")
    with zipfile.ZipFile(out, "w") as z:
        for member in sorted(members):
            path = os.path.join(stage, member)
            info = zipfile.ZipInfo(member, stamp)
            info.create_system = 3  # Unix, so the mode below is read
            info.external_attr = (os.stat(path).st_mode & 0o100755 | 0o100644) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            with open(path, "rb") as f:
                z.writestr(info, f.read(), compresslevel=9)


if __name__ == "__main__":
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    main(*sys.argv[1:])
