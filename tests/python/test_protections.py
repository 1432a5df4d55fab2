"""The kernel's protections of shared sticky folders, which tests change for
the whole machine, and the keeper that puts them back: a run of them that
ends part-way, by a signal, a crash, SIGKILL, an exit that skips its
cleanup, a kill of its whole process tree or SIGTERM to every process of it
and to its keeper, leaves the machine's values as they were, with no other
run to help, and none of its processes; so does a run of these tests ended
while its own runs have the values changed, whose keeper waits for theirs;
a keeper that waits for them past its bound keeps the values for the next
run, which puts them back after the late keepers; a run whose keeper is
killed leaves the values kept, and the next run puts them back; a keeper
that cannot be started, or cannot do all it should, fails the test and
says why; a run puts back only what a run of this boot of the machine left
whole; two runs at once both pass; a run not asked to change them, or by a
user who may not, changes nothing and makes nothing. Most drive real
pytest runs of the sticky-folder table of test_blobmap.py, of part_way.py,
or of these tests."""

import contextlib
import errno
import fcntl
import os
import pathlib
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time

import pytest

import machine
import part_way
from machine import (ASKED, END_WITH_PARENT, FOLDER_VARIABLE, KEEPER_NAME, LOCK, LOCK_WAIT, NAMES, NOT_ASKED,
                     RUNS_WAIT_VARIABLE, SAVED, LockFolder, alive, changed_protections, held_lock, keep_found,
                     lock_folder, parse_saved, process_stat, put_back_left, python_child, read_values,
                     skip_unless_asked, this_boot, write_values)
from test_blobmap import WORLDS

HERE = pathlib.Path(__file__).parent
TABLE = "test_blobmap.py::test_the_kernels_protections_in_sticky_directories_hold_for_a_save"
# No row of the table sets these together, so a value a run leaves is seen;
# and they protect, so that this test, killed while its runs go on, leaves
# the machine protected.
SET_UP = {"protected_symlinks": "1", "protected_regular": "2", "protected_fifos": "1"}
# Values of the machine's that are neither SET_UP nor a level the table
# sets, so that a run which puts back a run's values instead is seen.
BEFORE = {"protected_symlinks": "1", "protected_regular": "1", "protected_fifos": "2"}
# The lock folder, in the one this test holds, that the runs it starts take.
RUNS = "runs"
# Whether the module is the one built with AddressSanitizer, its runtime
# preloaded, as in the sanitizers' leg of the tests.
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")
# pytest, as `python -m pytest` runs it, whatever the test does with the
# signals that stop a run: SIGINT, held back by Runs.start until the run is
# known and let through first thing here, raises KeyboardInterrupt, the
# others end it, a SIGQUIT or a crash with no core file (which would be left
# in this folder). Of what this test's process set, only a signal ignored
# outlives the exec; a handler the interpreter met already (a preloaded
# sanitizer's, which reports a crash) is the run's own and stays.
PYTEST = r"""
import signal
STOPPING = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT, signal.SIGSEGV, signal.SIGABRT)
signal.pthread_sigmask(signal.SIG_UNBLOCK, STOPPING)
import resource, sys, pytest
resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
signal.signal(signal.SIGINT, signal.default_int_handler)
for signum in STOPPING[1:]:
    if signal.getsignal(signum) == signal.SIG_IGN:
        signal.signal(signum, signal.SIG_DFL)
sys.exit(pytest.main())
"""
# Goes on as user and group 65534 (nobody), in no other group, keeping
# CAP_DAC_READ_SEARCH alone, as an ambient capability, and runs the script
# argv[1] with the arguments after it: that may read and search every file
# (the interpreter's are out of that user's reach) but write none the user
# does not own, and the kernel lets only the superuser write the settings.
# The kernel forgets at the change of user that the child ends with the
# test: the script has to begin with END_WITH_PARENT again. Where the kernel
# refuses a step, the child prints CANNOT_BE_NOBODY and why, and ends with
# status 122.
CANNOT_BE_NOBODY = "cannot go on as nobody here: "
AS_NOBODY = f"CANNOT = {CANNOT_BE_NOBODY!r}\n" + r"""
import sys
libc = ctypes.CDLL(None, use_errno=True)
def called(result, what):
    if result != 0:
        raise OSError(ctypes.get_errno(), f"{what}: {os.strerror(ctypes.get_errno())}")
class Header(ctypes.Structure):
    _fields_ = [("version", ctypes.c_uint32), ("pid", ctypes.c_int)]
class Sets(ctypes.Structure):
    _fields_ = [("effective", ctypes.c_uint32), ("permitted", ctypes.c_uint32), ("inheritable", ctypes.c_uint32)]
DAC_READ_SEARCH = 2
try:
    called(libc.prctl(8, 1, 0, 0, 0), "PR_SET_KEEPCAPS")
    os.setgroups([])
    os.setresgid(65534, 65534, 65534)
    os.setresuid(65534, 65534, 65534)
    kept = Sets(1 << DAC_READ_SEARCH, 1 << DAC_READ_SEARCH, 1 << DAC_READ_SEARCH)
    called(libc.capset(ctypes.byref(Header(0x20080522, 0)), ctypes.byref((Sets * 2)(kept))), "capset")
    called(libc.prctl(47, 2, DAC_READ_SEARCH, 0, 0), "PR_CAP_AMBIENT_RAISE")
except OSError as e:
    print(CANNOT + str(e), flush=True)
    os._exit(122)
os.execv(sys.executable, [sys.executable, "-c", *sys.argv[1:]])
"""


