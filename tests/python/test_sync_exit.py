"""Interpreter exit while daemon threads are inside calls of the module:
calls of SyncHalvernMap and SyncHalvernSet that released the interpreter
lock, and calls of every class that are running Python code of the caller
(a generator, an __index__, a callback, a dict walk).

At finalization the interpreter ends a thread that tries to take the lock
back by unwinding its stack; a thread running Python code gives the lock up
every few milliseconds and is ended that way too, so every call must let
that unwind pass, from wherever it takes the lock back or runs the caller's
code. Each case runs in child processes: eight daemon threads loop over one
entry point while the main thread ends, and every child must exit with
status 0. The main thread keeps the interpreter finalizing until those eight
threads have been ended, so that each is ended where it waits, inside its
call, in every run; a child whose threads are not all alive as the exit
begins (a call that raised and ended its thread) fails. In the three cases
where the collector runs the caller's code inside a call
(`*-items-collected`), only the thread running the collection is ended
inside the call, and from Python 3.12, where the collector runs at the eval
breaker and not inside the allocation that triggered it, none is.

From Python 3.14 a daemon thread that takes the interpreter lock during
finalization is parked for good instead of being ended, so no call is
unwound and the hazard cannot arise; there the file is skipped."""

import os
import subprocess
import sys
import textwrap
from dataclasses import dataclass
from pathlib import Path

import pytest

pytestmark = pytest.mark.skipif(
    sys.version_info >= (3, 14),
    reason="from Python 3.14 daemon threads are parked at exit, never ended inside a call: the hazard "
    "cannot arise, and every child would wait out its minute for threads that never end",
)

RUNS = 4
TIMEOUT = 120
THREADS = 8

# The start of every child. The fault handler is on, so that a crash says
# where each thread's Python code was, and the fault locator
# (fault_locator.c, built by the `fault_locator` fixture and named by
# FAULT_LOCATOR) is installed after it, so that a SIGSEGV also says whether
# the faulting thread's stack shows the interpreter retaking its lock
# (`interpreter_fault`). A child given no locator, or one that does not
# load, says so and goes on: none of its crashes is then excused. (Goes in
# front of setups that are formatted: no braces.)
LOCATE_FAULTS = """\
import faulthandler, os
faulthandler.enable(all_threads=True)
def locate_faults(path=os.environ.get("FAULT_LOCATOR")):
    import ctypes
    if not path:
        os.write(2, b"no crash is excused: no fault locator given\\n")
        return
    try:
        entries = [ctypes.cast(ctypes.pythonapi[name], ctypes.c_void_p)
                   for name in ("PyEval_RestoreThread", "PyEval_AcquireThread")]
        if ctypes.CDLL(path).install(*entries) != 0:
            raise OSError("its handler could not be installed")
    except (OSError, AttributeError) as error:
        os.write(2, ("no crash is excused: the fault locator did not load: %s\\n" % error).encode())
locate_faults()
"""

