"""Interpreter exit while daemon threads are inside calls of SyncHalvernMap
and SyncHalvernSet that released the interpreter lock.

At finalization the interpreter ends a thread that tries to take the lock
back by unwinding its stack; every call that releases the lock must let
that unwind pass. Each case runs in child processes: eight daemon threads
loop over one entry point while the main thread ends, and every child must
exit with status 0."""

import os
import subprocess
import sys
import textwrap

import pytest

RUNS = 4
TIMEOUT = 120

SETUP = """\
import array, threading, time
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
for _ in range(8):
    threading.Thread(target=spin, daemon=True).start()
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
    "pop": "m.pop(N + 4, None)",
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


def run_children(source):
    """Runs the script in RUNS child processes at once; their exit statuses
    and the tail of their error output."""
    children = [
        subprocess.Popen(
            [sys.executable, "-c", source],
            stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE,
            env=os.environ.copy(),
        )
        for _ in range(RUNS)
    ]
    outcomes = []
    try:
        for child in children:
            _, err = child.communicate(timeout=TIMEOUT)
            outcomes.append((child.returncode, err.decode(errors="replace")[-400:]))
    finally:
        for child in children:
            if child.poll() is None:
                child.kill()
                child.wait()
    return outcomes


@pytest.mark.parametrize("call", CASES)
def test_exit_with_daemon_threads_inside_released_calls(call):
    outcomes = run_children(script(call))
    failed = [(status, err) for status, err in outcomes if status != 0]
    assert not failed, f"{len(failed)} of {RUNS} runs failed: {failed[0]}"