def rows(row, saver="a user"):
    """The table's cases of `row` for `saver`, in every world."""
    return [f"{TABLE}[{row}-{saver}-{world}]" for world in WORLDS]


def wait_until(check, what, bound):
    """Polls `check` until it holds; fails the test after `bound` seconds,
    telling `what` (called, where it is a function)."""
    deadline = time.monotonic() + bound
    while not check():
        assert time.monotonic() < deadline, what() if callable(what) else what
        time.sleep(0.005)


def session_processes(session):
    """The processes (zombies aside) that are in the session `session`."""
    found = []
    for entry in filter(str.isdigit, os.listdir("/proc")):
        fields = process_stat(entry)
        if fields is not None and int(fields[3]) == session and fields[0] != "Z":
            found.append(int(entry))
    return found


def keepers(folder):
    """The keepers (machine.KEEPER) there, zombies aside, that hold the
    protections lock of the lock folder `folder`: the processes of the
    keeper's name that have its lock file open. (Not the run's descendants,
    nor in its session: they are found by what they hold.)"""
    try:
        lock = os.stat(os.path.join(folder, LOCK))
    except FileNotFoundError:
        return []
    found = []
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{entry}/comm") as f:
                if f.read().rstrip("\n") != KEEPER_NAME or not alive(entry):
                    continue
            held = os.listdir(f"/proc/{entry}/fd")
        except (FileNotFoundError, ProcessLookupError):
            continue
        for fd in held:
            try:
                st = os.stat(f"/proc/{entry}/fd/{fd}")
            except (FileNotFoundError, ProcessLookupError):
                continue
            if (st.st_dev, st.st_ino) == (lock.st_dev, lock.st_ino):
                found.append(int(entry))
                break
    return found


def descendants(pid):
    """Process `pid` and every process descended from it that is there, as
    their parents tell."""
    children = {}
    for entry in filter(str.isdigit, os.listdir("/proc")):
        fields = process_stat(entry)
        if fields is not None:
            children.setdefault(int(fields[1]), []).append(int(entry))
    found = [pid]
    for parent in found:
        found.extend(children.get(parent, []))
    return found


def signal_each(pids, signum):
    """Sends `signum` to each of the processes `pids` still there."""
    for pid in pids:
        try:
            os.kill(pid, signum)
        except ProcessLookupError:
            pass


def stop_tree(pid):
    """Stops (SIGSTOP) process `pid` and every process descended from it,
    as a test runner's time limit does before it kills them, until no new
    one is found once those found are stopped; the processes stopped."""
    stopped = set()
    while True:
        found = set(descendants(pid)) - stopped
        if not found:
            return stopped
        signal_each(found, signal.SIGSTOP)
        stopped |= found
        wait_until(lambda: all(process_stat(p) is None or process_stat(p)[0] in "TZX" for p in found),
                   "a process of the run did not stop", 10)


def lock_free(folder):
    """Whether the protections lock of the lock folder `folder` is free, as
    a try that does not wait tells."""
    fd = os.open(os.path.join(folder, LOCK), os.O_RDWR | os.O_NOFOLLOW | os.O_CLOEXEC)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return True
    except BlockingIOError:
        return False
    finally:
        os.close(fd)


def processes_taking(folder):
    """The processes (zombies aside) whose environment gives them the lock
    folder `folder`."""
    found = []
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{entry}/environ", "rb") as f:
                environ = f.read().split(b"\0")
        except (FileNotFoundError, ProcessLookupError, PermissionError):  # not a process of these tests
            continue
        if f"{FOLDER_VARIABLE}={folder}".encode() in environ and machine.alive(entry):
            found.append(int(entry))
    return found


class Runs:
    """pytest runs of this folder's tests, each in a session of its own,
    that end with this process and are stopped with the test. They take
    the lock folder `folder`, and make their temporary files in a folder
    that others may search, as the table's other users must, removed once
    they are stopped: a run killed part-way leaves none behind."""

    def __init__(self, tmp_path, folder):
        self.tmp_path = tmp_path
        self.folder = folder
        self.started = []
        self.temporary = tempfile.mkdtemp(prefix="halvern_trie_runs_")
        os.chmod(self.temporary, 0o755)

    def start(self, *args, asked=True, folder=None, temporary=None, as_nobody=False, variables=None):
        """Starts a run of `args`, asked to change the protections or not,
        taking the lock folder `folder` and making its temporary files in
        `temporary` (the runs' own unless given), as nobody (AS_NOBODY) or
        as this user, with the environment's `variables` besides; SIGINT
        raises KeyboardInterrupt there whatever this process does with it. A
        Ctrl-C here waits until the run is among those started, so that the
        test stops it."""
        env = {name: value for name, value in os.environ.items() if name != ASKED}
        env.update(variables or {})
        if asked:
            env[ASKED] = "1"
        env[FOLDER_VARIABLE] = self.folder if folder is None else folder
        env["TMPDIR"] = self.temporary if temporary is None else temporary
        args = ("-q", "-rs", "-p", "no:cacheprovider", *args)
        child = (python_child(AS_NOBODY, END_WITH_PARENT + PYTEST, *args, env=env) if as_nobody
                 else python_child(PYTEST, *args, env=env))
        out = self.tmp_path / f"run{len(self.started)}.txt"
        with open(out, "w") as f:
            mask = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
            try:
                proc = subprocess.Popen(**child, cwd=HERE, stdout=f, stderr=subprocess.STDOUT,
                                        start_new_session=True)
                proc.out = out
                self.started.append(proc)
            finally:
                signal.pthread_sigmask(signal.SIG_SETMASK, mask)
        return proc

    def wait(self, proc, bound):
        """The run's exit status and what it printed, once it ended."""
        try:
            proc.wait(bound)
        except subprocess.TimeoutExpired:
            pytest.fail(f"the run did not end in {bound} s:\n{proc.out.read_text()}")
        return proc.returncode, proc.out.read_text()

    def watch(self, proc, bound):
        """The settings' values seen while the run goes on, read every ms,
        and once it ended; fails the test where it goes on past `bound`
        seconds."""
        seen = set()
        deadline = time.monotonic() + bound
        while proc.poll() is None:
            seen.add(tuple(read_values().items()))
            if time.monotonic() > deadline:
                pytest.fail(f"the run did not end in {bound} s:\n{proc.out.read_text()}")
            time.sleep(0.001)
        seen.add(tuple(read_values().items()))
        return seen

    def stop(self):
        """Kills every run still going on, with all of its session's group,
        and removes the runs' temporary files."""
        for proc in self.started:
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
        if os.path.lexists(self.temporary):
            shutil.rmtree(self.temporary)


