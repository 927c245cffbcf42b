"""The unit in a hostile world: an on-path attacker who answers some of the
client's connections, and an unprivileged local user (uid 65534, a real
process in the world) who prepares names in the shared /tmp. The client runs
as root, so none of it may reach the package it starts, the files it writes
or the data it uploads. Also: runs that overlap take turns, every wait is
bounded, a local failure after the server said yes is a failure, and cron's
umask and the client's descriptors reach nothing the package's script makes."""

import gzip
import io
import json
import os
import stat
import subprocess
import tarfile
import time

import pytest

from conftest import COLLECTOR_PORT, COLLECTOR_URL
from sandbox import LAB, PYTHON, SLOW, client_binary, runner
from unitstate import (COLLECTOR, LOCK_FILES, NAME_MISMATCH, NOT_VERIFIED, NO_KEYS, OLD_PACKAGE,
                       STATE_DIR, TAR_LIST, enroll, install_old_package, publish, received, targets,
                       tmp_entries)

NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
NOT_PLAIN = b"Not uploading %s: not a regular file with a single link\n"
REAL_PORT, IMPOSTOR_PORT, CLOSER_PORT = 8444, 8445, 8446
ADDR = "127.0.0.2"   # collector.test in every world


def root_directory(box, path):
    """Whether `path` in the world is a real directory of root's."""
    st = os.lstat(box.path(path))
    return stat.S_ISDIR(st.st_mode) and st.st_uid == 0


def as_nobody(box, script):
    result = box.run(NOBODY + ["/bin/sh", "-ec", script])
    assert result.returncode == 0, result


def old_package_intact(box):
    return all(box.read(path) == content for path, content in OLD_PACKAGE.items())


def work_files(box):
    """Download and unpacking leftovers in /tmp."""
    return {name for name in tmp_entries(box)
            if name in (".package.tmp", "testpackage.tar.gz", "testpackage.tar")
            or name.startswith(".kelvoz.")}


# ---- an attacker on the path ---------------------------------------------------

def split_path(box, pki, impostor):
    """The real server behind a relay that hands every connection after the
    first to `impostor`: a server with a certificate from a CA outside the
    bundle, one for another name, or a listener that closes at once."""
    real = box.start_refserver(ADDR, REAL_PORT, *pki.issue(COLLECTOR), box.workdir / "state")
    fake = None
    if impostor == "closes":
        box.start_listener(ADDR, IMPOSTOR_PORT)
    else:
        cert = pki.issue(COLLECTOR, issuer=pki.untrusted) if impostor == "untrusted" \
            else pki.issue("other.test")
        fake = box.start_refserver(ADDR, IMPOSTOR_PORT, *cert, box.workdir / "fake")
    box.start_relay(ADDR, COLLECTOR_PORT, REAL_PORT, IMPOSTOR_PORT)
    return real, fake


# The command, who answers the re-connection, the client's stderr (exact, or
# its start where the library's error lines follow).
@pytest.mark.parametrize("command, impostor, stderr", [
    ("-s", "untrusted", NOT_VERIFIED),
    ("-S", "other-name", NAME_MISMATCH),
    ("-s", "closes", b"SSL reconnect errorSSL write problem"),
    ("-a", "untrusted", NOT_VERIFIED),
    ("-a", "other-name", NAME_MISMATCH),
], ids=["s-untrusted", "S-other-name", "s-closes", "a-untrusted", "a-other-name"])
def test_every_reconnection_is_verified(sandbox, pki, command, impostor, stderr):
    real, fake = split_path(sandbox, pki, impostor)
    enroll(sandbox, real)
    install_old_package(sandbox)
    publish(real, "2.0")
    real.set_config({"version": "2.0"})
    sandbox.write("/tmp/output", b"r1\nr2\n")

    result = sandbox.run_client([COLLECTOR_URL, command], env={"SUBMIT_MAX_LINES": "1"})
    assert (result.returncode, result.stdout) == (1, b""), result
    assert result.stderr.startswith(stderr), result
    if impostor != "closes":
        assert fake.requests() == []
    # Only the first connection reached the server: the first batch, which
    # leaves the input, or nothing (an enrolled unit's `a` has nothing to say
    # before re-connecting).
    uploads = command in ("-s", "-S")
    assert targets(real) == (["/submit"] if uploads else [])
    assert sandbox.read("/tmp/output") == (b"r2\n" if uploads else b"r1\nr2\n")
    assert old_package_intact(sandbox)


