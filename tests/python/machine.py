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
import socket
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
# keeper's report; the keeper waits KEEPER_RUNS_WAIT for the runs' lock, or
# what RUNS_WAIT_VARIABLE asks for (keeper_runs_wait).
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


# The keeper's protocol, the same for the engine's tests and the Python tests:
# - The run starts it once it holds the protections lock and has saved the
#   values found, before it changes any. It is not the run's descendant: the
#   run starts a middle process, which forks the keeper and ends at once, and
#   reaps it, so that a kill of the run's process tree (a test runner's time
#   limit, a job cancelled) does not reach the keeper. The run learns that
#   its keeper ended from the report pipe alone.
# - The keeper runs in a session of its own, named halvern-keeper, and
#   ignores SIGTERM, SIGINT, SIGQUIT, SIGHUP, SIGTSTP, SIGTTIN, SIGTTOU and
#   SIGPIPE: only SIGKILL ends it. It holds the lock folder and the lock file
#   (the run's open file, so that the lock is free only once both let it go),
#   the standard error the user sees, its end of the end channel and the
#   write end of the report pipe; nothing else.
# - It reports "R" on the report pipe once it is ready; where it cannot
#   start, "X" and why, and it ends.
# - The end channel is a socket pair. The run sends "E" on it at its normal
#   end; any other end (an exception, any signal, SIGKILL, a crash, _exit)
#   closes it with nothing sent. The keeper goes on either way.
# - Where the run starts runs of its own, in a lock folder it names, the
#   keeper first takes that folder's lock, which the runs' keepers hold while
#   they put back theirs, waiting up to 60 s (HALVERN_TESTS_KEEPER_RUNS_WAIT
#   seconds where the tests set it). Past that it goes on, but keeps the
#   saved file, so that the next run writes those values after the late
#   keepers.
# - It writes the values found, removes the saved file where every value was
#   written and it did not give up waiting, and lets the locks go. Then it
#   says on the standard error what it could not do, reports "P" where it did
#   all, else "F" and why, and ends.
# - A run that ended normally waits up to 90 s for the report and the pipe's
#   end, which comes once the keeper has ended. It fails, with the keeper's
#   reason, on anything but "P", and where the keeper had ended before it
#   sent "E" (the send fails, with no SIGPIPE).
#
# Here the middle is the interpreter that Popen runs, with KEEPER, and the
# keeper its fork. Their arguments: the keeper's end of the end channel; the
# write end of the report pipe; the lock folder's descriptor and its lock
# file's; the descriptor of the user's standard error (users_stderr); the
# lock folder's path as the run named it (for what it says); the wait for
# the runs' lock, in seconds; the values found, in the order kept; and,
# where given, the name of the runs' lock folder in the held one. The
# signals it ignores (SIGPIPE aside) are blocked in the run across the
# start, and so in the middle and the keeper until they ignore them: none
# sent meanwhile ends or stops them.
KEEPER_NAME = "halvern-keeper"
KEEPER_IGNORES = (signal.SIGTERM, signal.SIGINT, signal.SIGQUIT, signal.SIGHUP, signal.SIGTSTP, signal.SIGTTIN,
                  signal.SIGTTOU, signal.SIGPIPE)
