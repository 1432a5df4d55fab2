"""Side-by-side benchmark of HalvernBlobMap against dict[int, bytes], pickle
of that dict and numpy.save of packed arrays.

    python bench/bench_blobmap.py [--n 1000000] [--repeat 3] [--sizes small,large]

Payload sizes: "small" is uniform in 0..64 bytes, "large" uniform in
100..1000 bytes; keys are distinct random 64-bit integers. Every timing is
the best of --repeat runs; each line prints the Halvern figure, the peer's
and their ratio (below 1.0 means Halvern is faster, or smaller).

Memory: Halvern's mem_used() (trie nodes plus arena chunks) against what
the dict allocates through the interpreter's allocators (tracemalloc) while
it is built from freshly made int and bytes objects, which it then keeps:
the table, the keys and the payload objects.

Files: save_to_file / load_from_file against pickle.dump / pickle.load of
the dict (highest protocol; also pickle.dump followed by fsync, since
save_to_file syncs its file before renaming it into place) and against
numpy.save / numpy.load of three packed arrays (keys as uint64, payload end
offsets as uint64, all payload bytes concatenated as uint8) in one .npy
stream each, written to one file. For 500,000 payloads of 100..1000 bytes
(--n 500000 --sizes large), the "load vs pickle" ratio is meant to stay at
0.5 or below: load_from_file reads each chunk from the file straight into
its block.

Pipes: load_from_file of a FIFO that another process (cat) feeds with the
saved image, against load_from_file of the file itself; then the same pipe
load while another Python thread runs a busy loop, against the pipe load
alone. A load reads what the pipe holds without giving up the interpreter
lock, so the busy thread costs it little; it lets the lock go only while
it waits for the writer. Likewise save_to_file into a FIFO that cat reads,
against save_to_file of the file (which syncs it), and beside a busy
thread, against the pipe save alone: a save writes what the pipe takes
keeping the lock, and lets it go only while the pipe is full.
"""

import argparse
import fcntl
import gc
import os
import pickle
import select
import struct
import subprocess
import tempfile
import termios
import threading
import time
import tracemalloc

import numpy as np

from halvern_trie import HalvernBlobMap

U64_MAX = 2**64 - 1
SIZES = {"small": (0, 64), "large": (100, 1000)}


def best_of(repeat, fn):
    best = float("inf")
    result = None
    for _ in range(repeat):
        gc.collect()
        t = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - t)
    return best, result


class Workload:
    def __init__(self, n, size, seed=1):
        rng = np.random.default_rng(seed)
        keys = np.unique(rng.integers(0, U64_MAX, size=int(n * 1.01), dtype=np.uint64, endpoint=True))
        rng.shuffle(keys)
        self.keys_np = keys[:n]
        lo, hi = SIZES[size]
        self.lens = rng.integers(lo, hi, size=n, endpoint=True)
        self.ends = np.cumsum(self.lens, dtype=np.uint64)
        self.pool = rng.integers(0, 256, size=int(self.ends[-1]) if n else 0, dtype=np.uint8).tobytes()
        self.keys = self.keys_np.tolist()
        self.payloads = self.make_payloads()

    def make_payloads(self):
        pool = self.pool
        start = 0
        out = []
        for end in self.ends.tolist():
            out.append(pool[start:end])
            start = end
        return out


def dict_memory(w):
    """Bytes the dict holds, built from fresh ints and payload objects."""
    gc.collect()
    tracemalloc.start()
    base = tracemalloc.get_traced_memory()[0]
    d = {}
    pool = w.pool
    start = 0
    for k, end in zip(w.keys_np, w.ends.tolist()):
        d[int(k)] = pool[start:end]
        start = end
    used = tracemalloc.get_traced_memory()[0] - base
    tracemalloc.stop()
    del d
    return used


