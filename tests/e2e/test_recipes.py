"""The recipes the README and the man page show for scripts and cron, run as written: taken
from the documents themselves, in a home of the test's own, with the built program and a
stand-in mail on PATH. A stand-in for cron runs the crontab line's command the way cron
does (/bin/sh -c) and mails what it wrote, when it wrote anything. (The sample chkc.bat is
run by test_ship.py, on both builds.)"""
import os
import pathlib
import re
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[2]
H = harness.runner()
pytestmark = pytest.mark.skipif(H.win32, reason="the recipes are lines for a POSIX shell and cron")

MAIL = """#!/bin/sh
# Keeps each mail as a file: its arguments on the first line, then what it was given.
n=$(ls "$MAILBOX" | wc -l)
{ printf '%s\\n' "$*"; cat; } > "$MAILBOX/mail$n"
"""


def readme_lines(heading):
    """The indented lines of the README's first code block after heading."""
    text = (ROOT / "README.md").read_text()
    after = text[text.index(heading):]
    block = re.search(r"\n\n((?:    .*\n)+)", after).group(1)
    return [line[4:] for line in block.splitlines()]


def man_examples():
    """Every line of the man page's example blocks, as the page shows it."""
    text = (ROOT / "dist" / "sumlark.1.in").read_text()
    lines = []
    for block in re.findall(r"^\.EX\n(.*?)^\.EE$", text, re.M | re.S):
        for line in block.splitlines():
            lines.append(line.replace("\\-", "-").replace("\\e", "\\").replace("\\&", ""))
    return lines