# Python code that the main thread runs once the interpreter is finalizing:
# the __del__ of an object held only by a module in sys.modules, which the
# interpreter drops as it empties sys.modules, after it has made every other
# thread end when it next takes the interpreter lock. The main thread starts
# the daemon threads (`start_daemons(work)`), and they begin only once it has
# started them all: a case's work can slow every other thread down (in the
# `*-items-collected` cases a low collection threshold makes each allocation
# of the main thread finalize the garbage that the running threads make), and
# the main thread, still starting threads, would barely move. Each daemon
# thread records its native id before its work, and the main thread waits
# for all of them before it goes on. As the exit
# begins (an atexit handler, the last point before a thread can be ended by
# it) every one of them must still be alive: a thread whose call raised has
# tested nothing. Then the main thread gives the lock up until all of them
# are gone, so every one takes it and is ended where it waits. Without that
# the process may be gone before they get the lock, and a thread would be
# ended inside its call only when finalizing happens to be slow. Other
# threads of the process (a library's pool) are not waited for. A thread
# still running after a minute fails the child. (Goes in front of setups
# that are formatted: no braces.)
END_OF_THREADS = LOCATE_FAULTS + f"""\
import atexit, sys, threading, time, types
THREADS = {THREADS}
daemon_ids = []
def start_daemons(work):
    all_started = threading.Event()
    def daemon():
        all_started.wait()
        daemon_ids.append(str(threading.get_native_id()))
        work()
    for _ in range(THREADS):
        threading.Thread(target=daemon, daemon=True).start()
    all_started.set()
    while len(daemon_ids) < THREADS:
        time.sleep(0.001)
def all_alive_at_exit():
    if not set(daemon_ids).issubset(os.listdir("/proc/self/task")):
        os.write(2, b"daemon threads ended before the exit\\n")
        os._exit(1)
atexit.register(all_alive_at_exit)
class EndOfThreads:
    def __del__(self, ids=daemon_ids, tasks=os.listdir, clock=time.monotonic, sleep=time.sleep, write=os.write,
                leave=os._exit):
        ids = set(ids)
        deadline = clock() + 60
        while not ids.isdisjoint(tasks("/proc/self/task")):
            if clock() > deadline:
                write(2, b"daemon threads still running at exit\\n")
                leave(1)
            sleep(0.001)
sys.modules["end_of_threads"] = types.ModuleType("end_of_threads")
sys.modules["end_of_threads"].marker = EndOfThreads()
"""

SETUP = END_OF_THREADS + """\
import array
from halvern_trie._halvern import SyncHalvernMap, SyncHalvernSet
N = 200000
packed = array.array("Q", range(N)).tobytes()
m = SyncHalvernMap(); m.insert_many(packed, packed)
s = SyncHalvernSet(); s.insert_many(packed)
batch = array.array("Q", range(0, N, 3)).tobytes()
small_map = SyncHalvernMap(); small_map.insert_many(range(1000), range(1000))
small_set = SyncHalvernSet(); small_set.insert_many(range(1000))
small_dict = dict.fromkeys(range(1000), 1)
def spin():
    while True:
{call}
start_daemons(spin)
time.sleep(0.2)
"""

# Every entry point of the two classes that releases the interpreter lock,
# as the statement a thread repeats. insert_many keeps the lock throughout.
MAP_CALLS = {
    "get": "m.get(7)",
    "get_many": "m.get_many(batch)",
    "contains": "7 in m",
    "getitem": "m[7]",
    "setitem": "m[7] = 7",
    "delitem": "try:\n    del m[N + 1]\nexcept KeyError:\n    m[N + 1] = 1",
    "insert": "m.insert(N + 2, 1)",
    "remove": "m.remove(N + 3)",
    "pop": "m.pop(N + 4, 0)",
    "clear": "small_map.clear(); small_map.insert(1, 1)",
    "first": "m.first()",
    "last": "m.last()",
    "next": "m.next(7)",
    "prev": "m.prev(7)",
    "len": "len(m)",
    "bool": "bool(m)",
    "repr": "repr(m)",
    "is_empty": "m.is_empty()",
    "empty": "m.empty",
    "mem_used": "m.mem_used()",
    "mem_held": "m.mem_held()",
    "shrink_to_fit": "m.shrink_to_fit()",
    "count_below": "m.count_below(N // 2)",
    "by_count": "m.by_count(N // 2)",
    "count_range": "m.count_range(0, N)",
    "range": "m.range(0, N // 4)",
    "keys": "m.keys()",
    "values": "m.values()",
    "items": "m.items()",
    "iter": "iter(m)",
    "update_from_sync_map": "m.update(small_map)",
    "update_from_dict": "m.update(small_dict)",
}
SET_CALLS = {
    "contains": "s.contains(7)",
    "in": "7 in s",
    "insert": "s.insert(N + 2)",
    "add": "s.add(N + 2)",
    "remove": "s.remove(N + 3)",
    "discard": "s.discard(N + 3)",
    "clear": "small_set.clear(); small_set.insert(1)",
    "first": "s.first()",
    "last": "s.last()",
    "next": "s.next(7)",
    "prev": "s.prev(7)",
    "len": "len(s)",
    "bool": "bool(s)",
    "repr": "repr(s)",
    "is_empty": "s.is_empty()",
    "empty": "s.empty",
    "mem_held": "s.mem_held()",
    "shrink_to_fit": "s.shrink_to_fit()",
    "count_below": "s.count_below(N // 2)",
    "by_count": "s.by_count(N // 2)",
    "count_range": "s.count_range(0, N)",
    "range": "s.range(0, N // 4)",
    "iter": "iter(s)",
    "update_from_sync_set": "s.update(small_set)",
    "update_from_list": "s.update(list(range(1000)))",
}
CASES = [pytest.param(call, id=f"map-{name}") for name, call in MAP_CALLS.items()] + [
    pytest.param(call, id=f"set-{name}") for name, call in SET_CALLS.items()
]


