"""Checksum-list text built independently of the program, for the suites' expectations:
entries as calculate mode writes them, lists, and the display prefix of a compare result."""
import os
import zlib


def crc(data):
    return b"%08X" % (zlib.crc32(data) & 0xFFFFFFFF)


class Lists:
    def __init__(self, h):
        self.h = h

    def is_short(self, name):
        # Judged on the name without a directory (or drive), as the host splits it.
        win32 = self.h.win32
        cut = max(name.rfind(b"/"), name.rfind(b"\\") if win32 else -1)
        if win32 and cut < 0 and name[1:2] == b":":
            cut = 1
        name = name[cut + 1:]
        dot = name.rfind(b".")
        part, ext = (name, b"") if dot < 0 else (name[:dot], name[dot:])
        return (len(part) <= 8 and not any(c in part for c in b"=. +") and len(ext) <= 4
                and b"=" not in ext and b"." not in ext[1:] and not any(c in ext for c in b" +"))

    def entry(self, name, data=b"", size=None, checksum=None):
        """A file entry as calculate mode writes it."""
        data = data or b""
        size = len(data) if size is None else size
        checksum = (crc(data) if data else b"00000000") if checksum is None else checksum
        if self.is_short(name):
            dot = name.rfind(b".")
            part, ext = (name, b".") if dot < 0 else (name[:dot], name[dot:])
            return b"%-8s%-5s%10d %s" % (part, ext, size, checksum)
        shown = name if b"." in name else name + b"."
        return b'"%s"\t%10d %s' % (shown, size, checksum)

    @staticmethod
    def listing(*records, nl=b"\r\n", version=b"1032"):
        return nl.join((b"CRC32_IDENTIFIER " + version,) + records)

    def prefix(self, name):
        """The display prefix of a result: the entry name as the check shows it."""
        shown = name if self.is_short(name) else b'"' + name + b'"'
        return b"\n" + shown.ljust(40 if len(shown) <= 39 else 70) + b"| "

    def where(self, p):
        return self.h.host_path(os.path.realpath(p)).encode()