def test_a_trickled_handshake_ends_within_the_receive_bound(sandbox):
    sandbox.start_trickler(ADDR, COLLECTOR_PORT)
    result = sandbox.run_client([COLLECTOR_URL, "-v"], env={"READ_TIMEOUT": "3"},
                                timeout=30 * SLOW)
    assert (result.returncode, result.stdout) == (1, b""), result
    assert result.stderr.startswith(b"Unable to create HttpSocket\n"), result
    assert result.elapsed < 3 + 10 * SLOW, result


# ---- a local user preparing names in /tmp ------------------------------------------

def test_prepared_names_in_tmp_are_not_used(sandbox, server):
    enroll(sandbox, server, version="0.9")
    publish(server, "2.0")
    server.set_config({"version": "2.0", "package_encrypted": True})
    as_nobody(sandbox, """
        cd /tmp
        : > baitschedulerconfig; ln -s /tmp/baitschedulerconfig schedulerconfig
        mkdir kelvoz-evil; printf '#!/bin/sh\\ntouch /tmp/pwned\\n' > kelvoz-evil/runonce.sh
        chmod 777 kelvoz-evil kelvoz-evil/runonce.sh; ln -s /tmp/kelvoz-evil kelvoz
    """)
    baits = {name for name in tmp_entries(sandbox) if name.startswith("bait")}

    result = sandbox.run_client([COLLECTOR_URL, "-v"])
    assert (result.returncode, result.stdout, result.stderr) == (0, TAR_LIST, b""), result
    for name in baits:
        assert sandbox.read(f"/tmp/{name}") == b"", name
    assert not sandbox.exists("/tmp/pwned")
    assert sandbox.read("/tmp/kelvoz/started") == b"2.0\n"
    st = os.lstat(sandbox.path("/tmp/schedulerconfig"))
    assert st.st_uid == 0 and stat.S_ISREG(st.st_mode)
    assert root_directory(sandbox, "/tmp/kelvoz")
    assert sandbox.read("/tmp/kelvoz-evil/runonce.sh").endswith(b"touch /tmp/pwned\n")


# What stands at the input's name, made by a local user (or, for a regular
# file whose reads fail, by root: the memory of the world's first process,
# unmapped where a read starts): status 1, nothing sent, the name left alone.
@pytest.mark.parametrize("command, user, prepare", [
    ("-s", NOBODY, "mkfifo /tmp/output"),
    ("-s", NOBODY, "echo secret > /tmp/bait; ln -s /tmp/bait /tmp/output"),
    ("-L", NOBODY, "mkfifo /tmp/debug.out"),
    ("-l", NOBODY, "echo secret > /tmp/bait; ln -s /tmp/bait /tmp/debug.out"),
    ("-s", [], ": > /tmp/output; mount --bind /proc/1/mem /tmp/output"),
    ("-l", [], ": > /tmp/debug.out; mount --bind /proc/1/mem /tmp/debug.out"),
    # With the kernel's link protections off (a global setting, so root
    # stands in for the user here) anyone may link any file to the name.
    ("-s", [], f"ln {STATE_DIR}/unitprivatekey /tmp/output"),
    ("-L", [], f"ln {STATE_DIR}/unitprivatekey /tmp/debug.out"),
], ids=["fifo-results", "link-results", "fifo-log", "link-log", "read-error-results",
        "read-error-log", "hard-link-results", "hard-link-log"])
def test_upload_input_is_a_readable_regular_file_or_nothing(sandbox, server, command, user,
                                                            prepare):
    enroll(sandbox, server)
    prepared = sandbox.run(user + ["/bin/sh", "-ec", prepare])
    assert prepared.returncode == 0, prepared
    path = "/tmp/output" if command in ("-s", "-S") else "/tmp/debug.out"
    result = sandbox.run_client([COLLECTOR_URL, command], timeout=20 * SLOW)
    assert (result.returncode, result.stdout) == (1, b""), result
    if "mem" not in prepare:
        assert result.stderr == NOT_PLAIN % path.encode(), result
    assert server.requests() == []
    assert os.path.lexists(sandbox.path(path))
    if sandbox.exists("/tmp/bait"):
        assert sandbox.read("/tmp/bait") == b"secret\n"