def script(call):
    return SETUP.format(call=textwrap.indent(call, " " * 8))


# Each thread builds its own objects (`prepare`, run once), then repeats a
# statement whose call runs Python code of the caller that holds the lock
# for longer than the interpreter's switch interval (`busy()`): the thread
# is then made to give the lock up inside that code, not at a release of
# the call's own, and is ended there.
CALLER_CODE_SETUP = END_OF_THREADS + """\
import gc
from halvern_trie._halvern import (HalvernBlobMap, HalvernBytesMap, HalvernMap, HalvernOrderedBytesMap,
                                   HalvernSet, HalvernStrMap, SyncHalvernMap, SyncHalvernSet)
def busy():
    for _ in range(500000):
        pass
class Key:
    def __init__(self, value):
        self.value = value
    def __index__(self):
        busy()
        return self.value
class Dropped:
    def __init__(self, value):
        self.value = value
    def __index__(self):
        return self.value
    def __del__(self):
        busy()
class Seq:
    def __len__(self):
        busy()
        return 1000
    def __getitem__(self, i):
        return i
    def __iter__(self):
        for i in range(1000):
            busy()
            yield i
class Garbage:
    def __init__(self):
        self.cycle = self
    def __del__(self):
        busy()
class Meta(type):
    def __getattribute__(cls, name):
        busy()
        return type.__getattribute__(cls, name)
class Lying(metaclass=Meta):
    pass
def ints():
    for i in range(1000):
        busy()
        yield i
def pairs(key=int):
    for i in range(1000):
        busy()
        yield key(i), i
def truth(*args):
    busy()
    return True
text = "k%d".__mod__
raw = lambda i: b"k%d" % i
def spin():
{prepare}
    k = Key(7)
    while True:
{call}
start_daemons(spin)
time.sleep(0.2)
"""

# The collector runs inside a call that makes many container objects: its
# threshold is low and the call makes more tuples than their free list holds.
# It finalizes the cycle the thread made just before (`Garbage()`). Only the
# thread running the collection is ended inside the call; the others are
# ended wherever else they wait. From Python 3.12 the collector runs at the
# eval breaker, after the allocation that triggered it, so none is.
COLLECTED = "gc.set_threshold(100)\n"
BLOBS = "b = HalvernBlobMap()\nfor i in range(100):\n    b.insert(i, b'x')"

