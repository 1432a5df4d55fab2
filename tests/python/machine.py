"""What the Python tests change of the whole machine, and the processes they
start: the kernel's protections of shared sticky folders, which a test
changes only where the environment asks for it, under a lock that every run
of the tests takes, with the values it found kept beside the lock until they
are put back; and child processes that end with the process that started
them."""

import contextlib
import ctypes
import fcntl
import os
import re
import signal
import stat
import sys
import time
import typing

import pytest

# The settings, in the order they are kept in.
NAMES = ("protected_symlinks", "protected_regular", "protected_fifos")
ASKED = "HALVERN_TESTS_SET_PROTECTIONS"
NOT_ASKED = ("changes the machine's protections of shared sticky folders (fs.protected_*): "
             f"set {ASKED}=1 to let it")
# The lock folder: the lock itself, and the values found by the run that
# holds it while they are changed. The tests of runs give the runs they
# start a folder of their own, through FOLDER_VARIABLE.
DEFAULT_FOLDER = "/run/halvern-trie-tests"
FOLDER_VARIABLE = "HALVERN_TESTS_PROTECTIONS_FOLDER"
LOCK = "protections.lock"
SAVED = "protections.saved"
# The signals that put the values back before they end the process.
SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT)
LOCK_WAIT = 600  # seconds

# Has a child script get SIGKILL when the process that started it ends,
# and ends it at once where that process has ended already (so a child
# whose parent ended before it got here ends too). python_child runs it
# first; the kernel forgets it whenever the child changes its user or
# group, so a script runs it again right after it does (having imported
# ctypes before, as that user may not reach the interpreter's files).
END_WITH_PARENT = r"""
import ctypes, os
if ctypes.CDLL(None).prctl(1, 9, 0, 0, 0) != 0:  # PR_SET_PDEATHSIG, SIGKILL
    os._exit(120)
if os.getppid() != int(os.environ["HALVERN_TESTS_PARENT"]):
    os._exit(121)
"""

_libc = ctypes.CDLL(None, use_errno=True)


def end_with(parent):
    """END_WITH_PARENT, for a process forked from `parent` that goes on
    without an exec: run in it right after the fork."""
    if _libc.prctl(1, 9, 0, 0, 0) != 0 or os.getppid() != parent:
        os._exit(121)


def python_child(script, *args, env=None):
    """Popen's arguments for a Python child that runs `script` with `args`
    and gets SIGKILL when this process (the thread that starts it) ends:
    END_WITH_PARENT comes first, and `env` (this process's environment
    without it) tells it the parent to check for. (No preexec_fn: it runs
    this process's fork handlers, where a KeyboardInterrupt is lost.)"""
    return {"args": [sys.executable, "-c", END_WITH_PARENT + script, *args],
            "env": dict(os.environ if env is None else env, HALVERN_TESTS_PARENT=str(os.getpid()))}


def process_stat(pid):
    """What the kernel tells of process `pid` after its name (its state,
    parent, group, session, ...), or None where it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            text = f.read()
    except (FileNotFoundError, ProcessLookupError):
        return None
    return text[text.rindex(")") + 2:].split()


def alive(pid):
    """Whether process `pid` is there and has not ended."""
    fields = process_stat(pid)
    return fields is not None and fields[0] != "Z"


def _setting(name):
    return f"/proc/sys/fs/{name}"


def read_values():
    """The settings' current values, by name, as text."""
    values = {}
    for name in NAMES:
        with open(_setting(name)) as f:
            values[name] = f.read().strip()
    return values


def write_values(values):
    """Writes the settings `values` names, in the order kept."""
    for name in NAMES:
        if name in values:
            fd = os.open(_setting(name), os.O_WRONLY | os.O_CLOEXEC)
            try:
                os.write(fd, str(values[name]).encode())
            finally:
                os.close(fd)


def skip_unless_asked():
    """Skips the test unless the environment asks for changes of the
    settings, and where they cannot be read or written; opens none of them
    for writing before it knows it is asked to."""
    if os.environ.get(ASKED) != "1":
        pytest.skip(NOT_ASKED)
    try:
        for name in NAMES:
            for flags in (os.O_RDONLY, os.O_WRONLY):
                os.close(os.open(_setting(name), flags | os.O_CLOEXEC))
    except OSError as e:
        pytest.skip(f"the kernel's protections cannot be set here: {e}")


def lock_folder():
    """The lock folder this run takes: FOLDER_VARIABLE's, where the
    environment sets it, else DEFAULT_FOLDER."""
    return os.environ.get(FOLDER_VARIABLE) or DEFAULT_FOLDER


class LockFolder(typing.NamedTuple):
    """A lock folder whose lock is held: its descriptor, and its path as
    it was named."""
    fd: int
    path: str


@contextlib.contextmanager
def held_lock(path=None, wait=LOCK_WAIT):
    """The protections lock of the folder `path` (lock_folder()'s unless
    given), held for the time the block runs: a LockFolder. The folder is
    made where it is missing; one that is not the superuser's alone fails
    the test, and so does a wait for the lock past `wait` seconds; the wait
    ends at Ctrl-C as any other."""
    path = lock_folder() if path is None else path
    try:
        os.mkdir(path, 0o700)
    except FileExistsError:
        pass
    except OSError as e:
        pytest.fail(f"the lock folder {path} cannot be made: {e}")
    try:
        folder = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
    except OSError as e:
        pytest.fail(f"the lock folder {path} cannot be opened as a folder: {e}")
    try:
        st = os.fstat(folder)
        if st.st_uid != 0 or st.st_mode & 0o022 or not stat.S_ISDIR(st.st_mode):
            pytest.fail(f"the lock folder {path} is not the superuser's alone "
                        f"(owner {st.st_uid}, mode {stat.S_IMODE(st.st_mode):o})")
        lock = os.open(LOCK, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600, dir_fd=folder)
        try:
            deadline = time.monotonic() + wait
            while True:
                try:
                    fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
                    break
                except BlockingIOError:
                    if time.monotonic() > deadline:
                        pytest.fail(f"another test run held the protections lock of {path} for {wait} s")
                    time.sleep(0.03)
            yield LockFolder(folder, path)
        finally:
            os.close(lock)
    finally:
        os.close(folder)