@pytest.fixture
def runs(request):
    """The runs of a test, which is skipped, as a test that changes the
    protections is, before anything is made or taken for it."""
    skip_unless_asked()
    started = Runs(request.getfixturevalue("tmp_path"), os.path.join(lock_folder(), RUNS))
    try:
        yield started
    finally:
        started.stop()


def remove_lock_folder(parent, name, wait=LOCK_WAIT):
    """Removes the lock folder `name` of the held LockFolder `parent`, where
    it is there, with what is in it (files, and such folders, removed in
    turn), under its own lock."""
    try:
        os.stat(name, dir_fd=parent.fd, follow_symlinks=False)
    except FileNotFoundError:
        return
    with held_lock(f"{parent.path}/{name}", wait) as folder:
        for entry in os.listdir(folder.fd):
            if stat.S_ISDIR(os.stat(entry, dir_fd=folder.fd, follow_symlinks=False).st_mode):
                remove_lock_folder(folder, entry, wait)
            else:
                os.unlink(entry, dir_fd=folder.fd)
        os.rmdir(name, dir_fd=parent.fd)


@pytest.fixture
def set_up(runs):
    """The machine's protections set to SET_UP for the test, under the
    protections lock, held for the whole test, with a keeper that puts the
    machine's own values back however the test ends (changed_protections),
    once the keepers of its runs have put back theirs. Its runs take the
    lock folder RUNS in the held one, which no other run meets: whatever a
    killed test left there is removed before, and the folder after the
    test, however it ended, its runs killed first, under its lock, which
    the keepers of the runs killed hold while they put back."""
    with changed_protections(runs=RUNS) as folder:
        remove_lock_folder(folder, RUNS)
        write_values(SET_UP)
        try:
            yield runs
        finally:
            runs.stop()
            remove_lock_folder(folder, RUNS, wait=30)


def left_as_set_up(runs, bound=0):
    """Checks that the runs left the machine's values as set up, nothing
    kept in their lock folder and its lock free, within `bound` seconds (at
    once, where the runs ended as they should); and, within a few seconds
    more, no process taking it (a run's keepers among them, which end right
    after their report) and no process of their sessions."""
    wait_until(lambda: (read_values() == SET_UP and not os.path.lexists(os.path.join(runs.folder, SAVED))
                        and lock_free(runs.folder)),
               lambda: f"the values are not back, or the lock is not free: {read_values()}", bound)
    wait_until(lambda: not processes_taking(runs.folder), "a keeper, or a process of a run, is still there",
               bound + 10)
    for proc in runs.started:
        wait_until(lambda: not session_processes(proc.pid), "a process of the run outlived it", 10)


def changed_part_way(run, unlike, runs_of_it=None):
    """Waits until `run` has the values changed from those of `unlike`, and
    checks that it is still going on. Where `runs_of_it` names the lock
    folder of the runs that `run` starts, one of those has them changed: it
    keeps the values it found there first, so that the values seen are not
    `run`'s own set-up half written (the settings are written one by one)."""
    def changed():
        return ((runs_of_it is None or os.path.lexists(os.path.join(runs_of_it, SAVED)))
                and read_values() not in unlike)

    wait_until(lambda: changed() or run.poll() is not None, "no case changed the values", 120)
    assert run.poll() is None, run.out.read_text()


def stopped_in_a_case(run, folder, unlike):
    """Stops `run` with every process descended from it (stop_tree) while a
    case that takes the lock folder `folder` (of the run, or of a run of
    its own) has the values changed from those of `unlike`, then that
    case's keeper; returns the keeper and the processes of the run stopped.
    A case that ended meanwhile, whose keeper has put the values back or
    let its lock go, is let go on, and a later one waited for: the keeper
    returned holds the lock, with the values still to put back."""
    deadline = time.monotonic() + 120
    while True:
        changed_part_way(run, unlike, runs_of_it=folder)
        stopped = stop_tree(run.pid)
        found = keepers(folder)
        if len(found) == 1:
            os.kill(found[0], signal.SIGSTOP)
            wait_until(lambda: process_stat(found[0]) is None or process_stat(found[0])[0] in "TZX",
                       "the keeper did not stop", 10)
            if (keepers(folder) == found and os.path.lexists(os.path.join(folder, SAVED))
                    and read_values() not in unlike):
                return found[0], stopped
            os.kill(found[0], signal.SIGCONT)
        signal_each(stopped, signal.SIGCONT)
        assert time.monotonic() < deadline, "no case was found with the values changed and its keeper there"