# Per class, the calls that run the caller's Python code: (prepare, call).
CALLER_CODE_CALLS = {
    "map-new-pairs": ("", "HalvernMap(pairs())"),
    "map-new-dict": ("d = {Key(i): i for i in range(8)}", "HalvernMap(d)"),
    "map-update-pairs": ("m = HalvernMap()", "m.update(pairs())"),
    "map-update-dict": ("m = HalvernMap(); d = {Key(i): i for i in range(8)}", "m.update(d)"),
    "map-insert_many": ("m = HalvernMap()", "m.insert_many(ints(), ints())"),
    "map-get_batch": ("m = HalvernMap()", "m.get_batch(Seq())"),
    "map-key-methods": ("m = HalvernMap()", "m.insert(k, k); m.get(k, k); m.next(k); m.range(k, k); m.pop(k, k)"),
    "map-key-slots": ("m = HalvernMap()", "m[k] = k; m[k]; k in m; del m[k]"),
    "map-flag-type": ("m = HalvernMap(); odd = Lying()", "try:\n    m.next(7, odd)\nexcept TypeError:\n    pass"),
    "map-items-collected": (COLLECTED + "m = HalvernMap(); m.insert_many(range(5000), range(5000))",
                            "Garbage(); m.items()"),
    "set-new": ("", "HalvernSet(ints())"),
    "set-insert_many": ("s = HalvernSet()", "s.insert_many(ints())"),
    "set-insert_many-released": ("s = HalvernSet()", "s.insert_many(Dropped(i) for i in range(1000))"),
    "set-update": ("s = HalvernSet()", "s.update(ints())"),
    "set-contains_batch": ("s = HalvernSet()", "s.contains_batch(Seq())"),
    "set-key": ("s = HalvernSet()", "s.insert(k); k in s; s.contains(k); s.count_range(k, k); s.remove(k)"),
    "sync_map-insert_many": ("m = SyncHalvernMap()", "m.insert_many(ints(), ints())"),
    "sync_map-get_many": ("m = SyncHalvernMap()", "m.get_many(ints())"),
    "sync_map-update-pairs": ("m = SyncHalvernMap()", "m.update(pairs())"),
    "sync_map-update-dict": ("m = SyncHalvernMap(); d = {Key(i): i for i in range(8)}", "m.update(d)"),
    "sync_map-key": ("m = SyncHalvernMap()", "m[k] = k; m[k]; k in m; m.get(k, k); m.next(k); m.pop(k, k)"),
    "sync_map-items-collected": (COLLECTED + "m = SyncHalvernMap(); m.insert_many(range(5000), range(5000))",
                                 "Garbage(); list(m.items())"),
    "sync_set-insert_many": ("s = SyncHalvernSet()", "s.insert_many(ints())"),
    "sync_set-update": ("s = SyncHalvernSet()", "s.update(ints())"),
    "sync_set-key": ("s = SyncHalvernSet()", "s.insert(k); k in s; s.contains(k); s.remove(k)"),
    "str_map-update-pairs": ("m = HalvernStrMap()", "m.update(pairs(text))"),
    "str_map-update-dict": ("m = HalvernStrMap(); d = {text(i): Key(i) for i in range(8)}", "m.update(d)"),
    "str_map-value": ("m = HalvernStrMap()", "m.insert('a', k); m['b'] = k; m.get('c', k); m.pop('d', k)"),
    "str_map-items-collected": (COLLECTED + "m = HalvernStrMap(); m.update({text(i): i for i in range(5000)})",
                                "Garbage(); m.items()"),
    "bytes_map-update-pairs": ("m = HalvernBytesMap()", "m.update(pairs(raw))"),
    "bytes_map-update-dict": ("m = HalvernBytesMap(); d = {raw(i): Key(i) for i in range(8)}", "m.update(d)"),
    "bytes_map-value": ("m = HalvernBytesMap()", "m.insert(b'a', k); m[b'b'] = k; m.get(b'c', k); m.pop(b'd', k)"),
    "bytes_map-for_each": ("m = HalvernBytesMap(); m.update({raw(i): i for i in range(100)})", "m.for_each(truth)"),
    "ordered_bytes_map-value": ("m = HalvernOrderedBytesMap()", "m.insert(b'a', k); m[b'b'] = k; m.get(b'c', k)"),
    "blob_map-predicate": (BLOBS, "b.scan_filtered(0, 1000, truth)"),
    "blob_map-callback": (BLOBS, "b.scan_filtered(0, 1000, None, truth)"),
    "blob_map-key": ("b = HalvernBlobMap()", "b.insert(k, b'x', k); k in b; b[k] = b'y'; b[k]; b.get(k); b.remove(k)"),
}


def caller_code_script(prepare, call):
    return CALLER_CODE_SETUP.format(prepare=textwrap.indent(prepare, " " * 4), call=textwrap.indent(call, " " * 8))