KEEPER = (f"NAMES = {NAMES!r}\nLOCK = {LOCK!r}\nSAVED = {SAVED!r}\nNAME = {KEEPER_NAME!r}\n"
          f"IGNORES = {tuple(int(signum) for signum in KEEPER_IGNORES)!r}\n" + r"""
import os, signal, sys
for signum in IGNORES:
    signal.signal(signum, signal.SIG_IGN)
signal.pthread_sigmask(signal.SIG_UNBLOCK, IGNORES)
end, report, folder, lock, stderr = map(int, sys.argv[1:6])
path = sys.argv[6]
runs_wait = int(sys.argv[7])
found = dict(zip(NAMES, sys.argv[8:11]))
runs = sys.argv[11] if len(sys.argv) > 11 else None
step = "cannot fork"
try:
    if os.fork() != 0:
        os._exit(0)
    step = "cannot start a session of its own"
    os.setsid()
    step = "cannot take its name"
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(15, NAME.encode(), 0, 0, 0) != 0:  # PR_SET_NAME
        raise OSError(ctypes.get_errno(), os.strerror(ctypes.get_errno()))
    step = "cannot place its descriptors"
    if stderr != 2:
        os.dup2(stderr, 2)
        os.close(stderr)
except OSError as e:
    for fd in (end, folder, lock):
        os.close(fd)
    try:
        os.write(report, f"X{step}: {e.strerror}".encode())
    except OSError:
        pass
    os._exit(1)
import fcntl, time
try:
    os.write(report, b"R")
except OSError:
    pass  # the run has ended: the values are put back all the same
try:
    os.read(end, 1)
except OSError:
    pass
os.close(end)
held = []
gave_up = False
if runs is not None:
    try:
        held.append(os.open(runs, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=folder))
        held.append(os.open(LOCK, os.O_RDWR | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=held[0]))
    except OSError:
        pass  # no runs' lock, so no run of theirs to wait for
    else:
        deadline = time.monotonic() + runs_wait
        while True:
            try:
                fcntl.flock(held[1], fcntl.LOCK_EX | fcntl.LOCK_NB)
                break
            except BlockingIOError:
                if time.monotonic() > deadline:
                    gave_up = True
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
saved = f"{path}/{SAVED}"
said = []
if failed:
    said.append(f"cannot put the machine's protections back; they stay in {saved} for the next run: "
                + "; ".join(failed))
if gave_up:
    said.append(f"{path}/{runs}/{LOCK} was held for {runs_wait} s: the machine's protections are put back "
                f"without waiting for the runs that hold it, and stay in {saved} for the next run to put back "
                "after them")
if not said:
    try:
        os.unlink(SAVED, dir_fd=folder)
    except FileNotFoundError:
        pass
    except OSError as e:
        said.append(f"the machine's protections are back, but {saved} cannot be removed: {e.strerror}")
for fd in (*held, lock, folder):
    os.close(fd)
for line in said:
    try:
        os.write(2, f"{line}\n".encode())
    except OSError:
        pass  # no one to tell
try:
    os.write(report, ("F" + "; ".join(said)).encode() if said else b"P")
except OSError:
    pass  # the run has ended
os._exit(0)
""")
RUNS_WAIT_VARIABLE = "HALVERN_TESTS_KEEPER_RUNS_WAIT"

# The standard error the user sees, for the keeper to say what it could not
# do however the run ended: conftest.py takes it before pytest captures the
# tests' output; where it did not, the keeper gets the standard error of the
# time it starts.
users_stderr = None


def keeper_runs_wait():
    """How long a keeper waits for its runs' lock, in seconds:
    KEEPER_RUNS_WAIT, or less where RUNS_WAIT_VARIABLE asks for a whole
    number of seconds below it."""
    asked = os.environ.get(RUNS_WAIT_VARIABLE, "")
    if re.fullmatch(r"[0-9]{1,9}", asked) and 0 < int(asked) < KEEPER_RUNS_WAIT:
        return int(asked)
    return KEEPER_RUNS_WAIT


def read_report(fd, bound, whole):
    """What a keeper wrote on the report pipe `fd` within `bound` seconds:
    its first bytes or, where `whole`, all it wrote up to the pipe's end;
    and whether that came before the bound passed. The wait ends at Ctrl-C
    as any other."""
    poll = select.poll()
    poll.register(fd, select.POLLIN)
    got = b""
    deadline = time.monotonic() + bound
    while True:
        left = deadline - time.monotonic()
        if left <= 0 or not poll.poll(left * 1000):
            return got, False
        chunk = os.read(fd, 256)
        got += chunk
        if not chunk or not whole:
            return got, True


class NotStarted(Exception):
    """Why a keeper could not be started."""