def ended_as(got, out, status):
    """Checks that a run ended with `status` (an int, or "SIGSEGV": that
    signal, or where the module is under AddressSanitizer, the exit status
    its report ends with: pytest's fault handler hands the signal on to the
    sanitizer's)."""
    if status == "SIGSEGV":
        if UNDER_ASAN:
            assert got == 1 and re.search(r"^==\d+==ERROR: AddressSanitizer: SEGV on unknown address", out,
                                          re.M), (got, out)
            return
        status = -signal.SIGSEGV
    assert got == status, (got, out)


@pytest.mark.parametrize("args, signum, to, status", [
    (rows("a file, world-writable, level 1"), None, None, 0),
    (("-x", TABLE), signal.SIGINT, "group", 2),
    (("-x", TABLE), signal.SIGTERM, "run", -signal.SIGTERM),
    (("-x", TABLE), signal.SIGHUP, "run", -signal.SIGHUP),
    (("-x", TABLE), signal.SIGQUIT, "group", -signal.SIGQUIT),
    (("-x", TABLE), signal.SIGKILL, "run", -signal.SIGKILL),
    (("--capture=sys", "-x", TABLE), signal.SIGSEGV, "run", "SIGSEGV"),
    (("-x", TABLE), signal.SIGABRT, "run", -signal.SIGABRT),
    (("part_way.py",), None, None, part_way.STATUS),
    (("-x", TABLE), signal.SIGKILL, "tree", -signal.SIGKILL),
    (("-x", TABLE), signal.SIGTERM, "every process", -signal.SIGTERM),
], ids=["its end", "SIGINT to its group, as Ctrl-C", "SIGTERM", "SIGHUP, as a hangup",
        "SIGQUIT to its group, as Ctrl-\\", "SIGKILL", "SIGSEGV, as a crash", "SIGABRT, as an abort",
        "an exit past its cleanup, as a sanitizer's report",
        "its process tree stopped and killed, as a test runner's time limit",
        "SIGTERM to every process of it and to its keeper"])
def test_a_run_ended_part_way_leaves_the_machine_as_it_was(set_up, args, signum, to, status):
    # The signal comes while a case of the table has the values changed, to
    # the run, its group, or every process of its tree, stopped first, as a
    # test runner's time limit stops and kills them; or to every process of
    # its tree and to its keeper, as a stop of every process sends SIGTERM.
    # part_way.py's case changes them and ends its process there, as
    # os._exit does. However the run ends, its keeper puts the values back,
    # with no other run to help, and leaves nothing kept, the lock free and
    # no process; at the run's own end, before the run ends. (The crashed
    # run does not capture its cases' output by descriptor, where a
    # sanitizer's report would be lost.)
    run = set_up.start(*args)
    if to is not None:
        changed_part_way(run, [SET_UP])
    if to in ("run", "group"):
        (os.killpg if to == "group" else os.kill)(run.pid, signum)
    elif to is not None:
        stopped = stop_tree(run.pid)
        signal_each(stopped | set(keepers(set_up.folder) if to == "every process" else ()), signum)
        signal_each(stopped, signal.SIGCONT)
    got, out = set_up.wait(run, 60)
    ended_as(got, out, status)
    left_as_set_up(set_up, bound=0 if status == 0 else 10)


@pytest.mark.parametrize("killed", [True, False], ids=["the run killed then", "the run going on to its end"])
def test_a_runs_keeper_killed_leaves_the_values_kept_for_the_next(set_up, killed):
    # Where the keeper is killed before its run ends, nothing puts the
    # values back: they stay changed and kept, and the next run puts them
    # back. A run that goes on to its end fails the case, saying so, with an
    # exit status, not a signal. The run is stopped first, in a case that
    # has the values changed, so that the keeper killed is that case's, not
    # a later one's.
    run = set_up.start("-x", TABLE)
    keeper, stopped = stopped_in_a_case(run, set_up.folder, [SET_UP])
    os.kill(keeper, signal.SIGKILL)
    signal_each(stopped, signal.SIGKILL if killed else signal.SIGCONT)
    got, out = set_up.wait(run, 60)
    kept = os.path.join(set_up.folder, SAVED)
    if killed:
        assert got == -signal.SIGKILL, out
    else:
        assert got == 1, out
        assert out.count(f"Failed: the keeper of the machine's protections ended before the run; they stay in {kept} "
                         "for the next run\n") == 1, out
    wait_until(lambda: not processes_taking(set_up.folder), "a process of the run outlived it", 10)
    assert read_values() != SET_UP
    assert parse_saved(pathlib.Path(kept).read_bytes(), kept) == (this_boot(), SET_UP)
    assert lock_free(set_up.folder)
    got, out = set_up.wait(set_up.start(*rows("a file, world-writable, level 1")), 60)
    assert got == 0, out
    left_as_set_up(set_up)


