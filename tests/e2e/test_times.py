"""Times in the list (--times), damage told from edits, and a list kept current (--update,
--quick, --accept): the list bytes, each result word and status, the new list's bytes, and
every way an update can fail leaving the old list's bytes as they were. Rot is made as rot
happens: bytes changed and the time set back."""
import datetime
import json
import os
import re
import pathlib
import shutil
import signal
import subprocess
import time

import pytest

from common import H, WIN32, crc_of as crc

ROOT = pathlib.Path(__file__).resolve().parents[2]
RELEASE = "51ebd47"  # release 1.32.0
NL = b"\r\n" if WIN32 else b"\n"
# The status of a check that found damage, as a POSIX shell sees it (-4 on Windows).
DAMAGED = 252


def stamp(ns):
    """A time as the list writes it, cut to the host's 100 ns on Windows."""
    if WIN32:
        ns -= ns % 100
    t = datetime.datetime(1970, 1, 1) + datetime.timedelta(seconds=ns // 10**9)
    return (t.strftime("%Y-%m-%dT%H:%M:%S") + ".%09dZ" % (ns % 10**9)).encode()


def rot(p, data):
    """New bytes, the old time: what a failing disk does."""
    st = os.stat(p)
    p.write_bytes(data)
    os.utime(p, ns=(st.st_atime_ns, st.st_mtime_ns))


def edit(p, data, shift_s):
    st = os.stat(p)
    p.write_bytes(data)
    os.utime(p, ns=(st.st_atime_ns, st.st_mtime_ns + shift_s * 10**9))


def make_tree(top):
    (top / "sub").mkdir(parents=True)
    files = {"a.txt": b"abc", "b.txt": b"hello", "c.txt": b"123456789", "empty.dat": b"",
             "sub/long name file.txt": b"deep"}
    for name, data in files.items():
        (top / name).write_bytes(data)
        # Times the list can tell apart from one another and from now.
        os.utime(top / name, ns=(10**18, 1700000000 * 10**9 + 123456789 + len(name)))
    return files


def lines(data):
    return data.split(NL)


@pytest.fixture
def listed(tmp_path):
    top = tmp_path / "t"
    make_tree(top)
    r = H.run(["/c", "/s", "--times", H.host_path(top)], tmp_path)
    assert r.status == 0, r
    lst = tmp_path / "l.zzz"
    lst.write_bytes(r.stdout)
    return top, lst


def check(top, lst, *args):
    return H.run([H.host_path(lst), "/s"] + list(args), top)


# ---- 1. Times in the list ------------------------------------------------------------

def test_times_follow_each_checksum_and_mark_the_list(listed):
    top, lst = listed
    got = lines(lst.read_bytes())
    assert got[0] == b"CRC32_IDENTIFIER 1032 TIMES"
    for name, short in [("a.txt", b"a       .txt          3 "), ("empty.dat", b"empty   .dat          0 "),
                        ("sub/long name file.txt", b'"long name file.txt"\t         4 ')]:
        data = (top / name).read_bytes()
        want = short + b"%08X " % (crc(data) if data else 0) + stamp(os.stat(top / name).st_mtime_ns)
        assert want in got, (name, got)


def test_a_list_without_times_keeps_its_bytes(tmp_path):
    top = tmp_path / "t"
    make_tree(top)
    r = H.run(["/c", "/s", H.host_path(top)], tmp_path)
    assert r.stdout.startswith(b"CRC32_IDENTIFIER 1032" + NL) and b"Z" + NL not in r.stdout
    assert b"2023-" not in r.stdout


def test_failure_words_and_length_warning_keep_their_place(tmp_path):
    top = tmp_path / "t"
    top.mkdir()
    (top / "x.txt").write_bytes(b"x")
    r = H.run(["/c", "--times", H.host_path(top)], tmp_path)
    entry = [ln for ln in lines(r.stdout) if ln.startswith(b"x")][0]
    # The time comes last; the checksum stays where every reader takes it.
    assert entry[:33] == b"x       .txt          1 8CDC1683 "
    assert len(entry) == 33 + 30 and entry.endswith(b"Z")


# ---- 2. Damage apart from change -----------------------------------------------------

def test_damage_edit_older_and_touch_are_told_apart(listed):
    top, lst = listed
    rot(top / "b.txt", b"hellx")                 # damaged: same size
    rot(top / "c.txt", b"1234")                  # damaged: other size
    edit(top / "a.txt", b"abd", +5)              # an edit
    edit(top / "sub/long name file.txt", b"DEEP", -5)  # an old version put back
    edit(top / "empty.dat", b"", +7)             # a touch
    r = check(top, lst)
    out = r.stdout
    assert b"\nb.txt" + b" " * 35 + b"| damaged\a" in out
    assert b"\nc.txt" + b" " * 35 + b"| damaged\a" in out
    assert b"\na.txt" + b" " * 35 + b"| CRC:%08X\a " % crc(b"abd") in out
    assert b'\n"long name file.txt"' + b" " * 20 + b"| older version\a" in out
    assert b"\nempty.dat" + b" " * 31 + b"| ok" in out
    assert r.status == 0
    assert b"|Changes files\t2" + NL + b"|Errors\t\t0" + NL + b"|Damaged files\t2" in r.stderr.replace(b"\r", b"").replace(b"\n", NL)

    q = check(top, lst, "--quiet")
    sep = "\\" if WIN32 else "/"
    want = {b"b.txt\tdamaged", b"c.txt\tdamaged", b"a.txt\tCRC", ("sub%slong name file.txt\tolder version" % sep).encode()}
    assert set(q.stdout.replace(b"\r", b"").split(b"\n")) - {b""} == want
    assert q.status == DAMAGED
    # A quiet run writes lines for a mail: no bell for the new words either, each line ended.
    assert b"\a" not in q.stdout + q.stderr and q.stdout.endswith(b"\n") and q.stderr.endswith(b"\n")

    j = check(top, lst, "--json", "--status")
    results = [json.loads(line) for line in j.stdout.splitlines()]
    words = {r["path"].replace("\\", "/"): r["result"] for r in results if r["type"] == "file"}
    assert words == {"a.txt": "CRC", "b.txt": "damaged", "c.txt": "damaged", "empty.dat": "ok",
                     "sub/long name file.txt": "older version"}
    assert results[-1]["type"] == "summary" and results[-1]["damaged"] == 2 and results[-1]["changed"] == 2
    assert results[-1]["status"] == (-4 if WIN32 else DAMAGED) and j.status == DAMAGED


@pytest.mark.parametrize("damage, status", [(False, 1), (True, DAMAGED)], ids=["changes", "damage outranks"])
def test_status_of_damage_outranks_changes_and_errors(listed, damage, status):
    top, lst = listed
    edit(top / "a.txt", b"abd", +5)
    (top / "c.txt").unlink()
    if damage:
        rot(top / "b.txt", b"hellx")
    assert check(top, lst, "--status").status == status


def test_entries_without_time_are_judged_as_before(tmp_path):
    top = tmp_path / "t"
    make_tree(top)
    r = H.run(["/c", "/s", H.host_path(top)], tmp_path)
    (tmp_path / "l.zzz").write_bytes(r.stdout)
    rot(top / "b.txt", b"hellx")
    q = check(top, tmp_path / "l.zzz", "--quiet")
    assert q.stdout.replace(b"\r", b"") == b"b.txt\tCRC\n" and q.status == 1
    assert b"Damaged" not in q.stderr


# ---- Other builds and release 1.32.0 -------------------------------------------------

def other_build():
    p = ROOT / "build" / ("native/sumlark" if WIN32 else "win32/sumlark.exe")
    return p if p.exists() else None


@pytest.fixture(scope="session")
def release():
    """Release 1.32.0's native program, built once from its commit under build/ and kept."""
    where = ROOT / "build" / f"release-{RELEASE}"
    program = where / "b" / "sumlark"
    if program.exists():
        return program
    if not shutil.which("git") or not shutil.which("ninja"):
        pytest.skip("git and ninja build the release")
    src = where / "src"
    shutil.rmtree(where, ignore_errors=True)
    src.mkdir(parents=True)
    archive = subprocess.run(["git", "-C", str(ROOT), "archive", RELEASE], stdout=subprocess.PIPE)
    if archive.returncode != 0:
        pytest.skip("the release commit is not in this repository")
    subprocess.run(["tar", "-x", "-C", str(src)], input=archive.stdout, check=True)
    subprocess.run(["cmake", "-S", str(src), "-B", str(where / "b"), "-G", "Ninja", "-DSUMLARK_TESTS=OFF",
                    "-DCMAKE_BUILD_TYPE=Release"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["ninja", "-C", str(where / "b"), "sumlark"], check=True, stdout=subprocess.DEVNULL)
    return program


def all_ok_with(program, top, lst, tested):
    cmd = [str(program)] if str(program).endswith("sumlark") else [str(ROOT / "cmake" / "wine-run.sh"), str(program)]
    name = str(lst) if not str(program).endswith(".exe") else "Z:" + str(lst).replace("/", "\\")
    p = subprocess.run(cmd + [name, "/s", "--status"], cwd=top, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       env=H.wine_env(), timeout=120)
    assert p.returncode == 0, p
    assert p.stdout.replace(b"\r", b"").count(b"| ok") == tested, p.stdout


def test_times_list_and_updated_list_check_clean_with_release(listed, release):
    top, lst = listed
    all_ok_with(release, top, lst, 5)
    edit(top / "a.txt", b"abd", +5)
    (top / "new.txt").write_bytes(b"new")
    assert check(top, lst, "--update").status == 0
    all_ok_with(release, top, lst, 6)


def test_times_list_checks_clean_on_the_other_build(listed):
    other = other_build()
    if other is None:
        pytest.skip("the other build is not there")
    top, lst = listed
    all_ok_with(other, top, lst, 5)
    rot(top / "b.txt", b"hellx")
    # Told as damage there too: both hosts read the times alike.
    cmd = [str(other)] if not WIN32 else [str(ROOT / "cmake" / "wine-run.sh"), str(other)]
    name = str(lst) if not WIN32 else str(lst)
    if not WIN32:
        cmd = [str(ROOT / "cmake" / "wine-run.sh"), str(other)]
        name = "Z:" + str(lst).replace("/", "\\")
    else:
        cmd = [str(other)]
    p = subprocess.run(cmd + [name, "/s", "--quiet"], cwd=top, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       env=H.wine_env(), timeout=120)
    assert p.stdout.replace(b"\r", b"") == b"b.txt\tdamaged\n"


# ---- 3. --update ---------------------------------------------------------------------

def entry_of(data, name):
    return [ln for ln in lines(data) if ln.startswith(name)]


def test_update_lists_the_tree_as_it_now_is(listed):
    top, lst = listed
    old = lst.read_bytes()
    rot(top / "b.txt", b"hellx")
    edit(top / "a.txt", b"abd", +5)
    edit(top / "c.txt", b"12345", -5)
    (top / "empty.dat").unlink()
    (top / "new.txt").write_bytes(b"new")
    (top / "nd" / "deeper").mkdir(parents=True)
    (top / "nd" / "deeper" / "y.txt").write_bytes(b"y")
    r = check(top, lst, "--update")
    assert r.status == 0, r
    new = lst.read_bytes()
    # The damaged file keeps its entry, and so it is damaged at the next check again.
    assert entry_of(new, b"b       .txt") == entry_of(old, b"b       .txt")
    assert entry_of(new, b"a       .txt") == [b"a       .txt          3 %08X " % crc(b"abd") +
                                           stamp(os.stat(top / "a.txt").st_mtime_ns)]
    assert entry_of(new, b"c       .txt")[0].startswith(b"c       .txt          5 %08X " % crc(b"12345"))
    assert entry_of(new, b"empty") == []
    assert entry_of(new, b"new     .txt")[0].startswith(b"new     .txt          3 %08X 2" % crc(b"new"))
    got = lines(new)
    assert got[0] == b"CRC32_IDENTIFIER 1032 TIMES" and got[1] == lines(old)[1]
    i = got.index(b'Directory "nd\\deeper"')
    assert got[i + 1].startswith(b"y       .txt          1 %08X 2" % crc(b"y"))
    assert got[-4:] == [b"_" * 23, b"|Files\t\t6", b"|Dirs\t\t4", b"|Errors\t\t0"]
    # The line ends of the old list, and nothing but the list beside it.
    assert new.count(b"\n") == new.count(NL)
    assert sorted(os.listdir(lst.parent)) == ["l.zzz", "t"]
    q = check(top, lst, "--quiet")
    assert q.stdout.replace(b"\r", b"") == b"b.txt\tdamaged\n" and q.status == DAMAGED


def many_directories(top):
    """Enough directories of enough files that workers still read some of a directory's
    files while the list's reader is in the next ones."""
    for d in range(36):
        sub = top / ("d%d" % (d % 3)) / ("s%02d" % d)
        sub.mkdir(parents=True)
        for f in range(30):
            (sub / ("f%02d.bin" % f)).write_bytes(b"%d:%d " % (d, f) * (f + 1))
    (top / "d0" / "s03" / "only03.bin").write_bytes(b"listed in s03 alone")


def runs_by_jobs(tmp_path, made, listed, change, args):
    """The check, with args, of a copy of made that change(top) changed, against the list
    listed, under --jobs 1, the default and --jobs 4, at the same paths each time (the
    report names them): each run's status, stdout, stderr and list bytes afterwards."""
    runs = {}
    for jobs in (["--jobs", "1"], [], ["--jobs", "4"]):
        top, lst = tmp_path / "t", tmp_path / "l.zzz"
        shutil.rmtree(top, ignore_errors=True)
        shutil.copytree(made, top)
        lst.write_bytes(NL.join(listed))
        change(top)
        r = check(top, lst, *args, *jobs)
        runs[" ".join(jobs) or "default"] = (r.status, r.stdout, r.stderr, lst.read_bytes())
    return runs


# A directory's new files are told behind its own files, while the reader has moved on to
# the next directories: each directory's report and updated entries are the serial run's.
@pytest.mark.parametrize("args", [["--update"], ["--update", "--quick"], ["--new", "--quiet"]],
                         ids=["update", "quick", "new"])
def test_new_files_of_many_directories_as_the_serial_run_tells_them(tmp_path, args):
    made = tmp_path / "made"
    many_directories(made)
    r = H.run(["/c", "/s", "--times", H.host_path(made)], tmp_path)
    assert r.status == 0, r
    listed = lines(r.stdout)
    # s07 named twice, its last entries in a second section at the end: told there, with
    # the names of both sections.
    summary = listed.index(b"_" * 23)
    at = listed.index(b'Directory "d1\\s07"')
    moved = listed[at + 1:at + 4]
    listed = listed[:at + 1] + listed[at + 4:summary] + [b'Directory "d1\\s07"'] + moved + listed[summary:]
    def change(top):
        # A name listed in the next directory, new in this one; a name listed in the
        # moved section, new beside it; new files and directories in many directories.
        (top / "d2" / "s02" / "only03.bin").write_bytes(b"new in s02")
        (top / "d1" / "s04" / "f01.bin").unlink()
        for d in range(0, 36, 4):
            (top / ("d%d" % (d % 3)) / ("s%02d" % d) / "new.txt").write_bytes(b"new %d" % d)
        for d in (5, 13, 34):
            deeper = top / ("d%d" % (d % 3)) / ("s%02d" % d) / "nd" / "deeper"
            deeper.mkdir(parents=True)
            (deeper / "y.txt").write_bytes(b"y%d" % d)
        # The new files' times, which the updated list holds, the same in every run.
        for p in top.rglob("*"):
            if p.name in ("only03.bin", "new.txt", "y.txt") and not (made / p.relative_to(top)).exists():
                os.utime(p, ns=(10**18, 1700000000 * 10**9 + 5))
    runs = runs_by_jobs(tmp_path, made, listed, change, args)
    assert "--new" in args or all(run[0] == 0 for run in runs.values()), runs
    serial = runs["--jobs 1"]
    assert runs["default"] == serial and runs["--jobs 4"] == serial
    told = serial[1] if "--new" in args else serial[3]
    for name in (b"only03.bin", b"new.txt", b"y.txt") if "--new" not in args else (b"only03.bin", b"new.txt", b"nd"):
        assert name.replace(b".", b"") in told.replace(b" ", b"").replace(b".", b""), (name, told)
    if "--new" in args:
        # Nine new files in as many directories, s02's only03.bin among them, and three new
        # directories; none of s07's files, listed in its two sections, is new.
        report = [ln for ln in serial[1].replace(b"\r", b"").split(b"\n") if ln]
        assert len([ln for ln in report if ln.endswith(b"\tnew")]) == 10, report
        assert len([ln for ln in report if b"\tnew dir" in ln]) == 3, report
        assert not [ln for ln in report if b"s07" in ln and b"new" in ln], report
    else:
        new = lines(serial[3])
        assert new.count(b'Directory "d1\\s07"') == 2
        for d in (5, 13, 34):
            assert b'Directory "d%d\\s%02d\\nd\\deeper"' % (d % 3, d) in new


# Directories whose entries fill more than a worker's read of them holds, one whose list
# names its files in another order than the directory gives them, a listed file gone from
# the middle of one: the new files are those of the serial run, and only those.
@pytest.mark.parametrize("args", [["--update"], ["--new", "--quiet"]], ids=["update", "new"])
def test_new_files_of_large_and_reordered_directories_as_the_serial_run_tells_them(tmp_path, args):
    made = tmp_path / "made"
    for d, count in (("big1", 700), ("big2", 700), ("small", 40)):
        (made / d).mkdir(parents=True)
        for f in range(count):
            (made / d / ("file number %04d with a long name.bin" % f)).write_bytes(b"%d" % f)
    r = H.run(["/c", "/s", "--times", H.host_path(made)], tmp_path)
    assert r.status == 0, r
    listed = lines(r.stdout)
    at = listed.index(b'Directory "small"')
    end = next(i for i in range(at + 1, len(listed)) if listed[i].startswith((b"Directory", b"_")))
    listed[at + 1:end] = listed[at + 1:end][::-1]
    new_names = ["big1/new one.txt", "big2/another new.txt", "small/new small.txt"]
    def change(top):
        (top / "big1" / "file number 0350 with a long name.bin").unlink()
        for name in new_names:
            (top / name).write_bytes(b"new")
            os.utime(top / name, ns=(10**18, 1700000000 * 10**9 + 5))
    runs = runs_by_jobs(tmp_path, made, listed, change, args)
    serial = runs["--jobs 1"]
    assert runs["default"] == serial and runs["--jobs 4"] == serial
    if "--new" in args:
        report = [ln for ln in serial[1].replace(b"\r", b"").split(b"\n") if ln.endswith(b"\tnew")]
        sep = b"\\" if WIN32 else b"/"
        assert sorted(report) == sorted(n.encode().replace(b"/", sep) + b"\tnew" for n in new_names), report
    else:
        assert serial[0] == 0, serial
        again = check(tmp_path / "t", tmp_path / "l.zzz", "--new", "--quiet")
        assert again.status == 0 and b"\tnew" not in again.stdout, again
        for name in new_names:
            assert os.path.basename(name).encode() in serial[3]


@pytest.mark.parametrize("accept", [["--accept", "all"], ["--accept", "b.txt"]], ids=["all", "by name"])
def test_accept_takes_the_damaged_files_new_bytes(listed, accept):
    top, lst = listed
    rot(top / "b.txt", b"hellx")
    rot(top / "sub" / "long name file.txt", b"DEEp")
    assert check(top, lst, "--update", *accept).status == 0
    q = check(top, lst, "--quiet")
    left = b"" if accept[1] == "all" else ("sub%slong name file.txt\tdamaged\n" % ("\\" if WIN32 else "/")).encode()
    assert q.stdout.replace(b"\r", b"") == left


def test_update_keeps_crlf_lf_and_a_list_without_times(tmp_path):
    top = tmp_path / "t"
    make_tree(top)
    for ends in (b"\r\n", b"\n"):
        r = H.run(["/c", "/s", H.host_path(top)], tmp_path)
        lst = tmp_path / "l.zzz"
        lst.write_bytes(r.stdout.replace(b"\r\n", b"\n").replace(b"\n", ends))
        assert check(top, lst, "--update").status == 0
        new = lst.read_bytes()
        assert new.replace(b"\r\n", b"\n").replace(b"\n", ends) == new and new.count(b"\n") == 11
        # No time was listed, and none is added: the list keeps its marks.
        assert new.replace(b"\r", b"") == r.stdout.replace(b"\r", b"")


def test_quick_update_reads_only_what_changed_size_or_time(listed):
    top, lst = listed
    rot(top / "b.txt", b"hellx")          # size and time as listed: not read, not seen
    edit(top / "a.txt", b"abd", +5)        # its time changed: read
    r = check(top, lst, "--update", "--quick")
    assert r.status == 0
    assert b"b.txt" + b" " * 35 + b"| ok" in r.stdout
    assert b"a.txt" + b" " * 35 + b"| CRC:" in r.stdout
    q = check(top, lst, "--quiet")
    # The full check still reads every byte.
    assert q.stdout.replace(b"\r", b"") == b"b.txt\tdamaged\n"


# The serial run looks each file up itself; workers compare the size and time they find.
@pytest.mark.parametrize("jobs", [[], ["--jobs", "1"], ["--jobs", "4"]], ids=["default", "serial", "workers"])
def test_quick_update_skips_only_files_as_listed_and_keeps_their_entries(listed, jobs):
    top, lst = listed
    old = lst.read_bytes()
    rot(top / "b.txt", b"hellx")                      # as listed: skipped
    rot(top / "c.txt", b"12345678")                   # another size, its time: read, damaged
    rot(top / "sub" / "long name file.txt", b"deeq")  # as listed, below: skipped
    edit(top / "a.txt", b"abd", +5)                   # later: read, listed anew
    touched = os.stat(top / "empty.dat").st_mtime_ns + 7 * 10**9
    os.utime(top / "empty.dat", ns=(touched, touched))  # a touch: ok, its new time listed
    (top / "d.txt").write_bytes(b"new")               # new: read and added
    r = check(top, lst, "--update", "--quick", "--quiet", *jobs)
    assert b"c.txt\tdamaged" in r.stdout and b"b.txt" not in r.stdout and b"long name" not in r.stdout, r
    new = lst.read_bytes()
    # The skipped files and the damaged one keep their entries.
    for name in (b"b       .txt", b"c       .txt", b'"long name file.txt"'):
        assert len(entry_of(old, name)) == 1 and entry_of(new, name) == entry_of(old, name)
    assert entry_of(new, b"empty   .dat")[0].endswith(stamp(touched))
    assert len(entry_of(new, b"d       .txt")) == 1
    # The full check reads every byte: the skipped files' damage is seen, and the damaged
    # file's again.
    q = check(top, lst, "--quiet")
    assert q.stdout.replace(b"\r", b"").split(b"\n") == [
        b"b.txt\tdamaged", b"c.txt\tdamaged", ("sub" + SEP + "long name file.txt\tdamaged").encode(), b""]


# ---- 5. Moves -------------------------------------------------------------------------

SEP = "\\" if WIN32 else "/"


def move(top, old, new):
    (top / new).parent.mkdir(parents=True, exist_ok=True)
    os.rename(top / old, top / new)


# What each change of the tree makes of a --new check: its lines in the report's order,
# and how many moves the summary counts.
MOVES = {
    "renamed": (lambda t: move(t, "a.txt", "a2.txt"), ["a.txt -> a2.txt\tmoved"], 1),
    # The new file is met (at its directory's end) before the entry gone below it.
    "into another directory": (lambda t: move(t, "sub/long name file.txt", "deep.txt"),
                               ["sub/long name file.txt -> deep.txt\tmoved"], 1),
    "out of a directory": (lambda t: move(t, "c.txt", "sub/c.txt"), ["c.txt -> sub/c.txt\tmoved"], 1),
    "two new alike": (lambda t: (move(t, "a.txt", "x.txt"), (t / "sub" / "y.txt").write_bytes(b"abc")),
                      ["a.txt\tdeleted", "x.txt\tnew", "sub/y.txt\tnew"], 0),
    "same size, other bytes": (lambda t: ((t / "a.txt").unlink(), (t / "z.txt").write_bytes(b"abd")),
                               ["a.txt\tdeleted", "z.txt\tnew"], 0),
    "one moved, one gone": (lambda t: (move(t, "b.txt", "sub/b.txt"), (t / "c.txt").unlink(),
                                       (t / "n.txt").write_bytes(b"n")),
                            ["b.txt -> sub/b.txt\tmoved", "c.txt\tdeleted", "n.txt\tnew"], 1),
}


@pytest.mark.parametrize("case", list(MOVES))
def test_a_move_is_told_once_in_place_of_a_deletion_and_a_new_file(listed, case):
    top, lst = listed
    change, want, moved = MOVES[case]
    change(top)
    r = check(top, lst, "--quiet", "--new")
    assert r.stdout.replace(b"\r", b"").decode().split("\n")[:-1] == [w.replace("/", SEP) for w in want]
    assert r.status == 1
    summary = r.stderr.replace(b"\r", b"")
    assert (b"|Moved files\t%d" % moved in summary) == bool(moved)
    assert b"|New files\t%d" % sum(w.endswith("\tnew") for w in want) in summary


def test_a_move_in_the_report_json_and_update(listed):
    top, lst = listed
    move(top, "a.txt", "sub/a2.txt")
    (top / "n.txt").write_bytes(b"n")
    r = check(top, lst, "--new")
    out = r.stdout.replace(b"\r", b"")
    name = ("a.txt -> sub%sa2.txt" % SEP).encode()
    # Padded and quoted as any name the report shows.
    assert re.search(rb'\n"?' + re.escape(name) + rb'"? +\| moved\a', out), out
    assert b"| deleted" not in out and out.count(b"| new\a") == 1
    j = [json.loads(line) for line in check(top, lst, "--new", "--json").stdout.splitlines()]
    moves = [x for x in j if x.get("result") == "moved"]
    assert moves == [{"type": "file", "path": "sub%sa2.txt" % SEP, "result": "moved", "from": "a.txt",
                      "listed_size": 3, "listed_crc": "%08X" % crc(b"abc"), "size": 3, "crc": "%08X" % crc(b"abc")}]
    assert j[-1]["moved"] == 1 and j[-1]["new"] == 1
    # The update lists the file under its new name, with its time: nothing is left to tell.
    u = check(top, lst, "--update", "--quiet")
    assert u.stdout.replace(b"\r", b"") == ("a.txt -> sub%sa2.txt\tmoved\nn.txt\tnew\n" % SEP).encode()
    entries = lines(lst.read_bytes())
    assert not entry_of(lst.read_bytes(), b"a       .txt")
    assert entry_of(lst.read_bytes(), b"a2      .txt")[0].endswith(stamp(os.stat(top / "sub" / "a2.txt").st_mtime_ns))
    assert entries.index(b'Directory "sub"') < entries.index(entry_of(lst.read_bytes(), b"a2      .txt")[0])
    again = check(top, lst, "--quiet", "--new")
    assert (again.stdout, again.status) == (b"", 0)


def test_entries_gone_alike_pair_with_none(tmp_path):
    top = tmp_path / "t"
    top.mkdir()
    for name in ("d1", "d2", "keep"):
        (top / name).write_bytes(b"same" if name != "keep" else b"other")
    r = H.run(["/c", H.host_path(top)], tmp_path)
    (tmp_path / "l.zzz").write_bytes(r.stdout)
    (top / "d1").unlink()
    (top / "d2").unlink()
    (top / "n").write_bytes(b"same")
    q = H.run([H.host_path(tmp_path / "l.zzz"), "--quiet", "--new"], top)
    got = q.stdout.replace(b"\r", b"").split(b"\n")
    assert sorted(got[:2]) == [b"d1\tdeleted", b"d2\tdeleted"] and got[2:] == [b"n\tnew", b""]
    assert q.status == 1 and b"Moved" not in q.stderr


# ---- 6. What not to guard --------------------------------------------------------------

GUARDED = ["a.txt", "keep/k.txt", "sub/c.txt", "sub/x.log", "sub/deeper/x.log", "x.log", ".sumlarkignore"]
UNGUARDED = ["Thumbs.db", "b.tmp", ".DS_Store", "@eaDir/x/th.jpg", "sub/@eaDir/s.jpg", "lost+found/l",
             "keep/k.tmp", "keep/mine.txt", "sub/y.log"]
EXCLUDES = ["--exclude", "Thumbs.db", "--exclude", ".DS_Store", "--exclude", "lost+found/"]
# Comments, a blank line, CR LF and the mark an editor puts first: the patterns alone count.
IGNORE = (b"\xef\xbb\xbf# what the NAS and the editors leave\r\n*.tmp\r\n\r\n@eaDir/\n"
          b"/keep/mine.txt\nsub/y.log   \n")


def guarded_tree(top):
    for name in GUARDED + UNGUARDED:
        (top / name).parent.mkdir(parents=True, exist_ok=True)
        (top / name).write_bytes(name.encode())
    (top / ".sumlarkignore").write_bytes(IGNORE)


def listed_names(data):
    """The paths a list holds, "/" between the names."""
    names, where = set(), ""
    for line in data.replace(b"\r", b"").split(b"\n")[2:]:
        if line.startswith(b"Directory "):
            where = line[11:-1].decode().replace("\\", "/") + "/"
        elif line and not line.startswith((b"_", b"|")):
            name = line[1:line.index(b'"', 1)].decode() if line.startswith(b'"') else \
                (line[:8].decode().strip() + line[8:12].decode().strip()).rstrip(".")
            names.add(where + name)
    return names


def test_excludes_and_the_ignore_file_leave_names_out_of_the_list(tmp_path):
    top = tmp_path / "t"
    guarded_tree(top)
    r = H.run(["/c", "/s", "--times"] + EXCLUDES + [H.host_path(top)], tmp_path)
    assert r.status == 0, r
    assert listed_names(r.stdout) == set(GUARDED)
    # Nothing of an excluded name, not even its directory's record.
    assert b"@eaDir" not in r.stdout and b"lost+found" not in r.stdout
    lst = tmp_path / "l.zzz"
    lst.write_bytes(r.stdout)
    q = check(top, lst, "--quiet", "--new", *EXCLUDES)
    assert (q.stdout, q.status) == (b"", 0)


def test_new_and_update_leave_excluded_names_out_and_listed_ones_are_checked(tmp_path):
    top = tmp_path / "t"
    guarded_tree(top)
    r = H.run(["/c", "/s"] + EXCLUDES + [H.host_path(top)], tmp_path)
    lst = tmp_path / "l.zzz"
    lst.write_bytes(r.stdout)
    for name in ("new.tmp", "@eaDir/x/new.jpg", "sub/@eaDir/n.jpg", "lost+found/m", "sub/y.log"):
        (top / name).write_bytes(b"n")
    (top / "sub" / "n.txt").write_bytes(b"n")
    (top / "a.txt").write_bytes(b"A.TXT")
    # A listed entry that a pattern now covers is still checked.
    q = check(top, lst, "--quiet", "--new", "--exclude", "a.txt", *EXCLUDES)
    assert q.stdout.replace(b"\r", b"") == ("a.txt\tCRC\nsub%sn.txt\tnew\n" % SEP).encode()
    u = check(top, lst, "--quiet", "--update", "--exclude", "a.txt", *EXCLUDES)
    assert u.status == 1 and listed_names(lst.read_bytes()) == set(GUARDED) | {"sub/n.txt"}
    # Without the options only the ignore file's patterns are left.
    q = check(top, lst, "--quiet", "--new")
    assert set(q.stdout.replace(b"\r", b"").split(b"\n")) == {b"Thumbs.db\tnew", b".DS_Store\tnew",
                                                                 b"lost+found\tnew directory", b""}


def test_a_listed_directory_left_out_later_hides_its_new_files(tmp_path):
    top = tmp_path / "t"
    (top / "@eaDir" / "x").mkdir(parents=True)
    (top / "@eaDir" / "x" / "th.jpg").write_bytes(b"th")
    (top / "a.txt").write_bytes(b"a")
    lst = tmp_path / "l.zzz"
    lst.write_bytes(H.run(["/c", "/s", H.host_path(top)], tmp_path).stdout)
    (top / ".sumlarkignore").write_bytes(b"@eaDir/\n")
    (top / "@eaDir" / "x" / "th2.jpg").write_bytes(b"th2")
    (top / "@eaDir" / "y").mkdir()
    (top / "@eaDir" / "x" / "th.jpg").write_bytes(b"TH")
    q = check(top, lst, "--quiet", "--new")
    # Its listed entry is checked; nothing below it is new. The ignore file itself is.
    assert q.stdout.replace(b"\r", b"") == (".sumlarkignore\tnew\n@eaDir%sx%sth.jpg\tCRC\n" % (SEP, SEP)).encode()


@pytest.mark.parametrize("pattern, left_out", [
    ("*.log", ["sub/x.log", "sub/deeper/x.log", "x.log"]),       # a name, in every directory
    ("sub/*.log", ["sub/x.log"]),                                 # a path: no wildcard crosses a "/"
    ("/x.log", ["x.log"]),                                        # the base directory's alone
    ("sub/", ["sub/c.txt", "sub/x.log", "sub/deeper/x.log"]),      # a directory and all below it
    ("deeper", ["sub/deeper/x.log"]),                              # a name without "/" is a directory's too
    ("K?EP/K.TXT", ["keep/k.txt"] if WIN32 else []),               # the host's letter case
], ids=["name", "path", "anchored", "directory", "directory by name", "letter case"])
def test_patterns_by_the_hosts_rules(tmp_path, pattern, left_out):
    top = tmp_path / "t"
    guarded_tree(top)
    r = H.run(["/c", "/s", "--exclude", pattern] + EXCLUDES + [H.host_path(top)], tmp_path)
    assert listed_names(r.stdout) == set(GUARDED) - set(left_out)


def test_bad_excludes_are_rejected(tmp_path):
    for args in (["--exclude", ""], ["--exclude", "x" * 300], ["--exclude", "a"] * 33):
        r = H.run(["/c"] + args, tmp_path)
        assert r.status == 254 and b"bad value for --exclude" in r.stderr


# ---- Updates refused or failed: the old list's bytes stay ----------------------------

def test_update_refused_for_standard_input_and_a_cut_list(listed):
    top, lst = listed
    old = lst.read_bytes()
    r = H.run(["-", "/s", "--update"], top, input_bytes=old)
    assert r.status == 255 and b"can't update a list read from standard input" in r.stderr
    cut = old[:old.index(b"_" * 23)]
    lst.write_bytes(cut)
    r = check(top, lst, "--update")
    assert r.status == 255 and b"can't update a list that is cut short" in r.stderr
    assert lst.read_bytes() == cut
    assert sorted(os.listdir(lst.parent)) == ["l.zzz", "t"]


def test_update_of_an_sfv_list_and_times_in_other_forms_are_refused(listed, tmp_path):
    top, _ = listed
    r = H.run(["/c", "/s", "--sfv"], top)
    sfv = tmp_path / "t.sfv"
    sfv.write_bytes(r.stdout)
    before = sfv.read_bytes()
    r = H.run([H.host_path(sfv), "/b", "--update"], top)
    # SFV has no sizes, times or records to write back: the user makes it anew.
    assert r.status == 255 and b"can't update an SFV list" in r.stderr
    assert sfv.read_bytes() == before
    assert sorted(os.listdir(tmp_path)) == ["l.zzz", "t", "t.sfv"]
    for form in ("--sfv", "--json"):
        r = H.run(["/c", "/s", "--times", form], top)
        assert r.status == 254 and b"--times and %s : that form holds no times" % form.encode() in r.stderr
        assert r.stdout == b""


def mount(args):
    return subprocess.run(["mount"] + args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0


@pytest.mark.parametrize("how", ["full disk", "read-only medium"])
def test_update_on_a_full_or_read_only_medium_leaves_the_list(tmp_path, how):
    if os.geteuid() != 0:
        pytest.skip("mounting needs root")
    place = tmp_path / "m"
    place.mkdir()
    if not mount(["-t", "tmpfs", "-o", "size=64k", "none", str(place)]):
        pytest.skip("no tmpfs here")
    try:
        top = place / "t"
        top.mkdir()
        for i in range(6):
            (top / ("f%03d.txt" % i)).write_bytes(b"x" * 100)
        r = H.run(["/c", "--times", H.host_path(top)], tmp_path)
        lst = place / "l.zzz"
        lst.write_bytes(r.stdout)
        if how == "full disk":
            for i in range(6):
                (top / ("new%03d.txt" % i)).write_bytes(b"y")
            filler = place / "filler"
            with open(filler, "wb", buffering=0) as f:
                try:
                    while True:
                        f.write(b"\0" * 1024)
                        f.flush()
                except OSError:
                    pass
        else:
            assert mount(["-o", "remount,ro", str(place)])
        old = lst.read_bytes()
        r = check(top, lst, "--update")
        assert r.status == 255, r
        assert b"can't " in r.stderr
        assert lst.read_bytes() == old
        assert not any(n.endswith(".sumlark-new") for n in os.listdir(place))
    finally:
        subprocess.run(["umount", "-l", str(place)])


@pytest.mark.serial
@pytest.mark.skipif(WIN32, reason="a console event can't be sent to a program under Wine from here")
def test_a_break_mid_update_leaves_the_list(tmp_path):
    top = tmp_path / "t"
    top.mkdir()
    big = top / "big.bin"
    with open(big, "wb") as f:
        f.truncate(1 << 30)
    r = H.run(["/c", "--times", H.host_path(top)], tmp_path, timeout=300)
    lst = tmp_path / "l.zzz"
    lst.write_bytes(r.stdout)
    old = lst.read_bytes()
    # A whole update would list it: the list's bytes tell whether one happened.
    (top / "new.txt").write_bytes(b"new")
    with open(big, "r+b") as f:
        f.truncate(8 << 30)
    env = H.wine_env() if WIN32 else dict(os.environ)
    p = subprocess.Popen(H.command([H.host_path(lst), "--update", "--jobs", "1"]), cwd=top, env=env,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
    # The update's new list shows beside the old one once it has begun.
    for _ in range(600):
        if (tmp_path / "l.zzz.sumlark-new").exists():
            break
        time.sleep(0.05)
    os.killpg(p.pid, signal.SIGINT)
    p.communicate(timeout=120)
    assert p.returncode & 0xFF == 249
    assert lst.read_bytes() == old
    assert sorted(os.listdir(tmp_path)) == ["l.zzz", "t"]


@pytest.mark.serial
@pytest.mark.skipif(WIN32, reason="a console event can't be sent to a program under Wine from here")
def test_a_break_while_the_report_is_held_for_moves_loses_none_of_it(tmp_path):
    top = tmp_path / "t"
    (top / "sub").mkdir(parents=True)
    (top / "gone.txt").write_bytes(b"gone")
    big = top / "sub" / "big.bin"
    with open(big, "wb") as f:
        f.truncate(1 << 20)
    lst = tmp_path / "l.zzz"
    lst.write_bytes(H.run(["/c", "/s", H.host_path(top)], tmp_path).stdout)
    (top / "gone.txt").unlink()
    with open(big, "r+b") as f:
        f.truncate(16 << 30)
    p = subprocess.Popen(H.command([H.host_path(lst), "/s", "--new", "--quiet", "--jobs", "1"]), cwd=top,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
    # The deletion is held from the start; the large file keeps the check busy meanwhile.
    time.sleep(1)
    os.killpg(p.pid, signal.SIGINT)
    out, _ = p.communicate(timeout=120)
    assert p.returncode & 0xFF == 249
    # After the break's own line, which a break writes first however the report stands.
    assert out == b"\nBreak signal detected.\n\ngone.txt\tdeleted\n", out