# The writer of /tmp/output appends after the client read it; once the client
# moved the input aside, something else stands at the name: a hard link to
# the unit's private key (made by root at the writer's request: link
# protections are a global setting), or a file of another user. The
# hand-back takes in no file of another owner: what stands there stays as
# it is, and the unsent line waits in the state directory; the next upload
# sends it first, and only the one after takes what stands at the name, if
# it is an input at all.
KEY = f"{STATE_DIR}/unitprivatekey"
ANOTHER_USER = "setpriv --reuid=1001 --regid=1001 --clear-groups"


@pytest.mark.parametrize("intruder, later", [
    (f"ln {KEY} /tmp/output", None),
    (f"{ANOTHER_USER} /bin/sh -c 'echo intruder > /tmp/output'", b"intruder\n"),
], ids=["link-to-the-key", "file-of-another-user"])
def test_hand_back_takes_in_no_file_of_another_owner(sandbox, server, intruder, later):
    enroll(sandbox, server)
    as_nobody(sandbox, "echo read > /tmp/output")
    sandbox.run(["mkdir", "-m", "1777", "/tmp/gate"])
    server.set_config({"faults": [{"path": "/submit", "nth": 1, "gate": "/tmp/gate"}]})
    # The intruder's programs in the page cache: loading them must not let
    # the held upload go on (it runs only while the CPU has nothing else).
    sandbox.run(["/bin/sh", "-c", "ln --version; setpriv --version"])
    upload = sandbox.popen([PYTHON, LAB / "killer.py", "--watch", "/tmp",
                            "--on", "MOVED_FROM /tmp/output", "--do", intruder,
                            "--", *runner(), client_binary(), COLLECTOR_URL, "-s"],
                           stdout=subprocess.PIPE)
    wait_for(lambda: sandbox.exists("/tmp/gate/held"))
    as_nobody(sandbox, "echo appended >> /tmp/output; : > /tmp/gate/go")
    outcome = json.loads(upload.communicate(timeout=60 * SLOW)[0].splitlines()[-1])

    assert outcome["status"] == 0, outcome
    assert received(server, "submit") == b"read\n"
    owned = files_of_nobody(sandbox)
    assert [path for path, data in owned.items() if b"PRIVATE KEY" in data] == []
    assert owned[f"{STATE_DIR}/output.tail"] == b"appended\n"
    there = sandbox.read("/tmp/output")

    runs = [sandbox.run_client([COLLECTOR_URL, "-s"]) for _ in range(2)]
    assert (runs[0].returncode, runs[0].stderr) == (0, b""), runs
    if later is None:
        assert (runs[1].returncode, runs[1].stderr) == (1, NOT_PLAIN % b"/tmp/output"), runs
        assert os.lstat(sandbox.path("/tmp/output")).st_ino == os.lstat(sandbox.path(KEY)).st_ino
    else:
        assert (runs[1].returncode, runs[1].stderr) == (0, b""), runs
    assert received(server, "submit") == b"read\nappended\n" + (later or b"")
    assert sandbox.read(KEY).startswith(b"-----BEGIN RSA PRIVATE KEY-----")
    assert there == (later or sandbox.read(KEY))


# With link protections off, a second link to the input made while the
# server holds the reply (root at the writer's request) keeps neither the
# rest from going back to the writer nor any line from going out once.
def test_a_second_link_to_the_input_drops_no_line(sandbox, server):
    enroll(sandbox, server)
    as_nobody(sandbox, "umask 022; echo read > /tmp/output")
    sandbox.run(["mkdir", "-m", "1777", "/tmp/gate"])
    server.set_config({"faults": [{"path": "/submit", "nth": 1, "gate": "/tmp/gate"}]})
    upload = sandbox.popen([*runner(), client_binary(), COLLECTOR_URL, "-s"])
    wait_for(lambda: sandbox.exists("/tmp/gate/held"))
    assert sandbox.run(["ln", "/tmp/output", "/tmp/second"]).returncode == 0
    as_nobody(sandbox, "echo appended >> /tmp/output; : > /tmp/gate/go")
    assert upload.wait(timeout=60 * SLOW) == 0

    st = os.lstat(sandbox.path("/tmp/output"))      # the writer's, as it was
    assert (st.st_uid, stat.S_IMODE(st.st_mode), st.st_nlink, sandbox.read("/tmp/output")) == \
        (65534, 0o644, 1, b"appended\n")
    result = sandbox.run_client([COLLECTOR_URL, "-s"])
    assert (result.returncode, result.stderr) == (0, b""), result
    assert received(server, "submit") == b"read\nappended\n"