def run(n, size, repeat, tmp):
    w = Workload(n, size)
    rows = []

    def row(name, ours, theirs, unit):
        rows.append((name, ours, theirs, unit))

    # Build
    def build_blob():
        m = HalvernBlobMap()
        ins = m.insert
        for k, p in zip(w.keys, w.payloads):
            ins(k, p)
        return m

    def build_dict():
        d = {}
        for k, p in zip(w.keys, w.payloads):
            d[k] = p
        return d

    t_blob, m = best_of(repeat, build_blob)
    t_dict, d = best_of(repeat, build_dict)
    row("insert", t_blob, t_dict, "s")

    row("memory", m.mem_used(), dict_memory(w), "B")

    get = m.get_bytes
    t_blob, _ = best_of(repeat, lambda: [get(k) for k in w.keys])
    t_dict, _ = best_of(repeat, lambda: [d[k] for k in w.keys])
    row("get (payload bytes)", t_blob, t_dict, "s")

    t_blob, _ = best_of(repeat, lambda: m.scan_filtered(0, U64_MAX))
    t_dict, _ = best_of(repeat, lambda: [(k, v) for k, v in d.items()])
    row("iterate all entries", t_blob, t_dict, "s")

    # Files
    blob_path = os.path.join(tmp, "map.img")
    pickle_path = os.path.join(tmp, "map.pickle")
    numpy_path = os.path.join(tmp, "map.npy")

    def pickle_save():
        with open(pickle_path, "wb") as f:
            pickle.dump(d, f, protocol=pickle.HIGHEST_PROTOCOL)

    def pickle_save_synced():
        # save_to_file syncs its file before it renames it into place.
        with open(pickle_path, "wb") as f:
            pickle.dump(d, f, protocol=pickle.HIGHEST_PROTOCOL)
            f.flush()
            os.fsync(f.fileno())

    def pickle_load():
        with open(pickle_path, "rb") as f:
            return pickle.load(f)

    def numpy_save():
        with open(numpy_path, "wb") as f:
            np.save(f, w.keys_np)
            np.save(f, w.ends)
            np.save(f, np.frombuffer(w.pool, dtype=np.uint8))

    def numpy_load():
        with open(numpy_path, "rb") as f:
            return np.load(f), np.load(f), np.load(f)

    t_save, _ = best_of(repeat, lambda: m.save_to_file(blob_path))
    t_load, loaded = best_of(repeat, lambda: HalvernBlobMap.load_from_file(blob_path))
    assert len(loaded) == n
    del loaded
    p_save, _ = best_of(repeat, pickle_save)
    p_synced, _ = best_of(repeat, pickle_save_synced)
    p_load, back = best_of(repeat, pickle_load)
    del back
    n_save, _ = best_of(repeat, numpy_save)
    n_load, _ = best_of(repeat, numpy_load)
    row("save vs pickle", t_save, p_save, "s")
    row("save vs pickle + fsync", t_save, p_synced, "s")
    row("load vs pickle", t_load, p_load, "s")
    row("save vs numpy.save", t_save, n_save, "s")
    row("load vs numpy.load", t_load, n_load, "s")
    pipe_rows(m, blob_path, t_save, t_load, repeat, tmp, row)
    size_blob = os.path.getsize(blob_path)
    row("file size vs pickle", size_blob, os.path.getsize(pickle_path), "B")
    row("file size vs numpy", size_blob, os.path.getsize(numpy_path), "B")
    for p in (blob_path, pickle_path, numpy_path):
        os.remove(p)
    return rows


def pipe_load(image_path, fifo):
    """Seconds load_from_file takes to read the image at `image_path` from
    the FIFO `fifo` as cat writes it there, timed from when the first bytes
    are in the pipe."""
    # Held open for reading, so that cat's open does not wait for the load's.
    held = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    try:
        with open(os.devnull, "wb") as sink:
            writer = subprocess.Popen(["sh", "-c", 'exec cat "$1" > "$2"', "sh", image_path, fifo], stderr=sink)
        select.select([held], [], [])
        gc.collect()
        t = time.perf_counter()
        loaded = HalvernBlobMap.load_from_file(fifo)
        took = time.perf_counter() - t
    finally:
        os.close(held)
    writer.wait()
    del loaded
    return took


def pipe_save(m, fifo):
    """Seconds save_to_file takes to write the map `m` into the FIFO `fifo`
    as cat reads it from there, timed from when cat is reading."""
    # Held open for reading and writing, so that neither cat's open nor the
    # save's waits for the other; a byte cat takes through it shows cat
    # reading.
    held = os.open(fifo, os.O_RDWR | os.O_NONBLOCK)
    try:
        with open(os.devnull, "wb") as sink:
            reader = subprocess.Popen(["cat", fifo], stdout=sink)
        os.write(held, b"\0")
        while struct.unpack("i", fcntl.ioctl(held, termios.FIONREAD, b"\0" * 4))[0]:
            time.sleep(0.0001)
        gc.collect()
        t = time.perf_counter()
        m.save_to_file(fifo)
        took = time.perf_counter() - t
    finally:
        os.close(held)
    reader.wait()
    return took


def busy_thread():
    """Starts a thread that runs a Python loop until the returned call."""
    stop = []

    def spin():
        while not stop:
            pass

    t = threading.Thread(target=spin)
    t.start()

    def end():
        stop.append(True)
        t.join()

    return end


def pipe_rows(m, blob_path, t_save, t_load, repeat, tmp, row):
    fifo = os.path.join(tmp, "map.fifo")
    os.mkfifo(fifo)

    def loads_and_saves():
        return (min(pipe_load(blob_path, fifo) for _ in range(repeat)),
                min(pipe_save(m, fifo) for _ in range(repeat)))

    alone = loads_and_saves()
    end = busy_thread()
    try:
        beside = loads_and_saves()
    finally:
        end()
    os.remove(fifo)
    row("pipe load vs file load", alone[0], t_load, "s")
    row("pipe load, busy thread", beside[0], alone[0], "s")
    row("pipe save vs file save", alone[1], t_save, "s")
    row("pipe save, busy thread", beside[1], alone[1], "s")


def fmt(v, unit):
    if unit == "s":
        return f"{v * 1000:10.1f} ms"
    return f"{v / 2**20:10.1f} MiB"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--n", type=int, default=1_000_000)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--sizes", default="small,large")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_TMP")) as tmp:
        for size in args.sizes.split(","):
            lo, hi = SIZES[size]
            print(f"\n{args.n} payloads of {lo}..{hi} bytes (best of {args.repeat})")
            print(f"{'':24}{'HalvernBlobMap':>16}{'peer':>16}{'ratio':>9}")
            for name, ours, theirs, unit in run(args.n, size, args.repeat, tmp):
                print(f"{name:24}{fmt(ours, unit)}{fmt(theirs, unit)}{ours / theirs:9.2f}")


if __name__ == "__main__":
    main()