@pytest.mark.parametrize("signum, to_group, status, tidied", [
    (signal.SIGKILL, False, -signal.SIGKILL, False),
    (signal.SIGINT, True, 2, True),
    (signal.SIGTERM, False, -signal.SIGTERM, False),
], ids=["SIGKILL", "SIGINT to its group, as Ctrl-C", "SIGTERM"])
def test_a_run_of_these_tests_ended_part_way_leaves_the_machine_and_the_lock_folders_as_they_were(
        set_up, signum, to_group, status, tidied):
    # The run's test has its own runs going on, one of which has the values
    # changed, when the run ends: its runs end with it. Its keeper waits for
    # theirs, so that the machine ends at the values that run found, not at
    # SET_UP, which its runs found; with no other run to help. Where it ends
    # as interrupted, it removes its runs' lock folder itself; else the next
    # run of these tests does.
    write_values(BEFORE)
    run = set_up.start(f"test_protections.py::{test_two_runs_at_once_both_pass.__name__}")
    theirs = os.path.join(set_up.folder, RUNS)
    changed_part_way(run, [BEFORE, SET_UP], runs_of_it=theirs)
    (os.killpg if to_group else os.kill)(run.pid, signum)
    got, out = set_up.wait(run, 60)
    assert got == status, out
    wait_until(lambda: not processes_taking(set_up.folder) and not processes_taking(theirs),
               "a run of the stopped test, or a keeper, outlived it", 30)
    assert read_values() == BEFORE
    assert not os.path.lexists(os.path.join(set_up.folder, SAVED))
    assert lock_free(set_up.folder)
    assert os.path.lexists(theirs) != tidied
    for proc in set_up.started:
        wait_until(lambda: not session_processes(proc.pid), "a process of the run outlived it", 10)
    got, out = set_up.wait(set_up.start(
        f"test_protections.py::{test_a_run_not_asked_to_change_the_protections_changes_nothing.__name__}"), 60)
    assert got == 0, out
    assert not os.path.lexists(theirs)
    assert read_values() == BEFORE
    assert not os.path.lexists(os.path.join(set_up.folder, SAVED))


def test_a_keeper_past_its_wait_for_its_runs_leaves_the_values_kept_for_the_next(set_up):
    # A run of these tests is killed while a run of its own has the values
    # changed and that run's keeper is stopped, holding the runs' lock. The
    # killed run's keeper waits RUNS_WAIT_VARIABLE's 1 s for that lock, then
    # writes the values its run found (BEFORE) but keeps them, and says so
    # on the standard error of its run, which has ended. The late keeper
    # writes its run's values after it; the next run puts back those kept.
    write_values(BEFORE)
    run = set_up.start(f"test_protections.py::{test_two_runs_at_once_both_pass.__name__}",
                       variables={RUNS_WAIT_VARIABLE: "1"})
    theirs = os.path.join(set_up.folder, RUNS)
    kept = os.path.join(set_up.folder, SAVED)
    late, stopped = stopped_in_a_case(run, theirs, [BEFORE, SET_UP])
    try:
        keeper, = keepers(set_up.folder)
        signal_each(stopped, signal.SIGKILL)
        got, out = set_up.wait(run, 60)
        assert got == -signal.SIGKILL, out
        wait_until(lambda: not alive(keeper), "the run's keeper did not give up waiting for its runs' keepers", 30)
        assert read_values() == BEFORE
        assert parse_saved(pathlib.Path(kept).read_bytes(), kept) == (this_boot(), BEFORE)
        assert lock_free(set_up.folder)
        out = run.out.read_text()
        assert out.count(f"{theirs}/{LOCK} was held for 1 s: the machine's protections are put back without waiting "
                         f"for the runs that hold it, and stay in {kept} for the next run to put back after them\n"
                         ) == 1, out
    finally:
        os.kill(late, signal.SIGCONT)
    wait_until(lambda: not alive(late), "the late keeper did not end", 10)
    assert not os.path.lexists(os.path.join(theirs, SAVED))
    assert read_values() != BEFORE
    got, out = set_up.wait(set_up.start(*rows("a file, world-writable, level 1")), 60)
    assert got == 0, out
    assert read_values() == BEFORE
    assert not os.path.lexists(kept)


def test_the_values_are_back_when_the_block_ends(set_up, tmp_path, monkeypatch):
    # The keeper runs while the block does, by its name, in a session of its
    # own and not a descendant of this process, and by the block's end has
    # put the values back, removed what was kept, let the lock go and
    # ended. (Under this test's lock, in a lock folder of its own.)
    folder = str(tmp_path / "lock")
    monkeypatch.setenv(FOLDER_VARIABLE, folder)
    with changed_protections():
        write_values(BEFORE)
        keeper, = processes_taking(folder)
        assert keepers(folder) == [keeper]
        assert int(process_stat(keeper)[3]) == keeper
        assert keeper not in descendants(os.getpid())
    assert read_values() == SET_UP
    assert os.listdir(folder) == [LOCK]
    assert lock_free(folder)
    wait_until(lambda: not processes_taking(folder), "the keeper outlived its report", 10)


# Has the keeper's call `call` of the os module fail with `errno`.
FAILING = """
import os
def failing(*args, **kwargs):
    raise OSError({errno}, os.strerror({errno}))
os.{call} = failing
"""