def files_of_nobody(box):
    """Every file of uid 65534 in the world's /tmp, with its content."""
    found = {}
    for root, _, names in os.walk(box.path("/tmp")):
        for name in names:
            path = os.path.join(root, name)
            if os.lstat(path).st_uid == 65534 and stat.S_ISREG(os.lstat(path).st_mode):
                found["/tmp" + path[len(str(box.path("/tmp"))):]] = open(path, "rb").read()
    return found


def wait_for(condition, seconds=30):
    deadline = time.monotonic() + seconds * SLOW
    while not condition():
        assert time.monotonic() < deadline, "timed out"
        time.sleep(0.02)


# A state directory that is not the unit's own: owned by another user, open
# to others, or a link. The unit counts as not enrolled; `a` replaces it.
FOREIGN_STATE = {
    "owned-by-nobody": "chown -R 65534:65534 /tmp/tolvenra",
    "world-writable": "chmod 777 /tmp/tolvenra",
    "link": "mv /tmp/tolvenra /tmp/elsewhere; ln -s /tmp/elsewhere /tmp/tolvenra",
}


@pytest.mark.parametrize("how", FOREIGN_STATE)
@pytest.mark.parametrize("command", ["-v", "-s", "-a"])
def test_foreign_state_directory_is_not_trusted(sandbox, server, how, command):
    enroll(sandbox, server, version="0.9")
    sandbox.run(["/bin/sh", "-ec", FOREIGN_STATE[how]])
    sandbox.write("/tmp/output", b"r1\n")
    publish(server, "2.0")
    server.set_config({"version": "2.0"})

    result = sandbox.run_client([COLLECTOR_URL, command])
    if command == "-a":
        assert (result.returncode, result.stdout, result.stderr) == (0, TAR_LIST, b""), result
        assert targets(server)[0].startswith("/activate?mac=")
        st = os.lstat(sandbox.path(STATE_DIR))
        assert stat.S_ISDIR(st.st_mode) and st.st_uid == 0
        assert stat.S_IMODE(st.st_mode) == 0o755
        assert sandbox.read("/tmp/kelvoz/started") == b"2.0\n"
        return
    expected_stdout = NO_KEYS if command == "-v" else b""
    assert (result.returncode, result.stdout, result.stderr) == (0, expected_stdout, b""), result
    assert server.requests() == []
    assert sandbox.read("/tmp/output") == b"r1\n"


# ---- what the package may hold ---------------------------------------------------------

SCRIPT = b"#!/bin/sh\necho 2.0 > /tmp/kelvoz/started\n"


def package(*extra, uid=0, script=SCRIPT, start=None):
    """A package with the required members plus `extra` (name, type, mode,
    data or link target), every member owned by `uid`; `start`, when given,
    is the member kelvoz/runonce.sh instead of the script."""
    members = [("kelvoz", tarfile.DIRTYPE, 0o755, None),
               ("kelvoz/schedulerconfig", tarfile.REGTYPE, 0o644, b"# schedule\n"),
               start or ("kelvoz/runonce.sh", tarfile.REGTYPE, 0o755, script), *extra]
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w", format=tarfile.GNU_FORMAT) as tar:
        for name, kind, mode, data in members:
            info = tarfile.TarInfo(name)
            info.type, info.mode, info.uid, info.gid = kind, mode, uid, uid
            info.uname = info.gname = ""
            if kind == tarfile.SYMTYPE:
                info.linkname = data
                tar.addfile(info)
            elif kind == tarfile.REGTYPE:
                info.size = len(data)
                tar.addfile(info, io.BytesIO(data))
            else:
                tar.addfile(info)
    return gzip.compress(buffer.getvalue(), mtime=0)