class Keeper:
    """The keeper of the values `found` that a run keeps in the held
    LockFolder `folder`, started and ready, which waits, where `runs` is
    given, for the runs' lock folder of that name in it (see the protocol
    beside KEEPER). Where it cannot be started the test fails, having
    changed nothing: the middle process is killed if it is there, and the
    kept values removed; a Ctrl-C meanwhile does the same before it ends the
    run."""

    def __init__(self, folder, found, runs=None):
        self.starter = os.getpid()
        self.saved = f"{folder.path}/{SAVED}"
        middle = None
        self.end, theirs = socket.socketpair()
        self.report, report_write = os.pipe()
        stderr = os.dup(2) if users_stderr is None else users_stderr
        try:
            try:
                args = [sys.executable, "-I", "-S", "-c", KEEPER, str(theirs.fileno()), str(report_write),
                        str(folder.fd), str(folder.lock), str(stderr), folder.path, str(keeper_runs_wait()),
                        *(found[name] for name in NAMES), *([] if runs is None else [runs])]
                env = {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}
                # Ctrl-C waits until the middle is known, so that it is not
                # left running unknown.
                mask = signal.pthread_sigmask(signal.SIG_BLOCK, set(KEEPER_IGNORES) - {signal.SIGPIPE})
                try:
                    middle = subprocess.Popen(
                        args, pass_fds=(theirs.fileno(), report_write, folder.fd, folder.lock, stderr),
                        start_new_session=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, env=env, cwd="/")
                finally:
                    signal.pthread_sigmask(signal.SIG_SETMASK, mask)
            except OSError as e:
                raise NotStarted(f"it cannot be run: {e}") from None
            finally:
                theirs.close()
                os.close(report_write)
                if stderr != users_stderr:
                    os.close(stderr)
            deadline = time.monotonic() + KEEPER_START_WAIT
            try:
                middle.wait(KEEPER_START_WAIT)
            except subprocess.TimeoutExpired:
                raise NotStarted(f"it was not ready in {KEEPER_START_WAIT} s") from None
            got, ready = read_report(self.report, deadline - time.monotonic(), whole=False)
            if not ready:
                raise NotStarted(f"it was not ready in {KEEPER_START_WAIT} s")
            if got.startswith(b"X"):
                rest, _ = read_report(self.report, deadline - time.monotonic(), whole=True)
                raise NotStarted((got + rest)[1:].decode(errors="replace"))
            if got != b"R":
                raise NotStarted(f"it ended before it was ready, having written {got!r}")
        except BaseException as e:
            if middle is not None and middle.poll() is None:
                middle.kill()
                middle.wait(10)
            self.end.close()
            os.close(self.report)
            forget_found(folder)
            if isinstance(e, NotStarted):
                pytest.fail(f"the keeper of the machine's protections could not be started; nothing was changed: {e}")
            raise

    def put_back(self):
        """At the run's end, in the process that started the keeper: tells
        it the run ended, and waits for its report; fails the test where it
        did not put the values back (see the protocol beside KEEPER). A
        process forked from the run only lets its ends go."""
        if os.getpid() != self.starter:
            self.end.close()
            os.close(self.report)
            return
        try:
            try:
                self.end.send(b"E", socket.MSG_NOSIGNAL)
            except OSError:
                ended = True
            else:
                ended = False
            self.end.close()
            if not ended:
                got, whole = read_report(self.report, KEEPER_END_WAIT, whole=True)
        finally:
            os.close(self.report)
        if not ended:
            if not whole:
                pytest.fail(f"the keeper of the machine's protections did not report and end within "
                            f"{KEEPER_END_WAIT} s; they stay in {self.saved} for the next run")
            if got == b"P":
                return
            if got.startswith(b"F"):
                pytest.fail(got[1:].decode(errors="replace"))
        pytest.fail(f"the keeper of the machine's protections ended before the run; they stay in {self.saved} for "
                    "the next run")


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
