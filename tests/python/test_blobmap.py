"""HalvernBlobMap: construction, conversions and their errors, the arena
outcomes and status words, filtered scans with their predicate and callback
rules, image files, class conventions, and a random workload against a dict."""

import ctypes
import errno
import fcntl
import functools
import gc
import json
import operator
import os
import pathlib
import random
import select
import stat
import struct
import signal
import socket
import subprocess
import shutil
import sys
import tempfile
import threading
import time

import pytest

from halvern_trie import HalvernBlobMap
from machine import END_WITH_PARENT, NAMES, alive, changed_protections, end_with, python_child, write_values
from model import Hook, expect_methods, notes, run_in_thread

U64_MAX = 2**64 - 1
GIB = 2**30
KIB4 = 4096


# ---------------------------------------------------------------------------
# Construction


@pytest.mark.parametrize("kwargs, chunk_size, max_capacity", [
    ({}, 2097152, GIB),
    ({"chunk_size": None, "max_capacity": None}, 2097152, GIB),
    ({"chunk_size": 0}, 4096, GIB),
    ({"chunk_size": 5000}, 5008, GIB),
    ({"chunk_size": 2**40}, GIB, GIB),
    ({"chunk_size": 8192, "max_capacity": 1}, 8192, 8192),
    ({"chunk_size": 8192, "max_capacity": 2**40}, 8192, 2**36),
    ({"max_capacity": 1}, 2097152, 2097152),
    ({"max_capacity": 2**40}, 2097152, 2**36),
])
def test_constructor_sizes(kwargs, chunk_size, max_capacity):
    stats = HalvernBlobMap(**kwargs).arena_stats()
    assert stats["chunk_size"] == chunk_size
    assert stats["max_capacity"] == max_capacity


def test_new_map():
    m = HalvernBlobMap()
    assert m.len() == 0 and len(m) == 0 and not m and m.empty and m.is_empty()
    assert repr(m) == "HalvernBlobMap(len=0, mem_used=0)"
    assert m.mem_used() == 0
    assert list(m.arena_stats().items()) == [
        ("live_bytes", 0), ("allocated_bytes", 0), ("max_capacity", GIB),
        ("chunk_size", 2097152), ("reclaim_at_cap", True)]
    assert m.reclaim_at_cap() is True
    assert m.compact() == (0, 0, 0, 0)


def test_constructor_argument_errors():
    with pytest.raises(TypeError) as e:
        HalvernBlobMap(1, 2, 3)
    assert str(e.value) == "HalvernBlobMap.__new__() takes from 0 to 2 positional arguments but 3 were given"
    with pytest.raises(OverflowError) as e:
        HalvernBlobMap(chunk_size=-1)
    assert notes(e) == ["while processing 'chunk_size'"]
    with pytest.raises(TypeError) as e:
        HalvernBlobMap(4096, "big")
    assert notes(e) == ["while processing 'max_capacity'"]


# ---------------------------------------------------------------------------
# Point operations and conversions


def test_insert_get_remove_and_item_access():
    m = HalvernBlobMap()
    assert m.insert(1, b"x" * 100, 5) is None
    m[2] = "é"
    m.insert(key=3, data=bytearray(b"12345678"), hot_meta=0)
    assert m.get(1) == (b"x" * 100, 5)
    assert m.get_bytes(2) == b"\xc3\xa9"
    assert m[3] == b"12345678"
    assert m.contains(1) and m.contains_key(2) and 3 in m and 4 not in m
    assert len(m) == 3 and m.len() == 3 and m
    assert repr(m) == f"HalvernBlobMap(len=3, mem_used={m.mem_used()})"
    assert m.mem_used() >= 2097152
    m.insert(1, b"y" * 50, 7)
    m[1] = b"z" * 50  # item assignment stores hot_meta 0
    assert m.get(1) == (b"z" * 50, 0)
    assert m.remove(2) is True and m.remove(2) is False
    del m[3]
    assert m.get(3) is None and m.get_bytes(3) is None
    with pytest.raises(KeyError) as e:
        m[3]
    assert e.value.args == ("Key 3 not found in HalvernBlobMap",)
    with pytest.raises(KeyError) as e:
        del m[U64_MAX]
    assert e.value.args == (f"Key {U64_MAX} not found in HalvernBlobMap",)
    m.clear()
    assert len(m) == 0 and m.mem_used() == 0


@pytest.mark.parametrize("call, exc, text, note", [
    (lambda m: m.insert(1, b"x", None), TypeError, None, "hot_meta"),
    (lambda m: m.insert(1, b"x", 2**32), OverflowError, "out of range integral type conversion attempted", "hot_meta"),
    (lambda m: m.insert(1, b"x", -1), OverflowError, "out of range integral type conversion attempted", "hot_meta"),
    (lambda m: m.insert(1, b"x", 2**70), OverflowError, None, "hot_meta"),
    (lambda m: m.insert(-1, b"x"), OverflowError, None, "key"),
    (lambda m: m.insert(1.5, b"x"), TypeError, None, "key"),
    (lambda m: m.insert(1, memoryview(b"x")), TypeError, "Expected bytes, bytearray, or str for key", None),
    (lambda m: m.insert_status(1, 5), TypeError, "Expected bytes, bytearray, or str for key", None),
    (lambda m: m.__setitem__(1, 5), TypeError, "Expected bytes, bytearray, or str for key", None),
    (lambda m: m.get(2**64), OverflowError, None, "key"),
    (lambda m: "1" in m, TypeError, None, "key"),
    (lambda m: m["1"], TypeError, None, "key"),
    (lambda m: m.set_reclaim_at_cap(1), TypeError, "'int' object is not an instance of 'bool'", "on"),
    (lambda m: m.scan_filtered(0, -1), OverflowError, None, "end_key"),
    (lambda m: m.save_to_file(b"/tmp/x"), TypeError, None, "path"),
    (lambda m: m.save_to_file(pathlib.Path("/tmp/x")), TypeError, None, "path"),
    (lambda m: HalvernBlobMap.load_from_file(b"/tmp/x"), TypeError, None, "path"),
])
def test_conversion_errors(call, exc, text, note):
    m = HalvernBlobMap()
    m.insert(1, b"kept")
    with pytest.raises(exc) as e:
        call(m)
    if text is not None:
        assert str(e.value) == text
    assert notes(e) == ([f"while processing '{note}'"] if note else [])
    assert m.get(1) == (b"kept", 0) and len(m) == 1


def test_conversion_order_key_then_hot_meta_then_data():
    order = []
    m = HalvernBlobMap()

    def mark(name, value):
        return Hook(value, lambda: order.append(name))

    with pytest.raises(TypeError):
        m.insert(mark("key", 1), 5, mark("hot_meta", 0))
    assert order == ["key", "hot_meta"]


def test_meta_overflow_leaves_the_map_unchanged():
    m = HalvernBlobMap()
    m.insert(1, b"previous payload", 3)
    before = (m.arena_stats(), m.mem_used())
    with pytest.raises(RuntimeError) as e:
        m.insert(1, b"12345678", 16777216)
    assert e.value.args == ("Blob allocation error: hot_meta exceeds the 24-bit ArenaMeta field",)
    assert m.insert_status(1, b"abcdefgh", 16777216) == "meta_overflow"
    assert m.get(1) == (b"previous payload", 3)
    assert (m.arena_stats(), m.mem_used()) == before
    # Short payloads ignore hot_meta; long ones keep 24 bits of it.
    assert m.insert_status(2, b"1234567", 16777216) == "ok"
    assert m.get(2) == (b"1234567", 0)
    m.insert(3, b"abcdefgh", 0xFFFFFF)
    assert m.get(3) == (b"abcdefgh", 0xFFFFFF)


def test_status_words_cap_refused_then_compact_and_arena_full():
    m = HalvernBlobMap(chunk_size=KIB4, max_capacity=KIB4)
    m.set_reclaim_at_cap(False)
    assert m.reclaim_at_cap() is False
    small = b"s" * 100
    while m.insert_status(1, small) == "ok":
        pass
    assert m.insert_status(1, small) == "cap_refused"
    assert m.insert_status(2, b"x" * (KIB4 - 7)) == "allocation_failed"
    with pytest.raises(RuntimeError) as e:
        m.insert(2, small)
    assert e.value.args == ("Blob allocation error: Arena growth exceeded the addressable/allowed ceiling",)
    live_before, live_after, alloc_before, alloc_after = m.compact()
    assert live_before == live_after == 108 and alloc_before == alloc_after == KIB4
    assert m.insert_status(2, small) == "ok"
    # Refusals with reclaim off leave the reclaim marks alone; turned on, the
    # next refusal compacts, and a record that still does not fit is refused.
    m = HalvernBlobMap(chunk_size=KIB4, max_capacity=KIB4)
    m.set_reclaim_at_cap(False)
    while m.insert_status(1, small) == "ok":
        pass
    m.set_reclaim_at_cap(True)
    assert m.insert_status(3, b"B" * (KIB4 - 8)) == "arena_full"
    assert m.get(1) == (small, 0) and 3 not in m
    assert m.arena_stats()["live_bytes"] == 108
    assert m.insert_status(3, small) == "ok"


# ---------------------------------------------------------------------------
# Filtered scans


def scan_map():
    m = HalvernBlobMap()
    for k in range(1, 11):
        m.insert(k, bytes([64 + k]) * (k * 3), k)  # 8 and more bytes go to the arena
    return m


def test_scan_ranges_and_results():
    m = scan_map()
    assert m.scan_filtered(10, 5) == []
    assert m.scan_filtered(5, 5) == [(5, b"E" * 15, 5)]
    assert m.scan_filtered(0, 2) == [(1, b"AAA", 0), (2, b"B" * 6, 0)]  # inline: hot_meta 0
    assert [k for k, _, _ in m.scan_filtered(0, U64_MAX)] == list(range(1, 11))
    assert m.scan_filtered(start_key=9, end_key=U64_MAX, predicate=None, callback=None)[0][0] == 9


def test_scan_predicate_and_callback_rules():
    m = scan_map()
    calls = []
    assert m.scan_filtered(0, 100, lambda k, h: calls.append((k, h)) or False) == []
    assert calls == [(k, k if k >= 3 else 0) for k in range(1, 11)]
    assert m.scan_filtered(0, 100, lambda k, h: h % 2 == 0) == [
        (k, bytes([64 + k]) * (k * 3), k if k >= 3 else 0) for k in (1, 2, 4, 6, 8, 10)]
    seen = []
    assert m.scan_filtered(0, 100, None, lambda k, p, h: seen.append((k, p, h)) or k < 4) == []
    assert [k for k, _, _ in seen] == [1, 2, 3, 4]
    stopped = []
    assert m.scan_filtered(0, 100, callback=lambda *a: stopped.append(a) or 0) == []
    assert len(stopped) == 1


class Boom(Exception):
    pass


def test_scan_exceptions():
    m = scan_map()
    called = []

    def predicate(k, h):
        raise Boom(k)

    with pytest.raises(Boom) as e:
        m.scan_filtered(0, 100, predicate, lambda *a: called.append(a) or True)
    assert e.value.args == (1,) and called == []

    def callback(k, p, h):
        called.append(k)
        if k == 3:
            raise Boom("callback")
        return True

    with pytest.raises(Boom):
        m.scan_filtered(0, 100, None, callback)
    assert called == [1, 2, 3]

    class BadTruth:
        def __bool__(self):
            raise Boom("truth")

    with pytest.raises(Boom):
        m.scan_filtered(0, 100, lambda k, h: BadTruth())
    with pytest.raises(TypeError):
        m.scan_filtered(0, 100, 5)  # not callable: fails inside the scan


def test_scan_callbacks_may_read_but_not_change_the_map():
    m = scan_map()
    reads = []
    m.scan_filtered(0, 100, callback=lambda k, p, h: reads.append(m.get_bytes(k) == p and len(m)) or True)
    assert reads == [10] * 10

    def writer(k, p, h):
        m.insert(99, b"new")

    with pytest.raises(RuntimeError) as e:
        m.scan_filtered(0, 100, callback=writer)
    assert str(e.value) == "Already borrowed"
    with pytest.raises(RuntimeError, match="Already borrowed"):
        m.scan_filtered(0, 100, lambda k, h: m.clear())
    assert len(m) == 10 and 99 not in m