def run_update_with(box, server, data):
    enroll(box, server)
    install_old_package(box)
    (server.state / "packages" / "package.tar.gz").write_bytes(data)
    server.set_config({"version": "2.0"})
    return box.run_client([COLLECTOR_URL, "-v"])


def test_installed_package_belongs_to_root_alone(sandbox, server):
    data = package(("kelvoz/bin", tarfile.DIRTYPE, 0o777, None),
                   ("kelvoz/bin/tool", tarfile.REGTYPE, 0o6777, b"x"),
                   ("kelvoz/shared.conf", tarfile.REGTYPE, 0o666, b"y"),
                   ("kelvoz/bin/config", tarfile.SYMTYPE, 0o777, "../shared.conf"),
                   uid=1000)
    result = run_update_with(sandbox, server, data)
    assert (result.returncode, result.stderr) == (0, b""), result
    assert sandbox.read("/tmp/kelvoz/started") == b"2.0\n"
    modes = {}
    for root, dirs, files in os.walk(sandbox.path("/tmp/kelvoz")):
        for name in dirs + files:
            st = os.lstat(os.path.join(root, name))
            assert st.st_uid == 0, name
            modes[name] = stat.S_IMODE(st.st_mode)
    assert modes["bin"] == 0o755 and modes["tool"] == 0o755 and modes["shared.conf"] == 0o644
    assert os.readlink(sandbox.path("/tmp/kelvoz/bin/config")) == "../shared.conf"
    assert os.stat(sandbox.path("/tmp/kelvoz")).st_uid == 0


def modes_under_tmp(box):
    """Path and mode of everything in the world's own /tmp (not the host
    directories shown inside it)."""
    top = box.path("/tmp")
    device, modes = os.lstat(top).st_dev, {}
    for root, dirs, files in os.walk(top):
        dirs[:] = [d for d in dirs if os.lstat(os.path.join(root, d)).st_dev == device]
        for name in dirs + files:
            path = os.path.join(root, name)
            st = os.lstat(path)
            if not stat.S_ISLNK(st.st_mode):    # a link's own mode means nothing
                modes["/tmp" + path[len(str(top)):]] = stat.S_IMODE(st.st_mode)
    return modes


def test_under_umask_0_nothing_made_is_open_to_others_and_the_package_starts_clean(
        sandbox, server):
    # The start script lists the descriptors it got (its `ls` adds one, 3).
    script = SCRIPT + b"ls /proc/self/fd > /tmp/kelvoz/descriptors\n"
    (server.state / "packages" / "package.tar.gz").write_bytes(package(script=script))
    (server.state / "packages" / "testpackage.tar.gz").write_bytes(b"test")
    server.set_config({"version": "2.0"})
    before = modes_under_tmp(sandbox)
    umask = os.umask(0)     # what cron may leave the client, and the client its children
    try:
        results = [sandbox.run_client([COLLECTOR_URL, command]) for command in ("-a", "-p")]
    finally:
        os.umask(umask)
    assert [(r.returncode, r.stderr) for r in results] == [(0, b"")] * 2, results
    assert sandbox.read("/tmp/kelvoz/descriptors").split() == [b"0", b"1", b"2", b"3"]
    made = {path: mode for path, mode in modes_under_tmp(sandbox).items() if path not in before}
    assert {"/tmp/tolvenra/unitprivatekey", "/tmp/testpackage.tar.gz"} <= made.keys(), made
    assert {path: oct(mode) for path, mode in made.items() if mode & 0o022} == {}


# Links to the system's own paths are the package's business (an embedded
# package links its commands to BusyBox) and are installed as they are; a
# link that leads where users write, or out of the package by a relative
# path, and anything but files, directories and links, make a package unfit
# to run as root: refused, status 1, the old package and every file it goes
# with untouched, no work file left. The start script may be a link within
# the package. (/etc/open is made world-writable in the world.)
LINK, HOLDS = tarfile.SYMTYPE, b"Package refused: it holds what a root-run package must not\n"
BIN = ("kelvoz/bin", tarfile.DIRTYPE, 0o755, None)