@pytest.mark.parametrize("keeper, why", [
    ("cannot be run", r"it cannot be run: \[Errno 2\] No such file or directory: "),
    ("ends at once", r"it ended before it was ready, having written b''$"),
    ("is never ready", r"it was not ready in 0.5 s$"),
    ("fork", r"cannot fork: Resource temporarily unavailable$"),
    ("dup2", r"cannot place its descriptors: Too many open files$"),
], ids=["cannot be run", "ends at once", "is never ready", "cannot fork", "cannot place its descriptors"])
def test_a_keeper_not_started_fails_the_test_having_changed_nothing(set_up, tmp_path, monkeypatch, keeper, why):
    # Before the values are changed: the block does not run, the keeper is
    # not left, and the lock is free with nothing kept. A keeper whose
    # set-up fails, in the middle process (the fork) or in the keeper (its
    # descriptors), says why. (Under this test's lock, in a lock folder of
    # its own.)
    folder = str(tmp_path / "lock")
    monkeypatch.setenv(FOLDER_VARIABLE, folder)
    if keeper == "cannot be run":
        monkeypatch.setattr(sys, "executable", str(tmp_path / "no interpreter"))
    elif keeper == "ends at once":
        monkeypatch.setattr(machine, "KEEPER", "")
    elif keeper == "is never ready":
        monkeypatch.setattr(machine, "KEEPER", "import time; time.sleep(600)")
        monkeypatch.setattr(machine, "KEEPER_START_WAIT", 0.5)
    else:
        failing = FAILING.format(call=keeper, errno=errno.EAGAIN if keeper == "fork" else errno.EMFILE)
        monkeypatch.setattr(machine, "KEEPER", failing + machine.KEEPER)
    ran = []
    with pytest.raises(pytest.fail.Exception,
                       match="^the keeper of the machine's protections could not be started; nothing was changed: "
                             + why):
        with changed_protections():
            ran.append(True)
    assert ran == []
    assert read_values() == SET_UP
    assert os.listdir(folder) == [LOCK]
    assert lock_free(folder)
    wait_until(lambda: not processes_taking(folder), "the keeper, or the middle process, is still there", 10)


@pytest.mark.parametrize("fault", ["values", "saved"],
                         ids=["values the kernel does not take", "a saved file that cannot be removed"])
def test_a_keeper_that_cannot_do_all_it_should_fails_the_test_and_says_why(set_up, tmp_path, monkeypatch, fault):
    # Found values the kernel does not take (no level is 9) cannot be
    # written back: they stay kept for the next run. A saved file that the
    # block makes a folder cannot be removed. The keeper says why on the
    # standard error the user sees, the run fails the test with the same
    # words, and the lock is let go. (Under this test's lock, in a lock
    # folder of its own.)
    folder = str(tmp_path / "lock")
    monkeypatch.setenv(FOLDER_VARIABLE, folder)
    kept = f"{folder}/{SAVED}"
    if fault == "values":
        found = dict.fromkeys(NAMES, "9")
        monkeypatch.setattr(machine, "read_values", lambda: found)
        line = (f"cannot put the machine's protections back; they stay in {kept} for the next run: "
                + "; ".join(f"{name}: Invalid argument" for name in NAMES))
    else:
        line = f"the machine's protections are back, but {kept} cannot be removed: Is a directory"
    stderr = tmp_path / "stderr"
    fd = os.open(stderr, os.O_WRONLY | os.O_CREAT | os.O_APPEND | os.O_CLOEXEC, 0o600)
    try:
        monkeypatch.setattr(machine, "users_stderr", fd)
        with pytest.raises(pytest.fail.Exception, match=f"^{re.escape(line)}$"):
            with changed_protections():
                if fault == "saved":
                    os.unlink(kept)
                    os.mkdir(kept)
    finally:
        os.close(fd)
    assert read_values() == SET_UP
    if fault == "values":
        assert parse_saved(pathlib.Path(kept).read_bytes(), kept) == (this_boot(), found)
    else:
        assert os.path.isdir(kept)
    assert stderr.read_text() == line + "\n"
    assert lock_free(folder)
    wait_until(lambda: not processes_taking(folder), "the keeper outlived its report", 10)


@pytest.fixture
def interruptible():
    """SIGINT raises KeyboardInterrupt in this process for the test, however
    the process was started."""
    before = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, before)


class Hung(Exception):
    """A wait that should have ended at once did not."""


@contextlib.contextmanager
def alarm(bound):
    """Ends a wait of the block that goes on past `bound` seconds with Hung."""
    def hung(signum, frame):
        raise Hung(f"the wait went on for {bound} s")

    before = signal.signal(signal.SIGALRM, hung)
    signal.setitimer(signal.ITIMER_REAL, bound)
    try:
        yield
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, before)


def test_a_ctrl_c_as_a_run_starts_leaves_it_among_those_stopped(monkeypatch, interruptible):
    # The Ctrl-C lands right after the run's process is made: it interrupts
    # the start, but the run is known by then, and stopped with the others.
    # (A run not asked to change anything, with a lock folder of the test's;
    # not in tmp_path, which a run of these tests as another user would
    # leave behind.)
    made = []
    popen = subprocess.Popen

    def popen_then_ctrl_c(*args, **kwargs):
        made.append(popen(*args, **kwargs))
        signal.raise_signal(signal.SIGINT)
        return made[-1]

    with tempfile.TemporaryDirectory() as path:
        started = Runs(pathlib.Path(path), os.path.join(path, "lock"))
        monkeypatch.setattr(subprocess, "Popen", popen_then_ctrl_c)
        try:
            with pytest.raises(KeyboardInterrupt):
                started.start("--version", asked=False)
            monkeypatch.undo()
            assert started.started == made
        finally:
            started.stop()
            for proc in made:  # where the run was not known
                if proc.poll() is None:
                    os.killpg(proc.pid, signal.SIGKILL)
                    proc.wait()
    wait_until(lambda: not session_processes(made[0].pid), "the run outlived its stop", 10)


def test_a_ctrl_c_inside_a_wait_for_a_run_interrupts_the_test_at_once(interruptible, set_up):
    # Popen holds a lock of the run's while it looks whether the run ended,
    # which a wait for it takes, not again in the same thread: a Ctrl-C that
    # lands there interrupts the test at once, nothing waiting for the run
    # before the test's end stops it. (An alarm ends a wait that hangs.)
    run = set_up.start("--version", asked=False)
    began = time.monotonic()
    with alarm(10), run._waitpid_lock:
        with pytest.raises(KeyboardInterrupt):
            signal.raise_signal(signal.SIGINT)
    assert time.monotonic() - began < 5, "the Ctrl-C waited"
    assert set_up.started == [run]