def test_reading_inside_a_mutating_call_is_refused():
    m = HalvernBlobMap()
    m.insert(1, b"one")
    with pytest.raises(RuntimeError) as e:
        m.insert(Hook(2, lambda: m.get(1)), b"x")
    assert str(e.value) == "Already mutably borrowed"
    assert notes(e) == ["while processing 'key'"]
    m.insert(2, b"usable")
    assert len(m) == 2


# ---------------------------------------------------------------------------
# Image files


def test_save_and_load(tmp_path):
    m = HalvernBlobMap(chunk_size=KIB4, max_capacity=2**34)
    m.set_reclaim_at_cap(False)
    for k in range(200):
        m.insert(k * 7919, os.urandom(k % 60), k)
    m.insert(5, "12345678")
    path = str(tmp_path / "map.img")
    n = m.save_to_file(path)
    assert n == os.path.getsize(path)
    with open(path, "rb") as f:
        head = f.read(64)
    assert head[:8] == b"HALVERN\0" and struct.unpack_from("<I", head, 8)[0] == 2
    assert struct.unpack_from("<Q", head, 40)[0] == n
    loaded = HalvernBlobMap.load_from_file(path)
    assert len(loaded) == len(m)
    assert loaded.scan_filtered(0, U64_MAX) == m.scan_filtered(0, U64_MAX)
    stats, saved = loaded.arena_stats(), m.arena_stats()
    assert stats["max_capacity"] == GIB and stats["reclaim_at_cap"] is True
    assert stats["chunk_size"] == KIB4
    assert (stats["live_bytes"], stats["allocated_bytes"]) == (saved["live_bytes"], saved["allocated_bytes"])
    assert m.load_from_file(path).len() == len(m)  # also reachable from an instance


def image(entries=(), chunk_size=KIB4, chunks=(), version=2):
    """An image built field by field: chunks are (used bytes, generation)."""
    body = b"".join(struct.pack("<QQ", k, s) for k, s in entries)
    chunk_bytes = b"".join(struct.pack("<QQII", chunk_size, len(d), g, 0) + d for d, g in chunks)
    total = 64 + len(body) + len(chunk_bytes)
    header = b"HALVERN\0" + struct.pack("<IIQQQQQQ", version, 0, len(entries), 64, 64 + len(body),
                                        total, chunk_size, len(chunks))
    return header + body + chunk_bytes


def write(tmp_path, data, name="x.img"):
    p = tmp_path / name
    p.write_bytes(data)
    return str(p)


@pytest.mark.parametrize("data, text", [
    (b"", "Corrupted blob record header"),
    (b"HALVERX\0" + bytes(56), "Corrupted blob record header"),
    (image(version=3), "Unsupported image format version 3 (this build reads and writes version 2)"),
    (image(chunk_size=4100), "Corrupted blob record header"),
    (image(entries=[(1, (1000 << 8) | 0x10)]), "Corrupted blob record header"),
    (image(chunks=[(bytes(16), 1), (bytes(16), 1)]), "Corrupted blob record header"),
    (image(chunk_size=GIB, chunks=[(b"", 1), (b"", 1)]),
     "Arena growth exceeded the addressable/allowed ceiling"),
])
def test_load_refusals(tmp_path, data, text):
    with pytest.raises(OSError) as e:
        HalvernBlobMap.load_from_file(write(tmp_path, data))
    assert e.value.args == ("Failed to load file: " + text,)
    assert e.value.errno is None


def test_load_unreadable_paths(tmp_path):
    for path in (str(tmp_path / "missing"), str(tmp_path), str(tmp_path / "a\0b")):
        with pytest.raises(OSError) as e:
            HalvernBlobMap.load_from_file(path)
        assert e.value.args == ("Failed to load file: Corrupted blob record header",)


def test_loaded_slot_with_invalid_tag(tmp_path):
    m = HalvernBlobMap.load_from_file(write(tmp_path, image(entries=[(7, 0x21), (8, 0x6162_03)])))
    assert m.contains(7) and 7 in m and len(m) == 2
    assert m.get(7) is None and m.get_bytes(7) is None
    with pytest.raises(KeyError):
        m[7]
    assert m.get(8) == (b"ba\x00", 0)
    assert m.scan_filtered(0, 100) == [(8, b"ba\x00", 0)]


def test_save_failures(tmp_path):
    m = scan_map()
    for path in (str(tmp_path), str(tmp_path / "no" / "dir.img")):
        with pytest.raises(OSError) as e:
            m.save_to_file(path)
        assert len(e.value.args) == 1 and e.value.args[0].startswith("Failed to save file: ")
        assert e.value.errno is None
    # The path is named with its NUL shown as a backslash and a 0.
    with pytest.raises(OSError) as e:
        m.save_to_file(str(tmp_path / "a\0b"))
    assert e.value.args == (f"Failed to save file: {tmp_path}/a\\0b: file name contained an unexpected NUL byte",)
    assert sorted(os.listdir(tmp_path)) == []


def test_save_replaces_a_previous_image_whole(tmp_path):
    path = str(tmp_path / "map.img")
    scan_map().save_to_file(path)
    m = HalvernBlobMap()
    m.insert(1, b"smaller")
    assert m.save_to_file(path) == os.path.getsize(path) == 64 + 16
    assert os.listdir(tmp_path) == ["map.img"]
    assert HalvernBlobMap.load_from_file(path).get(1) == (b"smaller", 0)


# Writes the bytes of file argv[2] into the pipe argv[1], then argv[3]
# blocks of 64 KiB of zeros (16 MiB without it), until the reader closes
# it; prints how many bytes it got out.
PIPE_WRITER = r"""
import sys
head = open(sys.argv[2], "rb").read()
blocks = int(sys.argv[3]) if len(sys.argv) > 3 else 256
done = 0
try:
    with open(sys.argv[1], "wb", buffering=0) as f:
        for block in [head] + [bytes(65536)] * blocks:
            done += f.write(block)
except BrokenPipeError:
    pass
print(done)
"""


def load_through_pipe(tmp_path, data):
    """What load_from_file gives for `data` offered through a pipe (then
    zeros), and how many bytes the writer got out."""
    head = write(tmp_path, data, "head.img")
    fifo = str(tmp_path / "pipe")
    if not os.path.exists(fifo):
        os.mkfifo(fifo)
    writer = child(PIPE_WRITER, fifo, head, stdout=subprocess.PIPE)
    try:
        got = HalvernBlobMap.load_from_file(fifo)
    except OSError as e:
        got = e
    out, _ = writer.communicate(timeout=60)
    return got, int(out)


def test_streams_are_read_no_further_than_their_header_says(tmp_path):
    m = scan_map()
    saved = str(tmp_path / "map.img")
    m.save_to_file(saved)
    with open(saved, "rb") as f:
        image = f.read()
    for head, refusal in ((image, None), (b"", "Corrupted blob record header")):
        loaded, written = load_through_pipe(tmp_path, head)
        assert written < len(image) + 2**21, "the rest of the pipe was not left unread"
        if refusal is None:
            assert loaded.scan_filtered(0, U64_MAX) == m.scan_filtered(0, U64_MAX)
        else:
            assert loaded.args == ("Failed to load file: " + refusal,)
    # A device that never ends is refused after its first 64 bytes.
    with pytest.raises(OSError) as e:
        HalvernBlobMap.load_from_file("/dev/zero")
    assert e.value.args == ("Failed to load file: Corrupted blob record header",)


def test_an_image_is_as_long_as_its_header_says_in_a_file_and_a_pipe(tmp_path):
    two = image(entries=[(1, 0x6101), (2, 0x6201)])
    # The second entry runs past total_length: refused however it comes.
    cut = two[:40] + struct.pack("<Q", 64 + 16 + 8) + two[48:]
    def answer(got):
        return got.args if isinstance(got, OSError) else got.scan_filtered(0, U64_MAX)
    for data, expected in ((two, [(1, b"a", 0), (2, b"b", 0)]), (cut, ("Failed to load file: Corrupted blob record header",))):
        try:
            from_file = HalvernBlobMap.load_from_file(write(tmp_path, data))
        except OSError as e:
            from_file = e
        assert answer(from_file) == answer(load_through_pipe(tmp_path, data)[0]) == expected
    # A header claiming more than its counts can hold is refused before the
    # stream is read past it.
    claims = two[:40] + struct.pack("<Q", 2**63) + two[48:64]
    got, written = load_through_pipe(tmp_path, claims)
    assert got.args == ("Failed to load file: Corrupted blob record header",)
    assert written < 2**21, "the rest of the pipe was not left unread"


# Loads the pipe argv[1]; prints the refusal's text (None if it loads) and
# how far the load raised the process's peak resident memory.
LOAD_GROWTH = r"""
import json, sys
from halvern_trie import HalvernBlobMap
def peak():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmHWM:"))
before = peak()
try:
    HalvernBlobMap.load_from_file(sys.argv[1])
    refusal = None
except OSError as e:
    refusal = e.args[0]
print(json.dumps([refusal, peak() - before]))
"""


def header(entry_count, entries_offset, total_length, chunk_size, chunk_count):
    """The header of an image whose chunk records start after it."""
    return b"HALVERN\0" + struct.pack("<IIQQQQQQ", 2, 0, entry_count, entries_offset, 64, total_length,
                                      chunk_size, chunk_count)