@pytest.mark.parametrize("members, start, refusal", [
    ([BIN, ("kelvoz/bin/sh", LINK, 0o777, "/bin/busybox")], None, None),
    ([("kelvoz/passwd", LINK, 0o777, "/etc/passwd")], None, None),
    ([BIN, ("kelvoz/bin/start", tarfile.REGTYPE, 0o755, SCRIPT)],
     ("kelvoz/runonce.sh", LINK, 0o777, "bin/start"), None),
    ([("kelvoz/spool", LINK, 0o777, "/tmp/spool")], None, HOLDS),
    ([("kelvoz/scratch", LINK, 0o777, "/var/tmp/scratch")], None, HOLDS),
    ([("kelvoz/shm", LINK, 0o777, "//dev/./shm")], None, HOLDS),
    ([("kelvoz/open", LINK, 0o777, "/etc/open/file")], None, HOLDS),
    ([("kelvoz/up", LINK, 0o777, "../../etc")], None, HOLDS),   # the other rules: package_tree_test
    ([("kelvoz/pipe", tarfile.FIFOTYPE, 0o644, None)], None, HOLDS),
    ([], ("kelvoz/runonce.sh", LINK, 0o777, "/bin/true"),
     b"Package refused: no executable kelvoz/runonce.sh\n"),
], ids=["command-linked-to-busybox", "link-to-a-system-file", "start-script-linked-inside",
        "link-into-tmp", "link-into-var-tmp", "link-to-dev-shm", "link-into-a-world-writable-dir",
        "link-climbing-out", "fifo", "start-script-linked-outside"])
def test_what_a_package_may_hold(sandbox, server, members, start, refusal):
    assert sandbox.run(["mkdir", "-m", "777", "/etc/open"]).returncode == 0
    result = run_update_with(sandbox, server, package(*members, start=start))
    if refusal is None:
        assert (result.returncode, result.stderr) == (0, b""), result
        assert sandbox.read("/tmp/kelvoz/started") == b"2.0\n"
        for name, kind, _, target in members + [start or members[0]]:
            if kind == LINK:
                assert os.readlink(sandbox.path(f"/tmp/{name}")) == target
        return
    assert (result.returncode, result.stderr) == (1, refusal), result
    assert old_package_intact(sandbox)
    assert work_files(sandbox) == set()


# ---- runs that overlap ----------------------------------------------------------------

# How long another run holds which lock, the command, what the command does.
@pytest.mark.parametrize("held, lock, command, waits_out", [
    (2, "update.lock", "-v", False),     # waits, then updates
    (60, "update.lock", "-v", True),     # gives up, touching nothing
    (60, "update.lock", "-s", False),    # uploads do not wait for updates
    (2, "output.lock", "-s", False),     # waits, then uploads
    (60, "output.lock", "-S", True),
], ids=["update-waits", "update-gives-up", "upload-independent", "upload-waits",
        "upload-gives-up"])
def test_runs_on_shared_state_take_turns(sandbox, server, held, lock, command, waits_out):
    enroll(sandbox, server)
    install_old_package(sandbox)
    publish(server, "2.0")
    server.set_config({"version": "2.0"})
    sandbox.write("/tmp/output", b"r1\n")
    holder = sandbox.popen(["flock", f"{STATE_DIR}/{lock}", "sleep", str(held)])
    deadline = time.monotonic() + 10
    while not sandbox.exists(f"{STATE_DIR}/{lock}") and time.monotonic() < deadline:
        time.sleep(0.05)
    time.sleep(0.2)

    result = sandbox.run_client([COLLECTOR_URL, command], timeout=90 * SLOW)
    holder.kill()
    if waits_out:
        assert result.returncode == 1, result
        assert result.stderr == (f"Another run holds {STATE_DIR}/{lock}; "
                                 f"gave up after 30 seconds\n").encode(), result
        assert result.elapsed >= 30, result
        assert server.requests() == []
        assert old_package_intact(sandbox) and sandbox.read("/tmp/output") == b"r1\n"
        return
    assert (result.returncode, result.stderr) == (0, b""), result
    assert (result.elapsed >= held - 1) == (held < 60), result
    if command == "-v":
        assert sandbox.read("/tmp/kelvoz/started") == b"2.0\n"
    else:
        assert received(server, "submit") == b"r1\n"
    assert set(sandbox.listdir(STATE_DIR)) & LOCK_FILES >= {lock}