# The one crash a child may die of: the interpreter's own use of a thread
# state it has freed (seen on 3.11). Finalization frees the state of every
# daemon thread right after it marks the interpreter finalizing
# (_PyThreadState_DeleteExcept), while a daemon thread may be inside
# take_gil, past its check for finalization and before it reads the state:
# it then reads freed memory and, once that memory has been reused, dies of
# SIGSEGV inside take_gil. Every call that gives the interpreter lock up is
# exposed, the interpreter's own (time.sleep) as much as the module's, and
# nothing a caller of PyEval_RestoreThread does can close the window.
# It is accepted only as it shows. First its shape (`freed_state_fault`):
# SIGSEGV and the fault handler's report with no "Current thread" (the
# faulting thread is neither the main thread, whose state is never freed,
# nor a thread whose state was still live). The handler finds the
# interpreter through the faulting thread's state, the same freed memory: its
# report either lists the main thread inside the wait for the daemon threads
# (EndOfThreads.__del__, which runs after those states are freed) or, where
# that memory has been reused, stops after its first line. Every fault on a
# daemon thread whose state is gone has that shape: a fault of the module's
# own code in the unwind that ends the thread as much as the interpreter's,
# and one in the interpreter's code that the module called there too (a
# reference dropped without the lock faults in the interpreter's
# deallocation). So, second, the fault locator must have found the
# interpreter retaking its lock on the stack of every thread that faulted: a
# frame of PyEval_RestoreThread or PyEval_AcquireThread (take_gil runs under
# them) among those from the fault up to the first frame outside the
# interpreter (`interpreter_fault`). The shape still counts: a fault there
# on a thread whose state is live is no freed-state read of the
# interpreter's (a caller that hands PyEval_RestoreThread a state of the
# wrong thread). A child without the locator has no crash excused.
# What the file is about still fails the child: an unwind that meets a
# noexcept frame aborts (SIGABRT), a fault in code the module runs is placed
# outside the lock's retaking wherever its instruction lies, and every other
# status or any crash on the main thread fails too.
FAULT_LINE = "Fatal Python error: Segmentation fault"


def freed_state_fault(status, err):
    if status != -11 or FAULT_LINE not in err or "Current thread" in err:
        return False
    report = err[err.index(FAULT_LINE) + len(FAULT_LINE):].strip()
    return report == "" or "in __del__" in report


def interpreter_fault(status, err):
    """The shape, and the locator's line for each thread that faulted (more
    than one may, each ending its line before the process ends) placing
    every fault under the interpreter's retaking of its lock."""
    placed = [line for line in err.splitlines() if line.startswith(("fault ", "SIGSEGV sent"))]
    return (
        freed_state_fault(status, err)
        and bool(placed)
        and all(line.startswith("fault while the interpreter retakes its lock: ") for line in placed)
    )


@dataclass
class FaultLocator:
    """The children's SIGSEGV handler (fault_locator.c) as built for this
    run: its path, or none and why."""

    path: str | None
    failure: str = ""

    def environment(self):
        env = os.environ.copy()
        env.pop("FAULT_LOCATOR", None)
        if self.path:
            env["FAULT_LOCATOR"] = self.path
        # Under AddressSanitizer (preloaded in the sanitizer leg) a SIGSEGV
        # would end in its own report and exit status, after the fault
        # handler's; a child ends the same way with it as without it.
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "handle_segv=0"]))
        return env


@pytest.fixture(scope="module")
def fault_locator(tmp_path_factory):
    """Builds the fault locator with the system C compiler, outside any
    preloaded sanitizer runtime; where that fails, the children run without
    it and no crash is excused."""
    path = tmp_path_factory.mktemp("fault_locator") / "fault_locator.so"
    source = Path(__file__).with_name("fault_locator.c")
    env = {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}
    try:
        subprocess.run(
            ["cc", "-shared", "-fPIC", "-O2", "-Wall", "-Wextra", "-o", str(path), str(source)],
            env=env, capture_output=True, text=True, check=True, timeout=120,
        )
    except subprocess.CalledProcessError as error:
        return FaultLocator(None, f"the fault locator did not build: {error.stderr.strip()[-400:]}")
    except (OSError, subprocess.TimeoutExpired) as error:
        return FaultLocator(None, f"the fault locator did not build: {error}")
    return FaultLocator(str(path))