@pytest.mark.parametrize("head", [
    # 65,536 chunks of 1 MiB: 64 GiB against the loader's 1 GiB cap.
    header(0, 64, 64 + 2**16 * (24 + 2**20), 2**20, 2**16),
    # 2^40 entries, of which only the last lies inside the image: every
    # byte sent lies between the header and it.
    header(2**40, 64 + 16 * 2**40 - 16, 64 + 16 * 2**40, KIB4, 0),
], ids=["64 GiB of chunks", "2^40 entries past the bytes sent"])
def test_a_stream_keeps_no_more_than_the_image_it_could_load(tmp_path, head):
    # A header the loader takes, then 1.5 GiB of zeros and the stream's end:
    # read to its end and refused as a truncated file is, having kept none
    # of the bytes.
    sent = 3 * GIB // 2
    fifo = str(tmp_path / "pipe")
    os.mkfifo(fifo)
    writer = child(PIPE_WRITER, fifo, write(tmp_path, head, "head.img"), str(sent // 65536), stdout=subprocess.PIPE)
    try:
        refusal, growth = run_script(LOAD_GROWTH, fifo, timeout=300)
        written = int(writer.communicate(timeout=60)[0])
    finally:
        writer.kill()
        writer.wait()
    assert refusal == "Failed to load file: Corrupted blob record header"
    assert written == len(head) + sent
    assert growth < sent // 8, f"the load grew by {growth} bytes"


# ---------------------------------------------------------------------------
# Locks on image files: a load waits only for someone who could write the
# file, and no longer than the bound; other threads run meanwhile, and a
# signal handler's exception ends the wait.

LOCK_BOUND = 20  # seconds
NOBODY = 65534
as_root = pytest.mark.skipif(os.geteuid() != 0, reason="needs the superuser, to act for another user")


def lock_whole_file(fd, kind, command=fcntl.F_OFD_SETLK):
    """A lock over the whole of an open file, held by its open file
    description (F_OFD_SETLK) or by the process (F_SETLK)."""
    fcntl.fcntl(fd, command, struct.pack("hhqqixxxx", kind, os.SEEK_SET, 0, 0, 0))


# Ends a child script's imports: there, with AS_NOBODY set, the child goes
# on as user and group NOBODY (the interpreter's own files may be out of
# that user's reach, so it starts as this one), still ending with the test.
BECOME = "import ctypes\nif os.environ.get('AS_NOBODY'): os.setgroups([]), os.setgid(65534), os.setuid(65534)\n" + \
    END_WITH_PARENT


def child(script, *args, as_nobody=False, **popen):
    """Starts a Python script in a child process that ends with the test's."""
    env = dict(os.environ, AS_NOBODY="1") if as_nobody else None
    return subprocess.Popen(**python_child(script, *args, env=env), text=True, **popen)


def run_script(script, *args, timeout, as_nobody=False):
    """Runs a Python script in a child process: what it printed, as JSON."""
    proc = child(script, *args, as_nobody=as_nobody, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        out, err = proc.communicate(timeout=timeout)
    finally:
        proc.kill()
    assert proc.returncode == 0, err
    return json.loads(out)


def saved_map(path, n=50):
    m = HalvernBlobMap(chunk_size=KIB4)
    for k in range(n):
        m.insert(k, bytes([k % 251]) * 300, k)
    m.save_to_file(path)
    return m


# Loads argv[1] and prints how long it took and what it gave.
TIMED_LOAD = r"""
import json, os, sys, time
from halvern_trie import HalvernBlobMap
""" + BECOME + r"""
start = time.monotonic()
try:
    got = HalvernBlobMap.load_from_file(sys.argv[1]).scan_filtered(0, 2**64 - 1)
    got = [[k, p.hex(), m] for k, p, m in got]
except BaseException as e:
    got = [type(e).__name__, list(e.args)]
print(json.dumps([time.monotonic() - start, got]))
"""

# Holds every lock that read access allows on argv[1] (flock's exclusive
# lock and read locks of both kinds), checks that no write lock can be had,
# says so and keeps them until its input closes.
READER_HOLDING_LOCKS = r"""
import fcntl, os, struct, sys
""" + BECOME + r"""
def whole(fd, kind, command):
    fcntl.fcntl(fd, command, struct.pack("hhqqixxxx", kind, os.SEEK_SET, 0, 0, 0))
try:
    os.open(sys.argv[1], os.O_WRONLY)
    sys.exit("the file is writable")
except PermissionError:
    pass
fds = [os.open(sys.argv[1], os.O_RDONLY) for _ in range(3)]
fcntl.flock(fds[0], fcntl.LOCK_EX | fcntl.LOCK_NB)
whole(fds[1], fcntl.F_RDLCK, fcntl.F_OFD_SETLK)
whole(fds[2], fcntl.F_RDLCK, fcntl.F_SETLK)
for fd, command in ((fds[1], fcntl.F_OFD_SETLK), (fds[2], fcntl.F_SETLK)):
    try:
        whole(fd, fcntl.F_WRLCK, command)
        sys.exit("a write lock was had")
    except OSError:
        pass
print("held", flush=True)
sys.stdin.read()
"""


@pytest.fixture
def open_dir():
    """A fresh directory that another user may reach and enter."""
    path = pathlib.Path(tempfile.mkdtemp(prefix="blobmap_locks_"))
    path.chmod(0o755)
    yield path
    path.chmod(0o755)
    for sub in path.iterdir():
        if sub.is_dir():
            sub.chmod(0o755)
    shutil.rmtree(path)


def expected_load(m):
    return [[k, p.hex(), meta] for k, p, meta in m.scan_filtered(0, U64_MAX)]


@as_root
def test_no_lock_that_read_access_allows_makes_a_load_wait(open_dir):
    path = str(open_dir / "map.img")
    m = saved_map(path)
    os.chmod(path, 0o644)  # the other user may read it, not write it
    holder = child(READER_HOLDING_LOCKS, path, as_nobody=True, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        assert holder.stdout.readline() == "held\n"
        took, got = run_script(TIMED_LOAD, path, timeout=LOCK_BOUND / 2)
    finally:
        holder.communicate("", timeout=60)
    assert got == expected_load(m)
    assert took < 5


# The start of a script whose calls wait: a thread counts meanwhile, and
# timed(call, send) runs call() with the signal `send` (unless None) sent
# to the process half a second in, SIGINT raising KeyboardInterrupt and
# SIGUSR1 an exception of its handler; it gives what the call returned or
# raised, after how long, and the count meanwhile.
TIMED_BESIDE_A_COUNTER = r"""
import json, os, signal, sys, threading, time
from halvern_trie import HalvernBlobMap
# Python leaves SIGINT ignored where it started ignored (a background job).
signal.signal(signal.SIGINT, signal.default_int_handler)
ticks = 0
def count():
    global ticks
    while True:
        ticks += 1
        time.sleep(0.001)
threading.Thread(target=count, daemon=True).start()
def handler(signum, frame):
    raise LookupError("from the handler")
signal.signal(signal.SIGUSR1, handler)
def timed(call, send):
    start = time.monotonic()
    if send is not None:
        threading.Timer(0.5, os.kill, (os.getpid(), send)).start()
    before = ticks
    try:
        got = call()
    except BaseException as e:
        got = [type(e).__name__, list(e.args)]
    return [got, time.monotonic() - start, ticks - before]
"""

# Loads argv[1] three times while another holds a write lock on it: the
# first load gets SIGINT, the second a signal whose handler raises, the
# third nothing. Prints what each gave, after how long, and the count
# during each.
WAITING_LOAD = TIMED_BESIDE_A_COUNTER + r"""
def load():
    HalvernBlobMap.load_from_file(sys.argv[1])
    return "loaded"
runs = [timed(load, signal.SIGINT), timed(load, signal.SIGUSR1)]
if sys.argv[2] == "bound":
    runs.append(timed(load, None))
print(json.dumps(runs))
"""


def test_a_load_waiting_for_a_writer_lets_threads_run_and_ends_at_a_signal(tmp_path):
    path = str(tmp_path / "map.img")
    saved_map(path)
    fd = os.open(path, os.O_WRONLY)
    try:
        lock_whole_file(fd, fcntl.F_WRLCK)
        (interrupted, took, ticks), (raised, _, _) = run_script(WAITING_LOAD, path, "signals", timeout=LOCK_BOUND)
    finally:
        os.close(fd)
    assert interrupted == ["KeyboardInterrupt", []]
    assert 0.5 <= took < 5
    assert ticks > 50, "the other thread did not run while the load waited"
    assert raised == ["LookupError", ["from the handler"]]


# Opens the pipe argv[1], writes the first argv[2] bytes of file argv[3]
# into it, and keeps it open without another byte.
STALLED_WRITER = r"""
import os, sys, time
fd = os.open(sys.argv[1], os.O_WRONLY)
os.write(fd, open(sys.argv[3], "rb").read()[:int(sys.argv[2])])
time.sleep(120)
"""


@pytest.mark.parametrize("written", [None, 100])
def test_a_load_waiting_for_a_stream_lets_threads_run_and_ends_at_a_signal(tmp_path, written):
    # A pipe no writer has opened yet, and one whose writer stops mid-image.
    saved = str(tmp_path / "map.img")
    saved_map(saved)
    fifo = str(tmp_path / "pipe")
    os.mkfifo(fifo)
    writer = None if written is None else child(STALLED_WRITER, fifo, str(written), saved)
    try:
        (interrupted, took, ticks), (raised, _, _) = run_script(WAITING_LOAD, fifo, "signals", timeout=LOCK_BOUND)
    finally:
        if writer is not None:
            writer.kill()
            writer.wait()
    assert interrupted == ["KeyboardInterrupt", []]
    assert 0.5 <= took < 5
    assert ticks > 50, "the other thread did not run while the load waited"
    assert raised == ["LookupError", ["from the handler"]]


def test_a_load_of_a_pipe_that_holds_the_whole_image_keeps_the_interpreter_lock(tmp_path):
    # Every byte of the image is in the pipe before the load starts, so the
    # load never waits, and it must not let another thread run: two threads
    # counting beside it count nothing while it runs. The counts are read
    # and the load called from C code (a map over the calls), where the
    # interpreter hands its lock to no other thread unless a call gives it
    # up; with collection off, no finalizer runs in between either. A sort
    # before the load keeps the lock longer than a switch interval, so that
    # the counters have asked for it: a load that gave it up would have to
    # hand it over.
    saved = str(tmp_path / "map.img")
    m = saved_map(saved, n=180)  # about 60 KB, which a pipe holds
    image = pathlib.Path(saved).read_bytes()
    fifo = str(tmp_path / "pipe")
    os.mkfifo(fifo)
    counts = [0, 0]
    stop = []

    def count(i):
        while not stop:
            counts[i] += 1

    read_counts = functools.partial(sum, counts)
    hold = functools.partial(sorted, random.Random(1).sample(range(10**9), 200_000))
    load = functools.partial(HalvernBlobMap.load_from_file, fifo)
    call = operator.methodcaller("__call__")
    counters = [threading.Thread(target=count, args=(i,)) for i in range(len(counts))]
    try:
        for t in counters:
            t.start()
        while not all(counts):
            time.sleep(0.001)
        for _ in range(5):
            # Opened for reading and writing, the pipe does not wait for a
            # reader, and keeps its bytes until the load takes them.
            writer = os.open(fifo, os.O_RDWR | os.O_NONBLOCK)
            try:
                try:
                    written = os.write(writer, image)
                except BlockingIOError:
                    written = 0
                if written != len(image):
                    pytest.skip(f"a pipe here holds {written} of the image's {len(image)} bytes")
                collecting = gc.isenabled()
                gc.disable()
                try:
                    before, _, loaded, after = map(call, (read_counts, hold, load, read_counts))
                finally:
                    if collecting:
                        gc.enable()
            finally:
                os.close(writer)
            assert after == before, "other threads ran while the load had every byte it needed"
            assert expected_load(loaded) == expected_load(m)
    finally:
        stop.append(True)
        for t in counters:
            if t.is_alive():
                t.join()


# Saves the map of the image file argv[2] into the pipe argv[1], twice with
# argv[3] "signals" (the first save gets SIGINT, the second a signal whose
# handler raises), else once. Prints what each gave, after how long, and
# the count during each.
WAITING_SAVE = TIMED_BESIDE_A_COUNTER + r"""
m = HalvernBlobMap.load_from_file(sys.argv[2])
def save():
    return m.save_to_file(sys.argv[1])
sends = [signal.SIGINT, signal.SIGUSR1] if sys.argv[3] == "signals" else [None]
print(json.dumps([timed(save, send) for send in sends]))
"""

# Opens the pipe argv[1] for reading after argv[2] seconds, then reads it to
# its end into the file argv[4], 64 KiB at a time with a pause of argv[3]
# seconds after each read.
PIPE_READER = r"""
import sys, time
time.sleep(float(sys.argv[2]))
with open(sys.argv[1], "rb", buffering=0) as pipe, open(sys.argv[4], "wb") as out:
    while block := pipe.read(65536):
        out.write(block)
        time.sleep(float(sys.argv[3]))
"""


@pytest.mark.parametrize("delay, pause", [(1, 0), (0, 0.01)], ids=["a late reader", "a slow reader"])
def test_a_save_into_a_pipe_lets_threads_run_while_it_waits_for_its_reader(tmp_path, delay, pause):
    # About 3 MB, which the slow reader takes in half a second.
    saved = str(tmp_path / "map.img")
    m = saved_map(saved, n=10_000)
    fifo = str(tmp_path / "pipe")
    os.mkfifo(fifo)
    read_out = tmp_path / "read.img"
    reader = child(PIPE_READER, fifo, str(delay), str(pause), str(read_out))
    try:
        [(got, _, ticks)] = run_script(WAITING_SAVE, fifo, saved, "once", timeout=LOCK_BOUND)
        assert reader.wait(timeout=60) == 0
    finally:
        reader.kill()
        reader.wait()
    assert got == os.path.getsize(saved)
    assert ticks > 50, "the other thread did not run while the save waited"
    assert read_out.read_bytes() == pathlib.Path(saved).read_bytes()
    assert expected_load(HalvernBlobMap.load_from_file(str(read_out))) == expected_load(m)


# Saves the map of the image file argv[2] to argv[1], a path that leads to
# this process's standard output, and tells the length on standard error;
# with argv[3], it first removes that file (where it names what the
# standard output is).
SAVE_TO_OWN_OUTPUT = r"""
import os, sys
from halvern_trie import HalvernBlobMap
if len(sys.argv) > 3:
    os.unlink(sys.argv[3])
sys.stderr.write(str(HalvernBlobMap.load_from_file(sys.argv[2]).save_to_file(sys.argv[1])))
"""


@pytest.mark.parametrize("path", ["/dev/stdout", "/proc/self/fd/1", "/dev/fd/1"])
def test_a_save_through_a_link_to_an_unnamed_pipe_writes_into_that_pipe(tmp_path, path):
    # The pipe has no name that the path resolves to: the save writes into
    # what the link leads to, more than the pipe holds at once.
    saved = str(tmp_path / "map.img")
    saved_map(saved, n=1000)
    proc = subprocess.run(**python_child(SAVE_TO_OWN_OUTPUT, path, saved),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    assert proc.returncode == 0, proc.stderr
    image = pathlib.Path(saved).read_bytes()
    assert proc.stdout == image
    assert proc.stderr == str(len(image)).encode()


def memfd_names():
    """The names in / that a save would make of a memfd's link."""
    return {name for name in os.listdir("/") if name.startswith("memfd:")}


@pytest.mark.parametrize("link", ["/proc/self/fd/", "/dev/fd/"])
@pytest.mark.parametrize("kind", ["memfd", "removed", "unnamed"],
                         ids=["a memfd", "a file removed while open", "an unnamed temporary file"])
def test_a_save_through_a_link_to_a_file_no_name_holds_writes_that_file(tmp_path, link, kind):
    # The path leads through this process's link to an open regular file
    # that no name holds, longer than the image: the save writes that file,
    # as an open of the path would, so that it holds the image and nothing
    # more, and makes no file of the name the link shows ("/memfd:NAME
    # (deleted)", "DIR/NAME (deleted)", "DIR/#INODE (deleted)").
    saved = str(tmp_path / "map.img")
    m = saved_map(saved)
    image = pathlib.Path(saved).read_bytes()
    length = len(image)
    where = tmp_path / "where"
    where.mkdir()
    tag = f"halvern-test-{os.getpid()}"
    memfds = memfd_names()
    if kind == "memfd":
        fd = os.memfd_create(tag)
    elif kind == "removed":
        fd = os.open(where / "gone.img", os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o600)
        os.unlink(where / "gone.img")
    else:
        try:
            fd = os.open(where, os.O_TMPFILE | os.O_RDWR, 0o600)
        except OSError as e:
            pytest.skip(f"no unnamed temporary file here: {e}")
    path = f"{link}{fd}"
    try:
        os.write(fd, b"not the image" * (length // 10))
        assert m.save_to_file(path) == length
        assert os.fstat(fd).st_size == length, "the file holds the image and nothing more"
        assert os.pread(fd, length, 0) == image
        assert expected_load(HalvernBlobMap.load_from_file(path)) == expected_load(m)
        assert os.listdir(where) == [], "no file made beside it"
        assert memfd_names() == memfds, "no file made in /"
    finally:
        os.close(fd)
        for name in memfd_names() - memfds:
            if tag in name:
                os.unlink("/" + name)


@pytest.mark.parametrize("link", ["/proc/self/fd/", "/dev/fd/"])
def test_a_save_through_a_link_to_a_removed_directory_is_refused(tmp_path, link):
    # No name holds the directory: the refusal names the path as given, and
    # nothing is made where it was.
    gone = tmp_path / "gone"
    gone.mkdir()
    fd = os.open(gone, os.O_RDONLY | os.O_DIRECTORY)
    path = f"{link}{fd}"
    try:
        os.rmdir(gone)
        with pytest.raises(OSError) as e:
            scan_map().save_to_file(path)
    finally:
        os.close(fd)
    assert e.value.args == (f"Failed to save file: {path} is a directory",)
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("path", ["/dev/stdout", "/proc/self/fd/1", "/dev/fd/1"])
def test_a_save_to_standard_output_that_is_a_removed_file_writes_that_file(tmp_path, path):
    # As `prog > out.img` would, where prog removes out.img and saves to its
    # standard output: the file it has open holds the image, and no other
    # file is made ("out.img (deleted)").
    saved = str(tmp_path / "map.img")
    saved_map(saved, n=1000)
    image = pathlib.Path(saved).read_bytes()
    where = tmp_path / "where"
    where.mkdir()
    out = where / "out.img"
    with open(out, "w+b") as f:
        proc = subprocess.run(**python_child(SAVE_TO_OWN_OUTPUT, path, saved, str(out)),
                              stdout=f, stderr=subprocess.PIPE, timeout=60)
        assert proc.returncode == 0, proc.stderr
        f.seek(0)
        assert f.read() == image
    assert proc.stderr == str(len(image)).encode()
    assert os.listdir(where) == [], "no file made beside it"


@pytest.mark.parametrize("reader", [False, True], ids=["nobody reads", "the reader reads nothing"])
def test_a_save_waiting_for_a_pipe_to_be_read_lets_threads_run_and_ends_at_a_signal(tmp_path, reader):
    saved = str(tmp_path / "map.img")
    saved_map(saved, n=1000)  # about 320 KB, more than a pipe holds
    fifo = str(tmp_path / "pipe")
    os.mkfifo(fifo)
    # Opened without blocking, the read end does not wait for a writer.
    read_end = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK) if reader else None
    try:
        (interrupted, took, ticks), (raised, _, _) = run_script(WAITING_SAVE, fifo, saved, "signals", timeout=LOCK_BOUND)
    finally:
        if read_end is not None:
            os.close(read_end)
    assert interrupted == ["KeyboardInterrupt", []]
    assert 0.5 <= took < 5
    assert ticks > 50, "the other thread did not run while the save waited"
    assert raised == ["LookupError", ["from the handler"]]


# Saves a map as another user over argv[1] (in place, where its directory
# keeps the file from being replaced); prints how long the save took and
# what it gave. With argv[2], under a file size limit of that many bytes,
# past which a write fails (SIGXFSZ ignored) rather than killing the child.
SAVE_IN_PLACE = r"""
import json, os, resource, signal, sys, time
from halvern_trie import HalvernBlobMap
""" + BECOME + r"""
if len(sys.argv) > 2:
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (int(sys.argv[2]), resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
m = HalvernBlobMap(chunk_size=4096)
for k in range(80):
    m.insert(k, b"n" * 300)
start = time.monotonic()
try:
    got = m.save_to_file(sys.argv[1])
except OSError as e:
    got = list(e.args)
print(json.dumps([time.monotonic() - start, got]))
"""


def test_lock_waits_give_up_after_the_bound(tmp_path, open_dir):
    # A load beside a writer's lock, and (as the superuser) an in-place save
    # beside a reader's lock, at the same time: each gives up after the
    # bound with an OSError naming the file; the save has written nothing.
    loaded = str(tmp_path / "loaded.img")
    saved_map(loaded)
    locks = [os.open(loaded, os.O_WRONLY)]
    lock_whole_file(locks[0], fcntl.F_WRLCK)
    saver = None
    if os.geteuid() == 0:
        kept = open_dir
        saved = str(kept / "map.img")
        saved_map(saved)
        before = pathlib.Path(saved).read_bytes()
        os.chown(saved, NOBODY, NOBODY)
        os.chmod(kept, 0o555)
        locks.append(os.open(saved, os.O_RDONLY))
        lock_whole_file(locks[1], fcntl.F_RDLCK)
        saver = child(SAVE_IN_PLACE, saved, as_nobody=True, stdout=subprocess.PIPE)
    try:
        runs = run_script(WAITING_LOAD, loaded, "bound", timeout=3 * LOCK_BOUND)
        saving = json.loads(saver.communicate(timeout=3 * LOCK_BOUND)[0]) if saver else None
    finally:
        for fd in locks:
            os.close(fd)
    got, took, _ = runs[2]
    assert got == ["OSError", [f"Failed to load file: {loaded} is locked: gave up after waiting {LOCK_BOUND} s for its lock"]]
    assert LOCK_BOUND <= took < LOCK_BOUND + 5
    if saving is not None:
        took, got = saving
        assert got == [f"Failed to save file: {saved} is locked: gave up after waiting {LOCK_BOUND} s for its lock"]
        assert LOCK_BOUND <= took < LOCK_BOUND + 5
        assert pathlib.Path(saved).read_bytes() == before
        assert os.listdir(kept) == ["map.img"]


# Holds flock(LOCK_EX) on argv[1] as a program guarding its image would,
# loads it, saves another map there and loads that; prints what it read.
OWN_FLOCK = r"""
import fcntl, json, os, sys
from halvern_trie import HalvernBlobMap
""" + BECOME + r"""
guard = os.open(sys.argv[1], os.O_RDWR)
fcntl.flock(guard, fcntl.LOCK_EX | fcntl.LOCK_NB)
first = HalvernBlobMap.load_from_file(sys.argv[1])
m = HalvernBlobMap(chunk_size=4096)
for k in range(70):
    m.insert(k, b"own" * 100)
m.save_to_file(sys.argv[1])
again = HalvernBlobMap.load_from_file(sys.argv[1])
print(json.dumps([len(first), len(again), again.get_bytes(69).decode()]))
"""


def test_a_programs_own_flock_stops_neither_its_load_nor_its_save(open_dir):
    path = str(open_dir / "map.img")
    saved_map(path)
    if os.geteuid() == 0:
        # Acting as another user whose directory takes no new file, so that
        # the save goes in place.
        os.chown(path, NOBODY, NOBODY)
        os.chmod(open_dir, 0o555)
    assert run_script(OWN_FLOCK, path, timeout=LOCK_BOUND / 2, as_nobody=os.geteuid() == 0) == [50, 70, "own" * 100]


def leases_off():
    try:
        return pathlib.Path("/proc/sys/fs/leases-enable").read_text().strip() == "0"
    except OSError:
        return False


needs_leases = pytest.mark.skipif(leases_off(), reason="leases are turned off (fs.leases-enable is 0)")

# Takes a lease of kind argv[2] ("read" or "write") on argv[1] as its owner,
# says so, and gives the lease up 50 ms after it is asked to (SIGIO), saying
# so too, or with argv[3] "keep" never; keeps it until its input closes. The
# request is noted in a pipe by the signal's C handler as it arrives (a
# Python handler runs only at the next bytecode or EINTR, and a request met
# in between would wait for the input to close), and waited for there. The
# pipe gets the number of every signal that has a Python handler (SIGINT's
# default one included), so only SIGIO's is taken as the request.
LEASE_HOLDER = r"""
import fcntl, os, select, signal, sys, time
""" + BECOME + r"""
fd = os.open(sys.argv[1], os.O_RDONLY)
keeps = sys.argv[3:] == ["keep"]
asked, noted = os.pipe()
os.set_blocking(noted, False)
signal.set_wakeup_fd(noted)
signal.signal(signal.SIGIO, signal.SIG_IGN if keeps else lambda signum, frame: None)
fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_RDLCK if sys.argv[2] == "read" else fcntl.F_WRLCK)
print("held", flush=True)
while not keeps and asked in select.select([asked, sys.stdin], [], [])[0]:
    if signal.SIGIO in os.read(asked, 64):
        time.sleep(0.05)
        fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_UNLCK)
        print("given up", flush=True)
        break
sys.stdin.read()
"""


@as_root
@needs_leases
@pytest.mark.parametrize("lease, call", [("write", "load"), ("write", "save"), ("read", "save")])
def test_loads_and_saves_wait_for_a_lease_to_be_given_up(open_dir, lease, call):
    # A write lease stops every other open, a read lease those for writing.
    path = str(open_dir / "map.img")
    m = saved_map(path)
    os.chown(path, NOBODY, NOBODY)
    holder = child(LEASE_HOLDER, path, lease, as_nobody=True, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        assert holder.stdout.readline() == "held\n"
        if call == "load":
            assert HalvernBlobMap.load_from_file(path).scan_filtered(0, U64_MAX) == m.scan_filtered(0, U64_MAX)
        else:
            other = HalvernBlobMap(chunk_size=KIB4)
            other.insert(1, b"after the lease" * 20, 3)
            assert other.save_to_file(path) == os.path.getsize(path)
            assert HalvernBlobMap.load_from_file(path).get(1) == (b"after the lease" * 20, 3)
        assert holder.stdout.readline() == "given up\n"
    finally:
        holder.communicate("", timeout=60)


@as_root
@needs_leases
def test_a_load_waiting_for_a_lease_lets_threads_run_and_ends_at_a_signal(open_dir):
    path = str(open_dir / "map.img")
    saved_map(path)
    os.chown(path, NOBODY, NOBODY)
    holder = child(LEASE_HOLDER, path, "write", "keep", as_nobody=True, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        assert holder.stdout.readline() == "held\n"
        (interrupted, took, ticks), (raised, _, _) = run_script(WAITING_LOAD, path, "signals", timeout=LOCK_BOUND)
    finally:
        holder.communicate("", timeout=60)
    assert interrupted == ["KeyboardInterrupt", []]
    assert 0.5 <= took < 5
    assert ticks > 50, "the other thread did not run while the load waited"
    assert raised == ["LookupError", ["from the handler"]]


# Holds a write lock on argv[1] and a write lease on the same descriptor (a
# write lease is had on a descriptor open for writing, beside no other
# open), says so, gives the lease up argv[2] seconds after it is asked to
# (SIGIO), says so too, and keeps the lock until its input closes.
LEASE_AND_LOCK_HOLDER = r"""
import fcntl, os, signal, struct, sys, time
fd = os.open(sys.argv[1], os.O_RDWR)
fcntl.fcntl(fd, fcntl.F_OFD_SETLK, struct.pack("hhqqixxxx", fcntl.F_WRLCK, os.SEEK_SET, 0, 0, 0))
signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGIO])
fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_WRLCK)
print("held", flush=True)
signal.sigwait([signal.SIGIO])
time.sleep(float(sys.argv[2]))
fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_UNLCK)
print("given up", flush=True)
sys.stdin.read()
"""


@as_root
@needs_leases
def test_a_wait_for_a_lease_and_then_a_lock_gives_up_at_the_bound_in_all(open_dir):
    # A load, and an in-place save by another user (the directory takes no
    # new file), at the same time, each of a file whose holder gives its
    # lease up late and keeps its lock: each waits for the lease (the save's
    # probe of the file) and then for the lock, for the bound in all.
    late = 12
    loaded, saved = paths = [str(open_dir / name) for name in ("loaded.img", "saved.img")]
    for path in paths:
        saved_map(path)
        os.chmod(path, 0o666)
    before = pathlib.Path(saved).read_bytes()
    os.chmod(open_dir, 0o555)
    holders, calls = [], []
    try:
        for path in paths:
            holders.append(child(LEASE_AND_LOCK_HOLDER, path, str(late),
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE))
            assert holders[-1].stdout.readline() == "held\n"
        calls = [child(TIMED_LOAD, loaded, stdout=subprocess.PIPE),
                 child(SAVE_IN_PLACE, saved, as_nobody=True, stdout=subprocess.PIPE)]
        (load_took, load_got), (save_took, save_got) = [
            json.loads(c.communicate(timeout=3 * LOCK_BOUND)[0]) for c in calls]
        assert [h.stdout.readline() for h in holders] == ["given up\n"] * 2
    finally:
        for c in calls:
            c.kill()
            c.wait()
        for h in holders:
            h.communicate("", timeout=60)
    gave_up = f"is leased and locked: gave up after waiting {LOCK_BOUND} s for its lease to be given up and its lock"
    assert load_got == ["OSError", [f"Failed to load file: {loaded} {gave_up}"]]
    assert save_got == [f"Failed to save file: {saved} {gave_up}"]
    # A wait for the lock of its own bound would end past late + LOCK_BOUND.
    assert LOCK_BOUND <= load_took < LOCK_BOUND + late
    assert LOCK_BOUND <= save_took < LOCK_BOUND + late
    assert pathlib.Path(saved).read_bytes() == before
    assert sorted(os.listdir(open_dir)) == ["loaded.img", "saved.img"], "no temporary file"


# fanotify through the C library: an open in a marked directory waits until
# the listener answers it.
FAN_CLOEXEC, FAN_CLASS_CONTENT = 0x01, 0x04
FAN_MARK_ADD, FAN_OPEN_PERM, FAN_EVENT_ON_CHILD, FAN_ALLOW = 0x01, 0x10000, 0x08000000, 0x01
FAN_EVENT = struct.Struct("IBBHQii")  # event_len, vers, reserved, metadata_len, mask, fd, pid


def save_while_swapping(open_dir, path, swap, opened=".halvern-"):
    """Saves a map over `path` as another user, and renames `swap` over it
    (or removes it, with `swap` None, or calls it, where it is a function)
    while the saver waits in an open of a file in `open_dir` whose name
    starts with `opened` (held up by fanotify): how long the save took and
    what it gave. A function that opens a file in `open_dir` would wait for
    its own answer: it may make files (mknod) and change them only by other
    calls."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.fanotify_mark.argtypes = [ctypes.c_int, ctypes.c_uint, ctypes.c_uint64, ctypes.c_int, ctypes.c_char_p]
    # Read ends opened without blocking: a pipe's event never waits for a writer.
    events = libc.fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, os.O_RDONLY | os.O_NONBLOCK)
    if events < 0:
        pytest.skip("no fanotify permission events here: " + os.strerror(ctypes.get_errno()))
    saver = None
    try:
        assert libc.fanotify_mark(events, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, -100,
                                  str(open_dir).encode()) == 0
        saver = child(SAVE_IN_PLACE, path, as_nobody=True, stdout=subprocess.PIPE)
        swapped = False
        while not swapped:
            assert select.select([events], [], [], 10)[0], "the saver opened nothing"
            data = os.read(events, 4096)
            at = 0
            while at < len(data):
                length, _, _, _, _, fd, _ = FAN_EVENT.unpack_from(data, at)
                if not swapped and os.path.basename(os.readlink(f"/proc/self/fd/{fd}")).startswith(opened):
                    if swap is None:
                        os.unlink(path)
                    elif callable(swap):
                        swap()
                    else:
                        os.rename(swap, path)
                    swapped = True
                os.write(events, struct.pack("iI", fd, FAN_ALLOW))
                os.close(fd)
                at += length
        os.close(events)  # what it would still hold up goes on
        events = None
        try:
            return json.loads(saver.communicate(timeout=10)[0])
        except subprocess.TimeoutExpired:
            pytest.fail("the save waited on, as for a reader of a pipe")
    finally:
        if events is not None:
            os.close(events)
        if saver is not None:
            saver.kill()
            saver.wait()


@as_root
@pytest.mark.parametrize("reader", [False, True], ids=["no reader", "a reader holds the pipe open"])
def test_an_in_place_save_refuses_a_pipe_its_owner_swapped_in(open_dir, reader):
    # Another user saves over this user's file, which the sticky directory
    # keeps from being replaced, so the save goes in place; while the saver
    # writes its temporary file, the owner puts a pipe in the file's place.
    path = str(open_dir / "map.img")
    saved_map(path)
    os.chmod(path, 0o666)
    os.chmod(open_dir, 0o1777)
    swap = str(open_dir / "swap")
    os.mkfifo(swap)
    os.chmod(swap, 0o666)
    read_end = os.open(swap, os.O_RDONLY | os.O_NONBLOCK) if reader else None
    try:
        _, got = save_while_swapping(open_dir, path, swap)
        assert got == [f"Failed to save file: {path} is no longer a regular file"]
        assert stat.S_ISFIFO(os.lstat(path).st_mode), "the pipe was left in its place"
        assert os.listdir(open_dir) == ["map.img"], "no temporary file"
        if reader:
            try:
                assert os.read(read_end, 1) == b"", "nothing was written into the pipe"
            except BlockingIOError:
                pass
    finally:
        if read_end is not None:
            os.close(read_end)


@as_root
@pytest.mark.parametrize("put, refusal", [
    ("link", "is no longer a regular file"),
    ("file", "is no longer the file the save examined"),
    ("made anew", "is no longer the file the save examined"),
], ids=["a link to a file of the saver's", "another regular file", "the file removed and a new one made"])
def test_an_in_place_save_writes_only_into_the_file_it_examined(open_dir, put, refusal):
    # As above, the owner puts in the file's place a symbolic link to a file
    # of the saver's, in a directory only the saver may enter (the link is
    # the sticky directory's owner's, so the kernel lets the saver follow
    # it), or another file the saver may write; or removes the file and at
    # once makes a new one the saver may write under its name, which takes
    # the inode number the removal freed, where nothing holds the old file.
    path = str(open_dir / "map.img")
    saved_map(path)
    os.chmod(path, 0o666)
    os.chmod(open_dir, 0o1777)
    named = path
    own = open_dir / "own"
    own.mkdir(mode=0o700)
    os.chown(own, NOBODY, NOBODY)
    link = put == "link"
    swap = str(open_dir / "swap")
    # The file the swap leaves at the path, and where it is then.
    swapped_in = str(own / "mine") if link else path
    before = b"bytes that are not the image\n"
    old_inode, new_inode = os.stat(path).st_ino, []
    if put == "made anew":
        # Made without an open, which would wait for this listener's own
        # answer: its bytes are zeros.
        before = bytes(len(before))

        def swap():
            os.unlink(path)
            os.mknod(path, 0o666 | stat.S_IFREG)
            os.chmod(path, 0o666)
            os.truncate(path, len(before))
            new_inode.append(os.stat(path).st_ino)
    elif link:
        pathlib.Path(swapped_in).write_bytes(before)
        os.chown(swapped_in, NOBODY, NOBODY)
        os.chmod(swapped_in, 0o600)
        os.symlink(swapped_in, swap)
    else:
        pathlib.Path(swap).write_bytes(before)
        os.chmod(swap, 0o666)
    got = save_while_swapping(open_dir, path, swap)[1]
    reused = f"(the new file took the old one's inode number: {new_inode == [old_inode]})"
    assert got == [f"Failed to save file: {named} {refusal}"], reused
    assert pathlib.Path(swapped_in).read_bytes() == before, reused
    assert os.path.islink(path) == link, "what was swapped in was left in its place"
    assert sorted(os.listdir(open_dir)) == ["map.img", "own"], "no temporary file"


# Saves a map as another user into the pipe argv[1], which no one reads,
# and says "waiting" once the save waits for a reader; then prints how
# long the save took and what it gave. The thread that says so runs only
# once the save gives up the interpreter lock, which it does only while it
# waits: the main thread keeps the lock until then.
SAVE_WAITING_FOR_A_READER = r"""
import json, os, sys, threading, time
from halvern_trie import HalvernBlobMap
""" + BECOME + r"""
m = HalvernBlobMap(chunk_size=4096)
for k in range(80):
    m.insert(k, b"n" * 300)
sys.setswitchinterval(1e6)
go = threading.Event()
def tell():
    go.wait()
    print("waiting", flush=True)
threading.Thread(target=tell, daemon=True).start()
go.set()
start = time.monotonic()
try:
    got = m.save_to_file(sys.argv[1])
except OSError as e:
    got = list(e.args)
print(json.dumps([time.monotonic() - start, got]), flush=True)
"""


def drained(fd):
    """What the read end `fd` of a pipe, opened without blocking, holds."""
    got = b""
    while True:
        try:
            block = os.read(fd, 65536)
        except BlockingIOError:
            return got
        if not block:
            return got
        got += block


@as_root
@pytest.mark.parametrize("swap", ["removed", "link", "file", "new file", "new pipe"],
                         ids=["the pipe removed", "a link to a file of the saver's", "another regular file",
                              "the pipe removed and a new file made", "the pipe removed and a new one read"])
def test_a_save_waiting_for_a_pipes_reader_writes_only_into_that_pipe(open_dir, swap):
    # Another user saves into this user's pipe in a sticky directory and
    # waits for a reader; meanwhile the owner removes the pipe, or renames
    # over it a symbolic link to a private file of the saver's (as above)
    # or another file, or removes it and makes under its name a new file
    # or a new pipe that a reader holds open, either of which the saver may
    # write. The new one takes the inode number the removal freed, where
    # nothing holds the old pipe; the saver is stopped meanwhile, so that it
    # looks at the name only before the removal and after the new one is
    # ready. The save fails, naming the pipe, having created and written
    # nothing.
    os.chmod(open_dir, 0o1777)
    fifo = str(open_dir / "pipe")
    os.mkfifo(fifo)
    os.chmod(fifo, 0o666)
    named = str(fifo)
    own = open_dir / "own"
    own.mkdir(mode=0o700)
    os.chown(own, NOBODY, NOBODY)
    mine = own / "mine"
    mine.write_bytes(b"the saver's own bytes\n")
    os.chown(mine, NOBODY, NOBODY)
    os.chmod(mine, 0o600)
    other = open_dir / "swap"
    if swap == "link":
        os.symlink(mine, other)
    elif swap == "file":
        other.write_bytes(b"bytes that are not the image\n")
        os.chmod(other, 0o666)
    old_inode, new_inode = os.stat(fifo).st_ino, None
    read_end = None
    saver = child(SAVE_WAITING_FOR_A_READER, fifo, as_nobody=True, stdout=subprocess.PIPE)
    try:
        assert saver.stdout.readline() == "waiting\n"
        if swap == "removed":
            os.unlink(fifo)
        elif swap.startswith("new"):
            os.kill(saver.pid, signal.SIGSTOP)
            try:
                os.unlink(fifo)
                if swap == "new file":
                    fd = os.open(fifo, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
                    try:
                        os.fchmod(fd, 0o666)
                        os.write(fd, b"keep\n")
                    finally:
                        os.close(fd)
                else:
                    os.mkfifo(fifo)
                    os.chmod(fifo, 0o666)
                    read_end = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
                new_inode = os.stat(fifo).st_ino
            finally:
                os.kill(saver.pid, signal.SIGCONT)
        else:
            os.rename(other, fifo)
        took, got = json.loads(saver.communicate(timeout=10)[0])
        reused = f"(the new one took the pipe's inode number: {new_inode == old_inode})"
        assert got == [f"Failed to save file: {named} is no longer the file the save examined"], reused
        assert took < 2
        assert mine.read_bytes() == b"the saver's own bytes\n"
        assert sorted(os.listdir(open_dir)) == (["own"] if swap == "removed" else ["own", "pipe"]), "nothing created"
        if swap == "file":
            assert pathlib.Path(fifo).read_bytes() == b"bytes that are not the image\n"
        elif swap == "new file":
            assert pathlib.Path(fifo).read_bytes() == b"keep\n", reused
        elif swap == "new pipe":
            assert drained(read_end) == b"", reused
    finally:
        saver.kill()
        saver.wait()
        if read_end is not None:
            os.close(read_end)


@as_root
@pytest.mark.parametrize("move", ["rename", "exchange"],
                         ids=["its directory renamed", "its directory exchanged with a link to another"])
def test_a_save_waiting_for_a_pipes_reader_writes_nothing_once_its_path_leads_elsewhere(open_dir, move):
    # Another user saves into DIR/sub/pipe and waits for a reader;
    # meanwhile the owner renames sub to alt, or exchanges the two names
    # where alt is a symbolic link to a directory that holds another pipe,
    # which a reader holds open. Then a reader opens the pipe the save
    # examined, where it is now (alt/pipe). The path no longer leads to it:
    # the save fails, naming the path, soon after that reader came, and
    # neither pipe gets a byte.
    if move == "exchange" and not renames_exchange(open_dir):
        pytest.skip("this file system cannot exchange two names")
    sub, alt, elsewhere = (open_dir / name for name in ("sub", "alt", "elsewhere"))
    sub.mkdir()
    fifo = sub / "pipe"
    os.mkfifo(fifo)
    os.chmod(fifo, 0o666)
    named = str(fifo)
    readers = []
    try:
        if move == "exchange":
            elsewhere.mkdir()
            os.mkfifo(elsewhere / "pipe")
            os.chmod(elsewhere / "pipe", 0o666)
            os.symlink("elsewhere", alt)
            readers.append(os.open(elsewhere / "pipe", os.O_RDONLY | os.O_NONBLOCK))
        saver = child(SAVE_WAITING_FOR_A_READER, str(fifo), as_nobody=True, stdout=subprocess.PIPE)
        try:
            assert saver.stdout.readline() == "waiting\n"
            if move == "rename":
                os.rename(sub, alt)
            else:
                libc = ctypes.CDLL(None, use_errno=True)
                assert libc.renameat2(-100, bytes(sub), -100, bytes(alt), 2) == 0, os.strerror(ctypes.get_errno())
            readers.append(os.open(alt / "pipe", os.O_RDONLY | os.O_NONBLOCK))
            came = time.monotonic()
            _, got = json.loads(saver.communicate(timeout=10)[0])
            after = time.monotonic() - came
        finally:
            saver.kill()
            saver.wait()
        assert got == [f"Failed to save file: {named} is no longer the file the save examined"]
        assert after < 2
        # Read once the saver is gone: the end of what it wrote, or nothing.
        assert [drained(fd) for fd in readers] == [b""] * len(readers)
    finally:
        for fd in readers:
            os.close(fd)
    assert sorted(os.listdir(open_dir)) == (["alt"] if move == "rename" else ["alt", "elsewhere", "sub"])
    assert os.listdir(alt) == ["pipe"], "nothing created"


# Exchanges the names argv[1] and argv[2] (renameat2 with RENAME_EXCHANGE)
# over and over as user and group argv[3]; says when it starts, and stops
# once its input closes, after 10,000,000 exchanges or after 30 s,
# whichever comes first.
EXCHANGER = r"""
import ctypes, os, select, sys, time
uid = int(sys.argv[3])
os.setgroups([]), os.setgid(uid), os.setuid(uid)
""" + END_WITH_PARENT + r"""
libc = ctypes.CDLL(None, use_errno=True)
names = os.fsencode(sys.argv[1]), os.fsencode(sys.argv[2])
print("swapping", flush=True)
end = time.monotonic() + 30
for done in range(10_000_000):
    if done % 256 == 0 and (select.select([sys.stdin], [], [], 0)[0] or time.monotonic() > end):
        break
    if libc.renameat2(-100, names[0], -100, names[1], 2) != 0:
        sys.exit(os.strerror(ctypes.get_errno()))
"""

# The worlds a saver may act in, made in its process before it becomes the
# saver: the machine as it is; no /proc (detached in a mount namespace of its
# own); /proc mounted anew with subset=pid (no /proc/sys); and a user
# namespace of its own, where the saver is 0 and every other owner shows as
# the overflow id, as `unshare -U -r` makes it.
WORLDS = ("proc mounted", "no proc", "proc mounted with subset=pid", "a user namespace of its own")

# Ends a saver's imports: the child makes the world argv[3] names (one of
# WORLDS) and goes on as user and group argv[2] (unless 0) in it. Where that
# world cannot be made here (the kernel refuses the namespace or a mount),
# it prints why ({"cannot": why}) and ends; where it cannot go on as the
# saver there (a change of its ids or of how it may be seen, or a mapping of
# the namespace's ids, failed), it prints that ({"failed": why}) and ends.
AS_THE_SAVER = r"""
import ctypes
class Unmade(OSError):
    "The kernel refused a call that makes the world."
def enter_world(world, uid):
    libc = ctypes.CDLL(None, use_errno=True)
    def call(name, *args, failure=OSError):
        if getattr(libc, name)(*args) != 0:
            code = ctypes.get_errno()
            raise failure(code, f"{name}: {os.strerror(code)}")
    if world in ("no proc", "proc mounted with subset=pid"):
        call("unshare", 0x20000, failure=Unmade)  # CLONE_NEWNS
        call("mount", None, b"/", None, 0x4000 | 0x40000, None, failure=Unmade)  # MS_REC | MS_PRIVATE
        call("umount2", b"/proc", 2, failure=Unmade)  # MNT_DETACH
        if world != "no proc":
            call("mount", b"proc", b"/proc", b"proc", 0, b"subset=pid", failure=Unmade)
    if uid:
        call("setgroups", 0, None), call("setgid", uid), call("setuid", uid)
    if world == "a user namespace of its own":
        # PR_SET_DUMPABLE, which the setuid cleared: /proc/self is the saver's again.
        call("prctl", 4, 1, 0, 0, 0)
        call("unshare", 0x10000000, failure=Unmade)  # CLONE_NEWUSER
        for name, text in (("setgroups", "deny"), ("uid_map", f"0 {uid} 1"), ("gid_map", f"0 {uid} 1")):
            try:
                with open(f"/proc/self/{name}", "w") as f:
                    f.write(text)
            except OSError as e:
                raise OSError(e.errno, f"/proc/self/{name}: {e.strerror}") from e
try:
    enter_world(sys.argv[3], int(sys.argv[2]))
except Unmade as e:
    print(json.dumps({"cannot": str(e)}))
    sys.exit()
except OSError as e:
    print(json.dumps({"failed": str(e)}))
    sys.exit()
"""

# The saver's new user, group or namespace made the kernel forget that it
# ends with the test: it is told again.
AS_THE_SAVER += END_WITH_PARENT

# Saves a map over argv[1] as user and group argv[2] (unless 0), in the
# world argv[3], argv[4] times, for 15 s at most; prints how many saves
# succeeded and the texts of those that failed with OSError.
SAVES = r"""
import json, os, sys, time
from halvern_trie import HalvernBlobMap
""" + AS_THE_SAVER + r"""
m = HalvernBlobMap(chunk_size=4096)
for k in range(20):
    m.insert(k, b"s" * 300)
saved, failed = 0, []
end = time.monotonic() + 15
for _ in range(int(sys.argv[4])):
    if time.monotonic() > end:
        break
    try:
        m.save_to_file(sys.argv[1])
        saved += 1
    except OSError as e:
        failed.append(e.args[0])
print(json.dumps([saved, failed]))
"""

SAVER = 65533  # a user of its own, apart from NOBODY


@as_root
@pytest.mark.parametrize("prelude, args, as_nobody", [
    ("", [], False),
    (BECOME, [], True),
    (AS_THE_SAVER, ["-", str(SAVER), WORLDS[0]], False),
    (AS_THE_SAVER, ["-", str(SAVER), WORLDS[3]], False),
], ids=["as this user", "as NOBODY", "as the saver", "as the saver in a user namespace of its own"])
def test_a_child_ends_with_the_process_that_started_it(prelude, args, as_nobody):
    # A process forked from the test's starts a child that sleeps for a
    # minute once it is the user the script makes it, then is killed: the
    # child is killed with it, also where it became another user or went
    # into a user namespace of its own, which makes the kernel forget what
    # it was told at its start.
    sleeper = "import json, os, sys, time\n" + prelude + 'print("asleep", flush=True)\ntime.sleep(60)\n'
    told, tell = os.pipe()
    parent = os.getpid()
    starter = os.fork()
    if starter == 0:
        try:
            end_with(parent)
            os.close(told)
            proc = child(sleeper, *args, as_nobody=as_nobody, stdout=subprocess.PIPE)
            os.write(tell, f"{proc.pid}\n{proc.stdout.readline()}".encode())
            os.close(tell)
            time.sleep(60)
        finally:
            os._exit(1)
    os.close(tell)
    with os.fdopen(told) as f:
        said = f.read()
    os.kill(starter, signal.SIGKILL)
    os.waitpid(starter, 0)
    assert said, "the forked process started no child"
    pid, _, line = said.partition("\n")
    if line.startswith("{"):
        pytest.skip(f"the world cannot be made here: {line}")
    try:
        assert line == "asleep\n"
        deadline = time.monotonic() + 10
        while alive(int(pid)) and time.monotonic() < deadline:
            time.sleep(0.01)
        assert not alive(int(pid)), "the child outlived the process that started it"
    finally:
        if alive(int(pid)):
            os.kill(int(pid), signal.SIGKILL)


def renames_exchange(open_dir):
    a, b = str(open_dir / "a"), str(open_dir / "b")
    pathlib.Path(a).touch()
    os.mkdir(b)
    libc = ctypes.CDLL(None, use_errno=True)
    try:
        return libc.renameat2(-100, a.encode(), -100, b.encode(), 2) == 0
    finally:
        for name in (a, b):
            shutil.rmtree(name) if os.path.isdir(name) else os.unlink(name)


@as_root
@pytest.mark.parametrize("saver, mode, partner", [
    (SAVER, 0o755, "link"),
    (SAVER, 0o1777, "link"),
    (0, 0o755, "link"),
    (SAVER, 0o1777, "socket"),
    (SAVER, 0o1777, "fifo"),
], ids=["a user in the owner's directory", "a user in a sticky directory", "the superuser",
        "a socket swapped in", "a pipe swapped in"])
def test_a_save_never_hands_one_files_owner_and_mode_to_another(open_dir, saver, mode, partner):
    # User NOBODY owns a directory holding its map.img (0666) and, under a
    # second name, a symbolic link to the saver's private file (in a
    # directory only the saver may enter), a socket or a pipe; it exchanges
    # the two names over and over while the saver saves to map.img. The
    # saver's file keeps its owner, group and mode, and so does NOBODY's;
    # each save succeeds or fails with an OSError naming the file.
    if not renames_exchange(open_dir):
        pytest.skip("this file system cannot exchange two names")
    home = open_dir / "home"
    home.mkdir(mode=0o700 if saver else 0o755)
    os.chown(home, saver, saver)
    secret = home / "secret"
    secret.write_bytes(b"the saver's own bytes\n")
    os.chown(secret, saver, saver)
    os.chmod(secret, 0o600 if saver else 0o644)
    kept = open_dir / "kept"
    kept.mkdir()
    os.chown(kept, NOBODY, NOBODY)
    os.chmod(kept, mode)
    target, second = kept / "map.img", kept / "second"
    target.write_bytes(b"NOBODY's bytes\n")
    os.chown(target, NOBODY, NOBODY)
    os.chmod(target, 0o666)
    if partner == "link":
        os.symlink(secret, second)
    elif partner == "fifo":
        os.mkfifo(second)
    else:
        with socket.socket(socket.AF_UNIX) as listener:
            listener.bind(str(second))
    os.lchown(second, NOBODY, NOBODY)
    if partner != "link":
        os.chmod(second, 0o666)  # the saver may write it
    exchanger = child(EXCHANGER, str(target), str(second), str(NOBODY), stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        assert exchanger.stdout.readline() == "swapping\n"
        saved, failed = as_the_saver(SAVES, str(target), saver, WORLDS[0], "600")
        assert exchanger.poll() is None, "the exchanges ended before the saves"
    finally:
        exchanger.communicate("", timeout=60)
    assert exchanger.returncode == 0
    assert [t for t in failed if not any(t.startswith(f"Failed to save file: {target}{c}") for c in " :")] == []
    assert saved + len(failed) > 0
    st = secret.stat()
    assert (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)) == (saver, saver, 0o600 if saver else 0o644)
    # A replacement renamed in just after the names were exchanged takes the
    # link's place, with the owner and mode of the file it replaces.
    nobodys = [p.lstat() for p in (kept / "map.img", kept / "second") if stat.S_ISREG(p.lstat().st_mode)]
    assert nobodys and {(st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)) for st in nobodys} == {(NOBODY, NOBODY, 0o666)}
    assert not [n for d in (home, kept) for n in os.listdir(d) if n.startswith(".halvern-")], "no temporary file"


@pytest.mark.parametrize("target, refusal", [
    ("socket", " is a socket"),
    ("directory", " is a directory"),
    ("fifo", ": Permission denied (os error 13)"),
    ("device", ": Permission denied (os error 13)"),
])
def test_a_refusal_of_what_the_target_is_names_it(open_dir, target, refusal):
    # The pipe and the device (a copy of /dev/null) are the superuser's,
    # which another user may not write.
    path = str(open_dir / "target")
    if target == "socket":
        with socket.socket(socket.AF_UNIX) as listener:
            listener.bind(path)
    elif target == "directory":
        os.mkdir(path)
    elif os.geteuid() != 0:
        pytest.skip("needs the superuser, to act for another user")
    elif target == "fifo":
        os.mkfifo(path, 0o600)
    else:
        try:
            os.mknod(path, 0o600 | stat.S_IFCHR, os.makedev(1, 3))
        except OSError as e:
            pytest.skip(f"no device can be made here: {e}")
    got = run_script(SAVE_IN_PLACE, path, timeout=LOCK_BOUND, as_nobody=target in ("fifo", "device"))[1]
    assert got == [f"Failed to save file: {path}{refusal}"]
    assert os.listdir(open_dir) == ["target"]


@pytest.mark.parametrize("case, refusal", [pytest.param(case, refusal, id=case) for case, refusal in [
    ("no directory", "No such file or directory (os error 2)"),
    ("a directory the saver may not write", "Permission denied (os error 13)"),
    ("/dev/full", "No space left on device (os error 28)"),
    ("a file size limit, replacing a file", "File too large (os error 27)"),
    ("a file size limit, a new file", "File too large (os error 27)"),
    ("a file size limit, through a link to a file not there yet", "File too large (os error 27)"),
]])
def test_a_failure_to_write_the_target_names_it(open_dir, case, refusal):
    # The system's refusal comes after the path as it was given. Nothing is left of the save: the old
    # file as it was, no new file and no temporary file, not even where a
    # link leads. A file size limit below the image's length (SIGXFSZ
    # ignored) fails its writes.
    path = str(open_dir / "map.img")
    limit, as_nobody, before = [], False, None
    left = []  # what the directory holds afterwards
    if case == "no directory":
        path = str(open_dir / "no" / "map.img")
    elif case == "a directory the saver may not write":
        if os.geteuid() != 0:
            pytest.skip("needs the superuser, to act for another user")
        as_nobody = True
    elif case == "/dev/full":
        path = "/dev/full"
    else:
        limit = ["4096"]
        if case.endswith("replacing a file"):
            saved_map(path)
            before = pathlib.Path(path).read_bytes()
            left = ["map.img"]
        elif case.endswith("not there yet"):
            os.symlink("new.img", path)
            left = ["map.img"]
    got = run_script(SAVE_IN_PLACE, path, *limit, timeout=LOCK_BOUND, as_nobody=as_nobody)[1]
    assert os.listdir(open_dir) == left
    if before is not None:
        assert pathlib.Path(path).read_bytes() == before
    if case.endswith("not there yet"):
        assert os.readlink(path) == "new.img"
    assert got == [f"Failed to save file: {path}: {refusal}"]


@as_root
def test_a_save_through_a_link_to_a_file_not_there_yet_puts_the_file_there_whole(open_dir):
    # Another user saves through a symbolic link to a file not there yet,
    # in a directory of its own: when the saver first opens a file there
    # (held up by fanotify), nothing is yet where the link leads; the file
    # comes there whole, with mode 0666 less the file-creation mask, and no
    # temporary file is left.
    own = open_dir / "own"
    own.mkdir()
    os.chown(own, NOBODY, NOBODY)
    target = own / "new.img"
    link = open_dir / "link"
    os.symlink(target, link)
    there = []
    _, got = save_while_swapping(own, str(link), lambda: there.append(os.path.lexists(target)), opened="")
    assert there == [False], "the file was there before its image was whole"
    mask = os.umask(0)
    os.umask(mask)
    assert got == os.path.getsize(target)
    assert stat.S_IMODE(os.stat(target).st_mode) == 0o666 & ~mask
    loaded = HalvernBlobMap.load_from_file(str(target))
    assert [k for k, _, _ in loaded.scan_filtered(0, U64_MAX)] == list(range(80))
    assert os.listdir(own) == ["new.img"], "no temporary file"


# The kernel's protections of sticky directories that others may write:
# a link there is followed only by its owner or where the directory's owner
# owns it, and an open that may create a file there (O_CREAT) does not open
# another user's FIFO or regular file there that the directory's owner does
# not own, at level 1 where the directory is world-writable, at level 2
# also where it is group-writable. fs.protected_symlinks has level 1 only.


@pytest.fixture
def protections():
    """Lets this test change the kernel's protections of sticky directories,
    which are the whole machine's (see machine.changed_protections): a
    function that sets them all to a level. The values there were are put
    back after the test, however it ended; where they cannot be changed, or
    the environment does not ask for it, the test is skipped."""
    with changed_protections():
        def set_level(level):
            """Sets every protection to `level` (fs.protected_symlinks has 1 at
            most), or, given a dict, those it names to their levels and the
            others to 0."""
            levels = level if isinstance(level, dict) else {
                name: min(level, 1) if name == "protected_symlinks" else level for name in NAMES}
            write_values({name: levels.get(name, 0) for name in NAMES})

        yield set_level


# Opens argv[1] for writing as an open that may create it does (O_CREAT;
# without O_TRUNC, and without blocking, so that it changes nothing where it
# is let through) as user and group argv[2] (unless 0), in the world argv[3];
# prints the errno value of its refusal, or 0.
OPEN_THAT_MAY_CREATE = r"""
import json, os, sys
""" + AS_THE_SAVER + r"""
try:
    os.close(os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT | os.O_NONBLOCK | os.O_NOCTTY, 0o666))
    print(0)
except OSError as e:
    print(e.errno)
"""


def as_the_saver(script, path, saver, world, *args):
    """Runs a saver's script (one that ends its imports with AS_THE_SAVER)
    on `path` as user `saver` in `world`: what it printed. Skips the test
    where that world cannot be made here, and fails it where the script
    could not go on as the saver there."""
    got = run_script(script, path, str(saver), world, *args, timeout=60)
    if isinstance(got, dict):
        if "failed" in got:
            pytest.fail(f"the saver could not act as user {saver} in the world '{world}': {got['failed']}")
        pytest.skip(f"the world '{world}' cannot be made here: {got['cannot']}")
    return got


@as_root
@pytest.mark.parametrize("world", WORLDS)
@pytest.mark.parametrize("saver", [SAVER, 0], ids=["a user", "the superuser"])
@pytest.mark.parametrize("planter, planted, mode, level, refused", [
    pytest.param("other", "link", 0o1777, 1, True, id="a link to the saver's file, world-writable, level 1"),
    pytest.param("other", "dangling link", 0o1777, 1, True,
                 id="a link to a file not there yet, world-writable, level 1"),
    pytest.param("other", "file", 0o1777, 1, True, id="a file, world-writable, level 1"),
    pytest.param("other", "fifo", 0o1777, 1, True, id="a pipe, world-writable, level 1"),
    pytest.param("other", "link", 0o1777, 0, False, id="a link to the saver's file, world-writable, level 0"),
    pytest.param("other", "dangling link", 0o1777, 0, False,
                 id="a link to a file not there yet, world-writable, level 0"),
    pytest.param("other", "file", 0o1777, 0, False, id="a file, world-writable, level 0"),
    pytest.param("other", "fifo", 0o1777, 0, False, id="a pipe, world-writable, level 0"),
    pytest.param("other", "file", 0o1775, 2, True, id="a file, group-writable, level 2"),
    pytest.param("other", "fifo", 0o1775, 2, True, id="a pipe, group-writable, level 2"),
    pytest.param("other", "file", 0o1775, 1, False, id="a file, group-writable, level 1"),
    pytest.param("other", "fifo", 0o1775, 1, False, id="a pipe, group-writable, level 1"),
    pytest.param("other", "file", 0o1777, {"protected_fifos": 2}, False,
                 id="a file, world-writable, fs.protected_fifos alone at level 2"),
    pytest.param("other", "fifo", 0o1777, {"protected_regular": 2}, False,
                 id="a pipe, world-writable, fs.protected_regular alone at level 2"),
    pytest.param("other", "device", 0o1775, 2, False, id="a device, group-writable, level 2"),
    pytest.param("other", "device", 0o1777, 0, True, id="a device, world-writable, level 0"),
    pytest.param("other", "file", 0o777, 2, False, id="a file, world-writable, not sticky, level 2"),
    pytest.param("other", "fifo", 0o1755, 2, False, id="a pipe, sticky, writable by its owner alone, level 2"),
    pytest.param("owner", "link", 0o1777, 1, False, id="the owner's link to the saver's file, world-writable, level 1"),
    pytest.param("owner", "dangling link", 0o1777, 1, False,
                 id="the owner's link to a file not there yet, world-writable, level 1"),
    pytest.param("owner", "file", 0o1777, 1, False, id="the owner's file, world-writable, level 1"),
    pytest.param("owner", "fifo", 0o1777, 1, False, id="the owner's pipe, world-writable, level 1"),
    pytest.param("owner", "file", 0o1775, 2, False, id="the owner's file, group-writable, level 2"),
    pytest.param("owner", "fifo", 0o1775, 2, False, id="the owner's pipe, group-writable, level 2"),
    pytest.param("saver", "link", 0o1777, 1, False, id="the saver's link to its file, world-writable, level 1"),
    pytest.param("saver", "dangling link", 0o1777, 1, False,
                 id="the saver's link to a file not there yet, world-writable, level 1"),
    pytest.param("saver", "file", 0o1777, 1, False, id="the saver's file, world-writable, level 1"),
    pytest.param("saver", "fifo", 0o1777, 1, False, id="the saver's pipe, world-writable, level 1"),
    pytest.param("saver", "file", 0o1775, 2, False, id="the saver's file, group-writable, level 2"),
    pytest.param("saver", "fifo", 0o1775, 2, False, id="the saver's pipe, group-writable, level 2"),
])
def test_the_kernels_protections_in_sticky_directories_hold_for_a_save(
        open_dir, protections, planter, planted, mode, level, refused, saver, world):
    # In a sticky directory that others may write (mode 1777, or 1775 with
    # NOBODY's group; or, where the kernel protects nothing, one that only
    # its owner may write or that is not sticky), someone has planted the
    # name the saver saves to: a symbolic link to the saver's private file
    # in its private home, one to a file not there yet in that home, a
    # regular file, a pipe that is read, or a device that takes what is
    # written (0666; the kernel refuses another user's device in a sticky
    # folder that everyone may write at every level). The planter is NOBODY in the superuser's directory
    # ("other"), NOBODY in its own directory ("owner"), or the saver in
    # NOBODY's directory ("saver"): the kernel protects no one from the
    # directory's owner's names, nor from the saver's own. Where the kernel
    # refuses the saver an open of the path that may create it, the save is
    # refused alike, having written nothing anywhere; where it lets it
    # through, the save goes ahead. So it is in every world the saver may act
    # in (WORLDS), which the plain open meets too: there the saver may not
    # read the settings (no /proc/sys), or sees the owners of the directory
    # and of what was planted as the overflow id (in a user namespace of
    # its own), but the kernel judges by what it holds.
    protections(level)
    home = open_dir / "home"
    home.mkdir()
    os.chown(home, saver, saver)
    home.chmod(0o700)
    secret = home / "secret"
    secret.write_bytes(b"the saver's own bytes\n")
    os.chown(secret, saver, saver)
    secret.chmod(0o600)
    shared = open_dir / "shared"
    shared.mkdir()
    os.chown(shared, 0 if planter == "other" else NOBODY, NOBODY)
    shared.chmod(mode)
    path = str(shared / "map.img")
    if planted == "link":
        os.symlink(secret, path)
    elif planted == "dangling link":
        os.symlink(home / "new.img", path)
    elif planted == "file":
        pathlib.Path(path).write_bytes(b"NOBODY's bytes\n")
    elif planted == "device":
        os.mknod(path, stat.S_IFCHR | 0o666, os.makedev(1, 3))  # as /dev/null
        try:
            os.close(os.open(path, os.O_WRONLY))
        except PermissionError:
            pytest.skip("devices cannot be opened in this file system")
    else:
        os.mkfifo(path)
    planter_id = saver if planter == "saver" else NOBODY
    os.lchown(path, planter_id, planter_id)
    if not planted.endswith("link"):
        os.chmod(path, 0o666)
    as_planted, secret_was = os.lstat(path), secret.stat()
    expected = HalvernBlobMap(chunk_size=KIB4)  # the map SAVES saves
    for k in range(20):
        expected.insert(k, b"s" * 300)
    expected.save_to_file(str(open_dir / "expected.img"))
    image = (open_dir / "expected.img").read_bytes()
    read_end = os.open(path, os.O_RDONLY | os.O_NONBLOCK) if planted == "fifo" else None
    try:
        if refused:
            assert as_the_saver(OPEN_THAT_MAY_CREATE, path, saver, world) == errno.EACCES, \
                "the kernel's protections are in force"
        elif planted != "dangling link":  # whose open would make the file
            assert as_the_saver(OPEN_THAT_MAY_CREATE, path, saver, world) == 0, \
                "the kernel lets the open through"
        saved, failed = as_the_saver(SAVES, path, saver, world, "1")
        into_pipe = drained(read_end) if read_end is not None else None
    finally:
        if read_end is not None:
            os.close(read_end)
    if refused:
        assert (saved, failed) == (0, [f"Failed to save file: {path}: Permission denied (os error 13)"])
        st = os.lstat(path)
        assert ((st.st_ino, st.st_uid, st.st_gid, st.st_mode, st.st_size) ==
                (as_planted.st_ino, as_planted.st_uid, as_planted.st_gid, as_planted.st_mode, as_planted.st_size))
        if planted == "file":
            assert pathlib.Path(path).read_bytes() == b"NOBODY's bytes\n"
        assert into_pipe in (None, b""), "the reader got nothing"
        st = secret.stat()
        assert (st.st_ino, st.st_mode, st.st_size) == (secret_was.st_ino, secret_was.st_mode, secret_was.st_size)
        assert secret.read_bytes() == b"the saver's own bytes\n"
        assert os.listdir(home) == ["secret"], "nothing made in the saver's home"
    else:
        assert (saved, failed) == (1, [])
        if planted == "fifo":
            assert into_pipe == image
        elif planted != "device":
            written = {"link": secret, "dangling link": home / "new.img", "file": pathlib.Path(path)}[planted]
            assert written.read_bytes() == image
    assert os.listdir(shared) == ["map.img"], "no temporary file"
    assert not [name for name in os.listdir(home) if name.startswith(".halvern-")], "no temporary file"


# ---------------------------------------------------------------------------
# Class conventions


DOCS = {
    "reclaim_at_cap": ("($self)", "True if an insert the capacity cap refuses may compact the arena."),
    "len": ("($self)", "Number of entries stored in the map."),
    "is_empty": ("($self)", "True when no entries are in the map."),
    "contains": ("($self, key)", "Returns True if key exists in the map."),
    "contains_key": ("($self, key)", "Returns True if key exists in the map."),
    "insert": ("($self, key, data, hot_meta=0)", "Inserts a key-blob pair with optional 24-bit hot metadata."),
    "get": ("($self, key)", "Retrieves `(bytes_payload, hot_meta)` for a key, or None if absent."),
    "get_bytes": ("($self, key)", "Retrieves only the byte payload for a key, or None if absent."),
    "remove": ("($self, key)", "Removes a key from the map; returns True if key was present."),
    "clear": ("($self)", "Clears all entries and resets the slab arena."),
    "mem_used": ("($self)", "Returns total heap memory used by index and slab arena."),
    "save_to_file": ("($self, path)", "Saves the map to a relocatable binary image file."),
    "load_from_file": ("(path)", "Loads a map from a relocatable binary image file."),
    "set_reclaim_at_cap": ("($self, on)", "Turns the reclaim at the capacity cap on (the default) or off. Off, an\n"
                                          "insert the cap refuses compacts nothing."),
    "arena_stats": ("($self)", "Arena accounting as a dict: `live_bytes` (payloads plus 8-byte headers),\n"
                               "`allocated_bytes` (chunk bytes, what the cap counts), `max_capacity`,\n"
                               "`chunk_size` and `reclaim_at_cap`."),
    "insert_status": ("($self, key, data, hot_meta=0)",
                      "Inserts like `insert`, but returns a status instead of raising on a\n"
                      "refusal: `\"ok\"`, `\"meta_overflow\"`, `\"allocation_failed\"`,\n"
                      "`\"cap_refused\"` (the capacity cap refused a chunk and nothing was\n"
                      "compacted, so `compact()` may free dead bytes) or `\"arena_full\"` (this\n"
                      "insert compacted and the record still does not fit)."),
    "compact": ("($self)", "Runs in-place garbage collection and compaction, returning\n"
                           "`(live_bytes_before, live_bytes_after, total_allocated_before, total_allocated_after)`."),
    "scan_filtered": ("($self, start_key, end_key, predicate=None, callback=None)",
                      "Executes a range scan over keys in `[start_key, end_key]` with optional predicate filtering\n"
                      "on 24-bit hot metadata."),
}


def test_docstrings_and_signatures():
    assert HalvernBlobMap.__text_signature__ == "(chunk_size=None, max_capacity=None)"
    assert HalvernBlobMap.__doc__ == (
        "A high-performance map from 64-bit integer keys to arbitrary-length byte payloads\n"
        "backed by inline polymorphic 64-bit value slots and chunked slab arenas.")
    assert HalvernBlobMap.empty.__doc__ == "Property returning True if empty."
    expect_methods(HalvernBlobMap, DOCS)
    assert HalvernBlobMap.__module__ == "halvern_trie._halvern"
    with pytest.raises(TypeError):
        type("Sub", (HalvernBlobMap,), {})
    with pytest.raises(AttributeError):
        HalvernBlobMap().x = 1


def test_thread_binding():
    m = scan_map()
    for call in (lambda: m.get(1), lambda: m.insert(1, b"x"), lambda: len(m), lambda: m[1], lambda: repr(m)):
        box = run_in_thread(call)
        assert str(box["error"]) == "_halvern::blobmap::HalvernBlobMap is unsendable, but sent to another thread"
    assert m.get_bytes(1) == b"AAA"
    box = run_in_thread(scan_map)
    reports = []
    old = sys.unraisablehook
    sys.unraisablehook = reports.append
    try:
        box.clear()
        gc.collect()
    finally:
        sys.unraisablehook = old
    assert [str(r.exc_value) for r in reports] == [
        "_halvern::blobmap::HalvernBlobMap is unsendable, but is being dropped on another thread"]


# ---------------------------------------------------------------------------
# Random workload against a dict of (payload, hot_meta)


def payload(rng):
    kind = rng.randrange(6)
    if kind == 0:
        return rng.randbytes(rng.randrange(8))
    if kind == 1:
        return "".join(rng.choice("0123456789") for _ in range(rng.randrange(8, 16))).encode()
    if kind == 2:
        return "".join(rng.choice("abcXYZ09-_") for _ in range(rng.choice((8, 9, 10)))).encode()
    if kind == 3:
        return rng.randbytes(7) + b"\0"
    return rng.randbytes(rng.randrange(8, 400))


def stored_meta(data, meta):
    return meta if len(data) >= 8 else 0


@pytest.mark.parametrize("seed", [1, 2])
def test_random_workload_against_dict(seed, tmp_path):
    rng = random.Random(seed)
    m = HalvernBlobMap(chunk_size=KIB4, max_capacity=8 * KIB4)
    model = {}
    statuses = set()
    path = str(tmp_path / "w.img")
    for step in range(4000):
        key = rng.randrange(300) if rng.random() < 0.8 else rng.randrange(2**64)
        op = rng.random()
        if op < 0.55:
            data = payload(rng)
            meta = rng.choice((0, 0, 1, 0xFFFFFF, 0x1000000, 2**32 - 1))
            status = m.insert_status(key, data, meta)
            statuses.add(status)
            if status == "ok":
                model[key] = (data, stored_meta(data, meta))
            else:
                assert status in ("meta_overflow", "cap_refused", "arena_full")
        elif op < 0.75:
            assert m.remove(key) == (model.pop(key, None) is not None)
        elif op < 0.95:
            assert m.get(key) == model.get(key)
        elif op < 0.98:
            try:
                m.compact()
            except RuntimeError as e:
                assert str(e).startswith("Compaction error: ")
        else:
            m.save_to_file(path)
            loaded = HalvernBlobMap.load_from_file(path)
            assert loaded.scan_filtered(0, U64_MAX) == m.scan_filtered(0, U64_MAX)
            assert loaded.arena_stats()["live_bytes"] == m.arena_stats()["live_bytes"]
        assert len(m) == len(model)
    assert m.scan_filtered(0, U64_MAX) == [(k, d, h) for k, (d, h) in sorted(model.items())]
    assert {"ok", "meta_overflow", "cap_refused"} <= statuses
