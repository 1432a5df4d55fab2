"""What the Python tests change of the whole machine, and the processes they
start: the kernel's protections of shared sticky folders, which a test
changes only where the environment asks for it, under a lock that every run
of the tests takes, with the values it found kept beside the lock and a
keeper, a process of their own that outlives the run, to put them back
however the run ends; and child processes that end with the process that
started them."""

import contextlib
import ctypes
import fcntl
import os
import re
import select
import signal
import stat
import subprocess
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
LOCK_WAIT = 600  # seconds
# How long a run waits for its keeper to be ready, and at its end for the
# keeper's report; the keeper waits KEEPER_RUNS_WAIT for the runs' lock.
KEEPER_START_WAIT = 30  # seconds
KEEPER_END_WAIT = 90  # seconds
KEEPER_RUNS_WAIT = 60  # seconds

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
    """A lock folder whose lock is held: its descriptor, its path as it was
    named, and the descriptor of the lock file held (None where the folder
    stands in for one whose lock is held)."""
    fd: int
    path: str
    lock: typing.Optional[int] = None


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
            yield LockFolder(folder, path, lock)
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


# The keeper: a process of its own, in a session of its own, that a run
# starts once it has kept the values it found and before it changes any, and
# that outlives it. It is the one that puts the values back, however the run
# ends. Its arguments: the read end of the "end" pipe, whose write end the
# run holds; the write end of the "report" pipe, whose read end the run
# holds; the lock folder's descriptor and its lock file's, the same open
# file as the run's, so that the lock is free only once both have let it
# go; the lock folder's path as the run named it (for what it tells); the
# values found, in the order kept; and, where given, the name of a
# lock folder, in the held one, that the runs the run starts take. It
# writes b"R" once ready, then reads the end pipe: b"E" where the run ended
# as it should, nothing where it ended any other way (an exception, a
# signal, SIGKILL, a crash, os._exit), and goes on either way. Where the
# runs' lock folder is there, it first takes that lock, waiting for the
# keepers of those runs, which hold it with them while they put back
# theirs, so that the machine ends at the values this run found, not at a
# run's. It writes the values, removes the kept file where all three were
# written (else it leaves it for the next run and tells why on stderr),
# lets the locks go and reports b"P" (put back) or b"F". It ignores the
# signals of a terminal, so that Ctrl-C, Ctrl-\, a hangup or a stop meant
# for the run does not end it half-way; SIGKILL does, and leaves the values
# kept for the next run.
KEEPER = (f"NAMES = {NAMES!r}\nLOCK = {LOCK!r}\nSAVED = {SAVED!r}\nRUNS_WAIT = {KEEPER_RUNS_WAIT!r}\n" + r"""
import fcntl, os, signal, sys, time
for signum in (signal.SIGINT, signal.SIGQUIT, signal.SIGHUP, signal.SIGTSTP, signal.SIGTTIN, signal.SIGTTOU,
               signal.SIGPIPE):
    signal.signal(signum, signal.SIG_IGN)
end, report, folder, lock = map(int, sys.argv[1:5])
path = sys.argv[5]
found = dict(zip(NAMES, sys.argv[6:9]))
runs = sys.argv[9] if len(sys.argv) > 9 else None
os.write(report, b"R")
os.read(end, 1)
os.close(end)
held = []
if runs is not None:
    try:
        held.append(os.open(runs, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=folder))
        held.append(os.open(LOCK, os.O_RDWR | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=held[0]))
    except OSError:
        pass  # no runs' lock, so no run of theirs to wait for
    else:
        deadline = time.monotonic() + RUNS_WAIT
        while True:
            try:
                fcntl.flock(held[1], fcntl.LOCK_EX | fcntl.LOCK_NB)
                break
            except BlockingIOError:
                if time.monotonic() > deadline:
                    print(f"{path}/{runs}/{LOCK} was held for {RUNS_WAIT} s: the machine's protections are put back "
                          "without waiting for the runs that hold it", file=sys.stderr, flush=True)
                    break
                time.sleep(0.01)
failed = []
for name in NAMES:
    try:
        fd = os.open(f"/proc/sys/fs/{name}", os.O_WRONLY | os.O_CLOEXEC)
        try:
            os.write(fd, found[name].encode())
        finally:
            os.close(fd)
    except OSError as e:
        failed.append(f"{name}: {e.strerror}")
if failed:
    print(f"cannot put the machine's protections back; they stay in {path}/{SAVED} for the next run: "
          + "; ".join(failed), file=sys.stderr, flush=True)
else:
    try:
        os.unlink(SAVED, dir_fd=folder)
    except FileNotFoundError:
        pass
    except OSError as e:
        print(f"the machine's protections are back, but {path}/{SAVED} cannot be removed: {e.strerror}",
              file=sys.stderr, flush=True)
for fd in (*held, lock, folder):
    os.close(fd)
try:
    os.write(report, b"F" if failed else b"P")
except OSError:
    pass  # the run has ended
""")


