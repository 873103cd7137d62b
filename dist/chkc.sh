# Sample chkc.bat for POSIX, where sumlark /@ runs chkc.bat under /bin/sh in the list's
# directory: install it under that name beside sumlark or in the directory of a list.
# It writes the directory's list anew, with subdirectories, so that a check right after
# it finds every file ok; a failed or broken run leaves the old list.

# The list: the directory's .zzz file (the last by name if there are several), else
# files.zzz.
list=files.zzz
for f in *.zzz; do
    [ -f "$f" ] && list=$f
done

prog=sumlark
here=$(dirname "$0")
[ -x "$here/sumlark" ] && prog=$here/sumlark

# Both lists stay outside the directory while it is listed: the new one so that it does
# not list itself, the old one so that the new list holds no entry of it (a check would
# find that entry changed as soon as the new list takes its place).
aside=$(mktemp -d "${TMPDIR:-/tmp}/sumlark-XXXXXX") || exit 1
if [ -e "$list" ] && ! mv "$list" "$aside/old.zzz"; then
    rmdir "$aside"
    echo "$list was NOT recalculated: it could not be moved aside while the directory is listed."
    exit 1
fi

# The status is the error count, or 255 / 249 for a directory that could not be read or
# a break.
if "$prog" /c /s > "$aside/new.zzz" && mv "$aside/new.zzz" "$list"; then
    rm -rf "$aside"
    echo "$list recalculated."
    exit 0
fi
[ -e "$aside/old.zzz" ] && mv "$aside/old.zzz" "$list"
rm -rf "$aside"
echo "$list was NOT recalculated: errors while listing, or it could not be replaced."
exit 1