def this_boot():
    """The kernel's name for this boot of the machine."""
    with open("/proc/sys/kernel/random/boot_id") as f:
        return f.read().rstrip("\n")


def parse_saved(text, path=f"{DEFAULT_FOLDER}/{SAVED}"):
    """What a kept file holds: the boot it was kept in (None where it names
    none) and the values, by name. Each line is "boot ID" (once at most) or
    "NAME VALUE", a name it does not know passed over; the text ends with
    its last line's newline. A file that does not hold each setting once,
    as a number, fails the test, so that nothing else is written to the
    settings."""
    boot, values = None, {}
    lines = text.split(b"\n")
    for line in lines[:-1]:
        if line.startswith(b"boot "):
            match = re.fullmatch(rb"boot ([0-9a-f-]{1,64})", line)
            if match is None or boot is not None:
                break
            boot = match[1].decode()
            continue
        match = re.fullmatch(rb"([a-z_]+) ([0-9]{1,9})", line)
        if match is None:
            break
        name = match[1].decode()
        if name in NAMES:
            if name in values:
                break
            values[name] = match[2].decode()
    else:
        if lines[-1] == b"" and set(NAMES) <= values.keys():
            return boot, {name: values[name] for name in NAMES}
    pytest.fail(f"{path} is malformed: {text!r}")


def put_back_left(folder, name=SAVED):
    """Puts back the values that a run which did not end left kept under
    `name` in the held LockFolder `folder`, and removes them. Values kept in
    another boot of the machine, or in a file that names none, are not the
    machine's now: they are removed unwritten, which is told on stderr. A
    file that is not whole fails the test and is left."""
    try:
        fd = os.open(name, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=folder.fd)
    except FileNotFoundError:
        return
    with os.fdopen(fd, "rb") as f:
        text = f.read()
    path = f"{folder.path}/{name}"
    boot, values = parse_saved(text, path)
    if boot != this_boot():
        os.unlink(name, dir_fd=folder.fd)
        print(f"{path}, left by a run that did not end, was kept in another boot of the machine or names none: "
              "it is removed and none of its levels written", file=sys.stderr)
        return
    write_values(values)
    os.unlink(name, dir_fd=folder.fd)


def keep_found(folder, values, name=SAVED):
    """Keeps `values` under `name` in the held LockFolder `folder`, with this
    boot's name, whole or not at all, and on the disk, before any setting is
    changed."""
    text = f"boot {this_boot()}\n" + "".join(f"{name} {values[name]}\n" for name in NAMES)
    fd = os.open(name + ".tmp", os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600,
                 dir_fd=folder.fd)
    try:
        os.write(fd, text.encode())
        os.fsync(fd)
    finally:
        os.close(fd)
    os.rename(name + ".tmp", name, src_dir_fd=folder.fd, dst_dir_fd=folder.fd)
    os.fsync(folder.fd)


def forget_found(folder, name=SAVED):
    """Removes the values kept under `name` in the held LockFolder `folder`,
    if they are there."""
    try:
        os.unlink(name, dir_fd=folder.fd)
    except FileNotFoundError:
        pass


@contextlib.contextmanager
def signals_held():
    """SIGNALS wait for the time the block runs (in this thread), so that
    their handlers do not run in the middle of it."""
    mask = signal.pthread_sigmask(signal.SIG_BLOCK, SIGNALS)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, mask)


@contextlib.contextmanager
def put_back_at_signals(put_back):
    """For the time the block runs, SIGNALS call `put_back`, then end the
    process as they would have: their handlers before are put back and the
    signal raised again (SIGINT's raises KeyboardInterrupt). In a process
    forked meanwhile they only do the latter. A signal this process ignores
    stays ignored. The handlers before are put back after the block."""
    installer = os.getpid()
    before = {}

    def handler(signum, frame):
        with signals_held():
            try:
                if os.getpid() == installer:
                    put_back()
            finally:
                signal.signal(signum, before[signum])
                os.kill(os.getpid(), signum)

    try:
        for signum in SIGNALS:
            previous = signal.getsignal(signum)
            if previous != signal.SIG_IGN:
                before[signum] = signal.SIG_DFL if previous is None else previous
                signal.signal(signum, handler)
        yield
    finally:
        for signum, previous in before.items():
            signal.signal(signum, previous)


@contextlib.contextmanager
def changed_protections():
    """The settings, free to be changed for the time the block runs: holds
    the protections lock, puts back what a run that did not end left, keeps
    the values found, and puts them back however the block ends, at SIGNALS
    too; a run killed meanwhile leaves them kept for the next. The block
    gets the held LockFolder. Skips the test unless asked to, as
    skip_unless_asked, before it makes or takes anything."""
    skip_unless_asked()
    with held_lock() as folder:
        put_back_left(folder)
        found = read_values()
        keep_found(folder, found)

        def put_back():
            write_values(found)
            forget_found(folder)

        with put_back_at_signals(put_back):
            try:
                yield folder
            finally:
                with signals_held():
                    put_back()