LEFT_LEVELS = b"protected_symlinks 0\nprotected_regular 0\nprotected_fifos 0\n"


@pytest.mark.parametrize("left, whole", [
    (b"boot 0\n" + LEFT_LEVELS, True),
    (LEFT_LEVELS, True),
    (b"boot 0\nprotected_symlinks 0\nprotected_regular 0\n", False),
], ids=["of another boot", "naming no boot", "not whole"])
def test_a_run_puts_back_only_what_a_run_of_this_boot_left_whole(set_up, left, whole):
    # A whole file left in the runs' lock folder that is not of this boot
    # is removed, unwritten, which the run tells, and the run goes on with
    # the machine's values, as set up; one that is not whole stops the run,
    # which names it, and is left.
    with held_lock(set_up.folder) as folder:
        with open(os.open(SAVED, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600, dir_fd=folder.fd), "wb") as f:
            f.write(left)
    got, out = set_up.wait(set_up.start("-s", rows("a file, world-writable, level 1")[0]), 60)
    kept = os.path.join(set_up.folder, SAVED)
    if whole:
        assert got == 0, out
        line = (f"{kept}, left by a run that did not end, was kept in another boot of the machine or names none: "
                "it is removed and none of its levels written\n")
        assert out.count(line) == 1, out
        left_as_set_up(set_up)
    else:
        assert got == 1, out
        assert f"{kept} is malformed: {left!r}" in out, out
        assert read_values() == SET_UP
        assert pathlib.Path(kept).read_bytes() == left


def test_two_runs_at_once_both_pass(set_up):
    # One run's cases want the protections on, the other's off: each case
    # waits for the other run's case to end.
    together = [set_up.start(*rows("a file, world-writable, level 1"), *rows("a pipe, world-writable, level 1")),
                set_up.start(*rows("a file, world-writable, level 0"), *rows("a pipe, world-writable, level 0"))]
    for run in together:
        got, out = set_up.wait(run, 120)
        assert got == 0, out
        assert re.search(r"^8 passed", out, re.M), out
    left_as_set_up(set_up)


def test_a_run_not_asked_to_change_the_protections_changes_nothing(set_up):
    # The values are watched for the whole run, under the protections lock,
    # so that no other run changes them meanwhile; every case is skipped
    # with the reason the environment did not ask, before its lock folder
    # is made.
    run = set_up.start(TABLE, asked=False)
    seen = set_up.watch(run, 60)
    got, out = set_up.wait(run, 0)
    assert seen == {tuple(SET_UP.items())}
    assert got == 0, out
    skipped = re.search(rf"^SKIPPED \[(\d+)\] \S+: {re.escape(NOT_ASKED)}$", out, re.M)
    assert skipped and re.search(rf"^{skipped[1]} skipped in ", out, re.M), out
    assert not os.path.lexists(set_up.folder)


def test_a_run_of_these_tests_by_a_user_not_root_changes_nothing_and_makes_nothing(set_up, tmp_path):
    # As nobody, asked to change the protections, every test that would is
    # skipped for the settings cannot be written, before it makes a lock
    # folder or a temporary one (in a folder that anyone may write: the
    # run leaves it as it was); the values are watched for the whole run,
    # under the protections lock.
    open_folder = tmp_path / "open"
    open_folder.mkdir()
    open_folder.chmod(0o777)
    run = set_up.start("test_protections.py", folder=str(open_folder / "lock"), temporary=str(open_folder),
                       as_nobody=True)
    seen = set_up.watch(run, 120)
    got, out = set_up.wait(run, 0)
    if got == 122 and out.startswith(CANNOT_BE_NOBODY):
        pytest.skip(out.strip())
    assert seen == {tuple(SET_UP.items())}
    assert got == 0, out
    summary = re.search(r"^(?:(\d+) passed, )?(\d+) skipped in ", out, re.M)
    assert summary, out
    reasons = re.findall(r"^SKIPPED \[(\d+)\] \S+: (.*)$", out, re.M)
    assert sum(int(count) for count, _ in reasons) == int(summary[2]), out
    assert {reason for _, reason in reasons} == {
        f"the kernel's protections cannot be set here: [Errno 13] Permission denied: '/proc/sys/fs/{NAMES[0]}'"}, out
    assert os.listdir(open_folder) == []


def test_two_runs_of_these_tests_at_once_both_pass(set_up):
    # Each holds the runs' lock folder as its own for each of its tests,
    # and gives its runs one in it in turn: a test that kills a run there,
    # one that plants a file there. They wait for each other's tests.
    chosen = [f"test_protections.py::{test.__name__}[{row}]" for test, row in (
        (test_a_run_ended_part_way_leaves_the_machine_as_it_was, "SIGKILL"),
        (test_a_run_puts_back_only_what_a_run_of_this_boot_left_whole, "of another boot"))]
    together = [set_up.start(*chosen) for _ in range(2)]
    for run in together:
        got, out = set_up.wait(run, 240)
        assert got == 0, out
        assert re.search(r"^2 passed in ", out, re.M), out
    left_as_set_up(set_up)
    assert not os.path.lexists(os.path.join(set_up.folder, RUNS))