@pytest.fixture
def home(tmp_path):
    """A home with ~/photos and its list, sumlark and mail on PATH. Gives (home, env, run):
    run(line) runs a shell line there and gives its status and what it wrote."""
    home = tmp_path / "ann"
    (home / "photos" / "2024").mkdir(parents=True)
    (home / "photos" / "beach.jpg").write_bytes(b"sand" * 100)
    (home / "photos" / "2024" / "img_0042.jpg").write_bytes(b"sun" * 100)
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    H.install_command(bin_dir / "sumlark")
    (bin_dir / "mail").write_text(MAIL)
    os.chmod(bin_dir / "mail", 0o755)
    (tmp_path / "mailbox").mkdir()
    env = {"HOME": str(home), "PATH": f"{bin_dir}:/usr/bin:/bin", "MAILBOX": str(tmp_path / "mailbox"),
           "LC_ALL": "C"}

    def run(line):
        p = subprocess.run(["/bin/sh", "-c", line], cwd=str(home), env=env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
        return p.returncode, p.stdout

    # The list, made the way the README makes it.
    make = next(line for line in readme_lines("For example, list a tree") if line.startswith("sumlark /c"))
    status, _ = run(make)
    assert status == 0 and (home / "photos.zzz").exists(), make
    return home, tmp_path / "mailbox", run


def change_the_tree(home):
    (home / "photos" / "2024" / "img_0042.jpg").write_bytes(b"rain" * 75)
    (home / "photos" / "new.jpg").write_bytes(b"new")


def mails(box):
    return [p.read_bytes() for p in sorted(box.iterdir())]


def man_blocks():
    """The man page's example blocks, each as the page shows it."""
    text = (ROOT / "dist" / "sumlark.1.in").read_text()
    return [block.replace("\\-", "-").replace("\\e", "\\").replace("\\&", "")
            for block in re.findall(r"^\.EX\n(.*?)^\.EE$", text, re.M | re.S)]


def script_recipes():
    """The scripts that mail, whole: the README's and the man page's."""
    readme = "\n".join(readme_lines("### In scripts and cron jobs")) + "\n"
    man = [block for block in man_blocks() if "| mail" in block]
    assert "| mail" in readme and len(man) == 1, "the documents show a recipe that mails"
    return [("README", readme), ("man page", man[0])]


def cron_recipes():
    """The one-line checks for cron, which mails what they write: the man page's crontab
    line (its command, as cron hands it to /bin/sh) and the user README's."""
    cron = [line for line in man_examples() if re.match(r"[0-9*]+ [0-9*]+ [0-9*]+ [0-9*]+ [0-9*]+ ", line)]
    assert len(cron) == 1
    user = (ROOT / "dist" / "README.md").read_text()
    lines = [ln[4:] for ln in user.splitlines() if ln.startswith("    sumlark --quiet") and "; case $?" in ln]
    assert len(lines) == 1
    return [("man page", cron[0].split(None, 5)[5]), ("user README", lines[0])]


# What each recipe makes of the four cases a script must tell apart: the words it adds.
CASES = {"clean": None, "changed": b"photos changed", "list missing": b"photos: no list",
         "list unreadable": b"photos: errors, or nothing tested"}


def make_case(home, case):
    if case == "changed":
        change_the_tree(home)
    elif case == "list missing":
        (home / "photos.zzz").unlink()
    elif case == "list unreadable":
        # A list that can't be opened, also for root: a FIFO is never opened as a list.
        (home / "photos.zzz").unlink()
        os.mkfifo(home / "photos.zzz")


@pytest.mark.parametrize("where, line", script_recipes(), ids=lambda v: v if v in ("README", "man page") else "")
def test_script_recipe_mails_the_changes_and_only_them(home, where, line):
    """The whole script, as printed."""
    home, box, run = home
    status, out = run(line)
    assert (status, out, mails(box)) == (0, b"", []), f"{where}: {line}"
    change_the_tree(home)
    run(line)
    sent = mails(box)
    assert len(sent) == 1, f"{where}: {line}"
    head, body = sent[0].split(b"\n", 1)
    assert head == b"-s photos changed ann"
    assert b"2024/img_0042.jpg\tCRC\n" in body
    assert b"new.jpg\tnew\n" in body
    assert b"|Changes files\t1" in body and b"|New files\t1" in body
    # The lines come before the summary that counts them.
    assert body.index(b"\tCRC") < body.index(b"|Changes files")


def test_readme_check_runs_as_written(home):
    home, _, run = home
    check = next(line for line in readme_lines("For example, list a tree") if "/b /s /e" in line)
    status, out = run(check.split("#")[0])
    assert status == 0
    assert b"|Changes files\t0" in out


def test_man_page_cron_line_is_silent_while_all_is_ok(home):
    """Cron mails what a job writes: nothing while the tree is as listed, the lines of
    the change when it changed."""
    home, _, run = home
    command = cron_recipes()[0][1]
    status, out = run(command)
    assert out == b"", command
    change_the_tree(home)
    status, out = run(command)
    assert b"2024/img_0042.jpg\tCRC\n" in out and b"|Changes files\t1" in out


def readable(out):
    """What a mail may hold: lines of text, no bell, none left without its line break."""
    assert b"\a" not in out
    assert out == b"" or out.endswith(b"\n")
    out.decode("utf-8")


@pytest.mark.parametrize("case", list(CASES))
@pytest.mark.parametrize("where, line", cron_recipes(), ids=["man page", "user README"])
def test_cron_recipe_tells_the_cases_apart(home, where, line, case):
    """Each case ends the mail with its own last line, on a line of its own after what the
    check wrote, and the mail is readable text."""
    home, _, run = home
    make_case(home, case)
    status, out = run(line)
    readable(out)
    if CASES[case] is None:
        assert (status, out) == (0, b""), f"{where}: {line}"
        return
    assert out.split(b"\n")[-2] == CASES[case], f"{where}: {out!r}"
    if case == "list missing":
        # The patterns it tried, the old one's degree signs as UTF-8 shows them.
        assert "{*.zzz;*.crc;*.\u00b0\u00b0\u00b0;".encode() in out


@pytest.mark.parametrize("case", list(CASES))
@pytest.mark.parametrize("where, script", script_recipes(), ids=["README", "man page"])
def test_script_recipe_tells_the_cases_apart(home, where, script, case):
    """The mail's subject tells the case; its body is readable text."""
    home, box, run = home
    make_case(home, case)
    status, out = run(script)
    assert (status, out) == (0, b"")
    sent = mails(box)
    if CASES[case] is None:
        assert sent == []
        return
    assert len(sent) == 1
    head, body = sent[0].split(b"\n", 1)
    assert head == b"-s " + CASES[case] + b" ann"
    readable(body)
    if case == "list unreadable":
        assert b"can't open" in body


def story(lines):
    """The month-later story's lines: from the one that makes a list with times on."""
    start = next(i for i, line in enumerate(lines) if "--times" in line)
    return lines[start:start + 5]


def story_recipes():
    text = (ROOT / "dist" / "README.md").read_text()
    after = text[text.index("### Damage told from edits"):]
    readme = [line[4:] for line in re.search(r"\n\n((?:    .*\n)+)", after).group(1).splitlines()]
    return [("README", story(readme)), ("man page", story(man_examples()))]


def rot(p, data):
    st = os.stat(p)
    p.write_bytes(data)
    os.utime(p, ns=(st.st_atime_ns, st.st_mtime_ns))


@pytest.mark.parametrize("where, lines", story_recipes(), ids=["README", "man page"])
def test_month_later_story_runs_as_written(tmp_path, where, lines):
    make, check, nightly, monthly, restore = lines
    home = tmp_path / "ann"
    (home / "photos" / "2024").mkdir(parents=True)
    beach = home / "photos" / "beach.jpg"
    beach.write_bytes(b"sand" * 100)
    img = home / "photos" / "2024" / "img_0042.jpg"
    img.write_bytes(b"sun" * 100)
    (home / "backup").mkdir()
    subprocess.run(["cp", "-a", str(home / "photos"), str(home / "backup" / "photos")], check=True)
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    H.install_command(bin_dir / "sumlark")
    env = {"HOME": str(home), "PATH": f"{bin_dir}:/usr/bin:/bin", "LC_ALL": "C"}

    def run(line):
        p = subprocess.run(["/bin/sh", "-c", line], cwd=str(home), env=env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        return p.returncode, p.stdout

    assert run(make)[0] == 0, make
    listed = (home / "photos.zzz").read_bytes()
    assert run(check) == (0, b""), check
    # A month later: a sector of the beach rotted, the user edited a photo and added one.
    rot(beach, b"sanD" * 100)
    st = os.stat(img)
    img.write_bytes(b"rain" * 75)
    os.utime(img, ns=(st.st_atime_ns, st.st_mtime_ns + 10**9))
    (home / "photos" / "new.jpg").write_bytes(b"new")
    status, out = run(check)
    assert status == 252 and out == b"beach.jpg\tdamaged\nnew.jpg\tnew\n2024/img_0042.jpg\tCRC\n", (where, out)
    # The nightly update takes the edit and the new file in, blind to the rot it skips.
    status, out = run(nightly)
    assert status == 1 and out == b"new.jpg\tnew\n2024/img_0042.jpg\tCRC\n", (where, out)
    assert (home / "photos.zzz").read_bytes() != listed
    # The monthly one reads every byte: the damage is told again, and the entry kept.
    status, out = run(monthly)
    assert status == 252 and out == b"beach.jpg\tdamaged\n", (where, out)
    assert run(check) == (252, b"beach.jpg\tdamaged\n")
    assert run(restore)[0] == 0, restore
    assert run(check) == (0, b""), where