def read_report(fd, bound, whole):
    """What a keeper wrote on the report pipe `fd` within `bound` seconds:
    its first byte or, where `whole`, all it wrote up to the pipe's end; and
    whether that came before the bound passed. The wait ends at Ctrl-C as
    any other."""
    poll = select.poll()
    poll.register(fd, select.POLLIN)
    got = b""
    deadline = time.monotonic() + bound
    while True:
        left = deadline - time.monotonic()
        if left <= 0 or not poll.poll(left * 1000):
            return got, False
        chunk = os.read(fd, 64)
        got += chunk
        if not chunk or not whole:
            return got, True


class NotStarted(Exception):
    """Why a keeper could not be started."""


class Keeper:
    """The keeper of the values `found` that a run keeps in the held
    LockFolder `folder`, started and ready, which waits, where `runs` is
    given, for the runs' lock folder of that name in it. Where it cannot be
    started the test fails, having changed nothing: the keeper is killed if
    it is there, and the kept values removed; a Ctrl-C meanwhile does the
    same before it ends the run."""

    def __init__(self, folder, found, runs=None):
        self.starter = os.getpid()
        self.saved = f"{folder.path}/{SAVED}"
        self.process = None
        end_read, self.end = os.pipe()
        self.report, report_write = os.pipe()
        try:
            try:
                args = [sys.executable, "-I", "-S", "-c", KEEPER, str(end_read), str(report_write), str(folder.fd),
                        str(folder.lock), folder.path, *(found[name] for name in NAMES),
                        *([] if runs is None else [runs])]
                env = {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}
                # Ctrl-C waits until the keeper is known, so that it is not
                # left running unknown.
                mask = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
                try:
                    self.process = subprocess.Popen(
                        args, pass_fds=(end_read, report_write, folder.fd, folder.lock), start_new_session=True,
                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, env=env, cwd="/")
                finally:
                    signal.pthread_sigmask(signal.SIG_SETMASK, mask)
            except OSError as e:
                raise NotStarted(f"it cannot be run: {e}") from None
            finally:
                os.close(end_read)
                os.close(report_write)
            got, ready = read_report(self.report, KEEPER_START_WAIT, whole=False)
            if not ready:
                raise NotStarted(f"it was not ready in {KEEPER_START_WAIT} s")
            if got != b"R":
                raise NotStarted(f"it ended before it was ready, having written {got!r}")
        except BaseException as e:
            if self.process is not None and self.process.poll() is None:
                self.process.kill()
                self.process.wait(10)
            os.close(self.end)
            os.close(self.report)
            forget_found(folder)
            if isinstance(e, NotStarted):
                pytest.fail(f"the keeper of the machine's protections could not be started; nothing was changed: {e}")
            raise

    def put_back(self):
        """At the run's end, in the process that started the keeper: tells
        it the run ended, and waits for its report; fails the test where it
        did not put the values back. A process forked from the run only lets
        its pipes go."""
        if os.getpid() != self.starter:
            os.close(self.end)
            os.close(self.report)
            return
        try:
            os.write(self.end, b"E")
        except OSError:  # the keeper has ended: its report tells how
            pass
        os.close(self.end)
        try:
            got, whole = read_report(self.report, KEEPER_END_WAIT, whole=True)
        finally:
            os.close(self.report)
        if whole:
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                whole = False
        if got != b"P" or not whole:
            why = (f"the keeper did not report and end in {KEEPER_END_WAIT} s" if not whole else
                   f"the keeper reported {got!r} and ended with status {self.process.returncode}")
            pytest.fail(f"cannot put the machine's protections back; they stay in {self.saved} for the next run "
                        f"({why})")


@contextlib.contextmanager
def changed_protections(runs=None):
    """The settings, free to be changed for the time the block runs: holds
    the protections lock, puts back what a run that did not end left, keeps
    the values found, and starts a keeper that puts them back however the
    run ends. At the block's end they are back before the lock is let go;
    where the run ends otherwise, the keeper puts them back, holding the
    lock meanwhile; where the keeper is killed too, they stay kept for the
    next run. `runs` names the lock folder, in the held one, that the runs
    this one starts take: the keeper waits for their keepers. The block
    gets the held LockFolder. Skips the test unless asked to, as
    skip_unless_asked, before it makes or takes anything."""
    skip_unless_asked()
    with held_lock() as folder:
        put_back_left(folder)
        found = read_values()
        keep_found(folder, found)
        keeper = Keeper(folder, found, runs)
        try:
            yield folder
        finally:
            keeper.put_back()
