"""The list text builders now live in common.py; this name stays for suites written
against it (Lists(h).entry and the like) until they import common themselves."""
from common import crc, entry, is_short, listing, prefix, where  # noqa: F401


class Lists:
    def __init__(self, h):
        self.h = h

    is_short = staticmethod(is_short)
    entry = staticmethod(entry)
    listing = staticmethod(listing)
    prefix = staticmethod(prefix)
    where = staticmethod(where)