def run_children(source, locator):
    """Runs the script in RUNS child processes at once; their exit statuses
    and error output."""
    children = [
        subprocess.Popen(
            [sys.executable, "-c", source],
            stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE,
            env=locator.environment(),
        )
        for _ in range(RUNS)
    ]
    outcomes = []
    try:
        for child in children:
            _, err = child.communicate(timeout=TIMEOUT)
            outcomes.append((child.returncode, err.decode(errors="replace")))
    finally:
        for child in children:
            if child.poll() is None:
                child.kill()
                child.wait()
    return outcomes


def unexcused_outcomes(source, locator):
    """The exit statuses and the tail of the error output of the children
    that did not die of the interpreter's own fault at exit
    (`interpreter_fault`); a child's word that no crash of it is excused
    leads the tail where the tail leaves it out."""
    outcomes = []
    for status, err in run_children(source, locator):
        if not interpreter_fault(status, err):
            tail = err[-400:]
            notes = [line for line in err.splitlines() if line.startswith("no crash is excused")]
            if notes and notes[0] not in tail:
                tail = f"{notes[0]}\n...{tail}"
            outcomes.append((status, tail))
    return outcomes


def assert_every_child_exits_cleanly(source, locator):
    failed = [(status, err) for status, err in unexcused_outcomes(source, locator) if status != 0]
    assert not failed, f"{len(failed)} of {RUNS} runs failed: {failed[0]}" + (
        f" (no crash is excused: {locator.failure})" if locator.failure else ""
    )


@pytest.mark.parametrize("call", CASES)
def test_exit_with_daemon_threads_inside_released_calls(call, fault_locator):
    assert_every_child_exits_cleanly(script(call), fault_locator)


@pytest.mark.parametrize(
    "prepare, call", [pytest.param(*row, id=name) for name, row in CALLER_CODE_CALLS.items()]
)
def test_exit_with_daemon_threads_inside_caller_code(prepare, call, fault_locator):
    assert_every_child_exits_cleanly(caller_code_script(prepare, call), fault_locator)


def test_a_child_whose_threads_ended_early_fails(fault_locator):
    """A call that raises ends its thread at once, as `m.pop(key, None)` on an
    absent key does (None is no default): such a child has tested nothing and
    must fail, whatever its exit would have been."""
    outcomes = unexcused_outcomes(script("m.pop(N + 4, None)"), fault_locator)
    assert outcomes, "no child reached its check"
    assert all(status != 0 and "daemon threads ended before" in err for status, err in outcomes), outcomes


def test_threads_the_case_did_not_start_do_not_hold_its_exit(fault_locator):
    """Only the case's own threads are waited for: another thread that runs on
    through finalization (here one asleep, as a numeric library's pool waits
    for work) does not keep the child waiting."""
    other = "threading.Thread(target=time.sleep, args=(600,), daemon=True).start()\n"
    outcomes = unexcused_outcomes(script("m.get(7)") + other, fault_locator)
    assert outcomes, "no child reached its check"
    assert all(status == 0 for status, _ in outcomes), outcomes