@pytest.mark.parametrize("text, kept", [
    (b"boot 3f2e-01\nprotected_symlinks 1\nprotected_regular 2\nprotected_fifos 1\n", ("3f2e-01", "1", "2", "1")),
    (b"protected_fifos 0\nprotected_hardlinks 1\nboot 3f2e-01\nprotected_symlinks 0\nprotected_hardlinks 1\n"
     b"protected_regular 2\n", ("3f2e-01", "0", "2", "0")),
    (b"protected_symlinks 1\nprotected_regular 2\nprotected_fifos 1\n", (None, "1", "2", "1")),
    (b"boot " + b"e" * 64 + b"\nprotected_symlinks 1\nprotected_regular 2\nprotected_fifos 1\n",
     ("e" * 64, "1", "2", "1")),
    (b"boot 3f2e-01\nprotected_symlinks 1\nprotected_regular 2\n", None),
    (b"boot 3f2e-01\nprotected_symlinks 1\nprotected_regular 2\nprotected_fifos 1", None),
    (b"boot 3f2e-01\nprotected_symlinks 1\nprotected_regular 2\nprotected_fifos 1\nprotected_fifos 0\n", None),
    (b"boot 3f2e-01\nprotected_symlinks 1\nprotected_regular 2\nprotected_fifos -1\n", None),
    (b"boot 3f2e-01\nprotected_symlinks 1\nprotected_regular 2\nprotected_fifos 1234567890\n", None),
    (b"boot 3f2e-01\nprotected_symlinks 1\nprotected_regular 2 \nprotected_fifos 1\n", None),
    (b"boot 3f2e-01\nprotected_symlinks 1\n\nprotected_regular 2\nprotected_fifos 1\n", None),
    (b"boot 3F2E-01\nprotected_symlinks 1\nprotected_regular 2\nprotected_fifos 1\n", None),
    (b"boot 3f2e-01\nprotected_symlinks 1\nboot 3f2e-01\nprotected_regular 2\nprotected_fifos 1\n", None),
    (b"boot \nprotected_symlinks 1\nprotected_regular 2\nprotected_fifos 1\n", None),
    (b"boot " + b"e" * 65 + b"\nprotected_symlinks 1\nprotected_regular 2\nprotected_fifos 1\n", None),
    (b"\0" * 60, None),
    (b"", None),
], ids=["as written", "in another order, with a name not known twice", "naming no boot", "the longest boot",
        "a setting missing", "cut short", "a setting twice", "not a number", "a number too long", "a space more",
        "an empty line", "a boot in capitals", "two boots", "an empty boot", "a boot too long", "zeros", "empty"])
def test_kept_values_are_read_only_from_a_whole_file(text, kept):
    # Only a file that holds each setting once, as a number, and its boot
    # once at most, is put back.
    if kept is None:
        with pytest.raises(pytest.fail.Exception, match="is malformed"):
            parse_saved(text)
    else:
        assert parse_saved(text) == (kept[0], dict(zip(NAMES, kept[1:])))


@pytest.fixture
def temporary_folder():
    """A temporary folder, as if its lock were held; not tmp_path, which a
    run as another user would leave behind in a folder of that user's."""
    with tempfile.TemporaryDirectory() as path:
        fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
        try:
            yield LockFolder(fd, path)
        finally:
            os.close(fd)


KEPT = b"protected_symlinks 1\nprotected_regular 2\nprotected_fifos 0\n"


@pytest.mark.parametrize("left, written, stays, told", [
    (None, None, False, False),
    (b"boot THIS\n" + KEPT, dict(zip(NAMES, ("1", "2", "0"))), False, False),
    (b"boot 0\n" + KEPT, None, False, True),
    (KEPT, None, False, True),
    (b"boot THIS\n" + KEPT[:-1], None, True, False),
    (b"boot THIS \n" + KEPT, None, True, False),
], ids=["none", "of this boot", "of another boot", "naming no boot", "cut short", "with a malformed boot"])
def test_only_levels_kept_whole_in_this_boot_are_put_back(temporary_folder, monkeypatch, capsys, left, written,
                                                          stays, told):
    # Levels kept in another boot, or in a file that names none, are not
    # the machine's now: the file is removed, unwritten, and that is told.
    # A file that is not whole fails the test and is left as it was.
    writes = []
    monkeypatch.setattr(machine, "write_values", writes.append)
    path = f"{temporary_folder.path}/{SAVED}"
    if left is not None:
        left = left.replace(b"THIS", this_boot().encode())
        pathlib.Path(path).write_bytes(left)
    if stays:
        with pytest.raises(pytest.fail.Exception, match=f"^{re.escape(path)} is malformed"):
            put_back_left(temporary_folder)
        assert pathlib.Path(path).read_bytes() == left
    else:
        put_back_left(temporary_folder)
        assert not os.path.lexists(path)
    assert writes == ([] if written is None else [written])
    assert capsys.readouterr().err == (f"{path}, left by a run that did not end, was kept in another boot of the "
                                       "machine or names none: it is removed and none of its levels written\n"
                                       if told else "")


def test_levels_a_run_keeps_the_next_puts_back(temporary_folder, monkeypatch, capsys):
    # A run keeps the levels it found, with this boot's name, whole and
    # alone in the folder; a run after it that did not end puts them back,
    # removes them and tells nothing.
    writes = []
    monkeypatch.setattr(machine, "write_values", writes.append)
    found = dict(zip(NAMES, ("1", "2", "0")))
    keep_found(temporary_folder, found)
    assert os.listdir(temporary_folder.path) == [SAVED]
    put_back_left(temporary_folder)
    assert writes == [found]
    assert os.listdir(temporary_folder.path) == []
    assert capsys.readouterr().err == ""