# Children whose thread faults while the main thread waits in a __del__,
# with the lock given up in a 60 s sleep, as it waits in EndOfThreads.__del__:
# each row's set-up (`start`) names the `fault` that the __del__ makes
# happen before it sleeps. A row at exit holds the waiting object in a
# module, so that its __del__ runs once finalization has freed the states of
# the daemon threads, and a daemon thread's fault there has the freed-state
# shape. The interpreter's own fault is made before the exit instead: from
# then on a thread that comes to retake the lock is ended before it reads
# its state. There a thread the interpreter never knew (so its report has no
# current thread either) retakes the lock straight from the C library's
# thread start, given a state in unreadable memory, and take_gil faults
# reading it. (Formatted: no other braces.)
FAULT_WHILE_MAIN_WAITS = LOCATE_FAULTS + """\
import ctypes, functools, mmap, sys, threading, time, types
code = ctypes.CDLL(None)
code.mmap.restype = ctypes.c_void_p
code.mmap.argtypes = (ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_long)
code.mprotect.argtypes = (ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int)
code.memchr.argtypes = (ctypes.c_void_p, ctypes.c_int, ctypes.c_size_t)
code.pthread_create.argtypes = (ctypes.c_void_p,) * 4
def mapping(size, protection):
    return code.mmap(None, size, protection, mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS, -1, 0)
def start_daemon(work):
    started = threading.Event()
    def daemon():
        started.set()
        work()
    threading.Thread(target=daemon, daemon=True).start()
    started.wait()
    time.sleep(0.1)
{start}
class Waiting:
    def __del__(self, fault=fault, sleep=time.sleep, write=os.write, leave=os._exit):
        fault()
        sleep(60)
        write(2, b"no fault\\n")
        leave(1)
{drop}
"""
AT_ONCE = "Waiting()"
AT_EXIT = 'sys.modules["waiting"] = types.ModuleType("waiting")\nsys.modules["waiting"].marker = Waiting()'

# The interpreter retaking its lock for a thread whose state is unreadable.
RETAKING = """\
state = mapping(4096, 0)  # PROT_NONE
fault = functools.partial(code.pthread_create, ctypes.byref(ctypes.c_ulong()), None,
                          ctypes.cast(code.PyEval_RestoreThread, ctypes.c_void_p), state)
"""
# A daemon thread scans a large mapping of readable memory in one call of
# the C library's, and the main thread makes it unreadable under it.
SCANNING = """\
SIZE = 1 << 36
region = mapping(SIZE, mmap.PROT_READ)
def scan():
    while True:
        code.memchr(region, 1, SIZE)
start_daemon(scan)
fault = functools.partial(code.mprotect, region, SIZE, 0)  # PROT_NONE
"""
# A daemon thread waits in the locator library's drop_when_told, code
# outside the interpreter, holding the last reference to a float, and drops
# it once told, without the lock: the float's deallocation faults in the
# interpreter's code, as a reference the module dropped at exit would.
DROPPING = """\
helper = ctypes.CDLL(os.environ["FAULT_LOCATOR"])
told = ctypes.c_int(0)
dropped = float(len(sys.argv)) / 3
ctypes.pythonapi.Py_IncRef(ctypes.py_object(dropped))
address = id(dropped)
del dropped
start_daemon(functools.partial(helper.drop_when_told, ctypes.cast(ctypes.pythonapi.Py_DecRef, ctypes.c_void_p),
                               ctypes.c_void_p(address), ctypes.byref(told)))
fault = functools.partial(setattr, told, "value", 1)
"""


@pytest.mark.parametrize(
    "start, drop, with_locator, excused",
    [
        pytest.param(RETAKING, AT_ONCE, True, True, id="interpreter"),
        pytest.param(SCANNING, AT_EXIT, True, False, id="c_library"),
        pytest.param(DROPPING, AT_EXIT, True, False, id="dropped_outside_the_interpreter"),
        pytest.param(RETAKING, AT_ONCE, False, False, id="interpreter-unlocated"),
    ],
)
def test_only_a_fault_while_the_interpreter_retakes_its_lock_is_excused(
    start, drop, with_locator, excused, fault_locator
):
    """Of the crashes with the shape of the interpreter's freed-state fault,
    only one on whose stack the locator found the interpreter retaking its
    lock is excused: not one in the C library, nor one in the interpreter's
    code called by other code without the lock."""
    if with_locator:
        if not fault_locator.path:
            pytest.skip(fault_locator.failure)
        locator = fault_locator
    else:
        locator = FaultLocator(None, "withheld")
    for status, err in run_children(FAULT_WHILE_MAIN_WAITS.format(start=start, drop=drop), locator):
        assert freed_state_fault(status, err), (status, err[-600:])
        assert interpreter_fault(status, err) == excused, err[-600:]
