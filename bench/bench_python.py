"""Side-by-side benchmark of HalvernSet and HalvernMap against Python's own and
third-party containers.

    python bench/bench_python.py [--n 1000000] [--repeat 3] [--dist sparse,dense,clustered]

HalvernSet is compared with set, sortedcontainers.SortedSet,
pyroaring.BitMap64 and BTrees.QQBTree.QQTreeSet; HalvernMap with dict,
sortedcontainers.SortedDict and BTrees.QQBTree.QQBTree. A peer whose package
is not installed is skipped. Every timing is the best of --repeat runs and is
printed per operation, with the ratio of the Halvern figure to each peer's
(below 1.0 means Halvern is faster, or smaller for memory).

Memory per key: Halvern's mem_used() against the bytes the peer has allocated
through the interpreter's allocators (tracemalloc), the int objects it keeps
included (each peer is built from freshly made ints). pyroaring and BTrees
allocate with malloc and keep no int objects: their figure is the growth of
the resident set while they are built from input made beforehand (for
pyroaring the numpy array itself), after the C heap has been trimmed. The
payload figures of pyroaring's own statistics leave out its containers'
headers and the index over them, so they are not used.
"""

import argparse
import array
import ctypes
import gc
import os
import sys
import time
import tracemalloc

import numpy as np

from halvern_trie import HalvernMap, HalvernSet

try:
    from sortedcontainers import SortedDict, SortedSet
except ImportError:  # pragma: no cover - optional peer
    SortedDict = SortedSet = None
try:
    from pyroaring import BitMap64
except ImportError:  # pragma: no cover - optional peer
    BitMap64 = None
try:
    from BTrees.QQBTree import QQBTree, QQTreeSet
except ImportError:  # pragma: no cover - optional peer
    QQBTree = QQTreeSet = None

U64_MAX = 2**64 - 1


# ---------------------------------------------------------------------------
# Key sets


def make_keys(dist, n, rng):
    if dist == "sparse":
        keys = np.unique(rng.integers(0, U64_MAX, size=int(n * 1.01), dtype=np.uint64, endpoint=True))
    elif dist == "dense":
        keys = np.arange(10_000_000, 10_000_000 + n, dtype=np.uint64)
    elif dist == "clustered":
        # Runs of up to 1000 keys inside 64 Ki windows scattered over the key space.
        bases = rng.integers(0, 2**48, size=n // 500 + 1, dtype=np.uint64) << np.uint64(16)
        offsets = rng.integers(0, 1 << 16, size=int(n * 1.2), dtype=np.uint64)
        keys = np.unique(bases[rng.integers(0, len(bases), size=len(offsets))] + offsets)
    else:
        raise ValueError(dist)
    rng.shuffle(keys)
    return keys[:n]


def make_probes(keys, rng, count, hit):
    if hit:
        return keys[rng.integers(0, len(keys), size=count)].tolist()
    present = set(keys.tolist())
    out = []
    while len(out) < count:
        k = int(rng.integers(0, U64_MAX, dtype=np.uint64, endpoint=True))
        if k not in present:
            out.append(k)
    return out


# ---------------------------------------------------------------------------
# Measuring


def best_of(repeat, fn, setup=None):
    best = float("inf")
    for _ in range(repeat):
        arg = setup() if setup else None
        gc.collect()
        t0 = time.perf_counter()
        fn(arg) if setup else fn()
        best = min(best, time.perf_counter() - t0)
    return best


def traced_bytes(build):
    """The object `build` returns and the bytes it still holds through the
    interpreter's allocators (the int objects it keeps included)."""
    gc.collect()
    tracemalloc.start()
    before = tracemalloc.get_traced_memory()[0]
    obj = build()
    after = tracemalloc.get_traced_memory()[0]
    tracemalloc.stop()
    return obj, after - before


def _rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def _trim():
    gc.collect()
    try:
        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except OSError:
        pass


def rss_bytes(build):
    """The object and the growth of the resident set it leaves, for peers
    that allocate with malloc directly (pyroaring, BTrees): the C heap is
    trimmed before and after, so what the build only used for a while does
    not count."""
    _trim()
    before = _rss()
    obj = build()
    _trim()
    return obj, _rss() - before


# Peers that allocate with malloc and keep no int objects.
MALLOC_PEERS = ("BitMap64", "QQTreeSet", "QQBTree")


def peer_memory(name, build, make_input):
    """(object, bytes) of a peer: `build(make_input())`. A peer that keeps
    int objects gets fresh ones, counted with it; a malloc peer gets its
    input made before its resident set is measured."""
    if name in MALLOC_PEERS:
        data = make_input()
        return rss_bytes(lambda: build(data))
    return traced_bytes(lambda: build(make_input()))


class Table:
    def __init__(self, title, peers):
        self.title = title
        self.peers = peers
        self.rows = []

    def add(self, what, unit, halvern, peers):
        self.rows.append((what, unit, halvern, peers))

    def show(self):
        names = [p for p in self.peers]
        print(f"\n== {self.title}")
        head = f"{'operation':34} {'unit':>8} {'Halvern':>10}"
        for p in names:
            head += f" {p:>12} {'ratio':>6}"
        print(head)
        for what, unit, h, peers in self.rows:
            line = f"{what:34} {unit:>8} {fmt(h):>10}"
            for p in names:
                v = peers.get(p)
                if v is None:
                    line += f" {'-':>12} {'-':>6}"
                else:
                    ratio = h / v if v else float("inf")
                    line += f" {fmt(v):>12} {ratio:6.2f}"
            print(line)


def fmt(v):
    if v is None:
        return "-"
    if v >= 100:
        return f"{v:.0f}"
    if v >= 10:
        return f"{v:.1f}"
    return f"{v:.3g}"


def ns_per(seconds, count):
    return seconds / count * 1e9


# Calls timed per row of per-call figures.
CALLS = 200_000


def call_loop(fn, arg, count):
    """A loop making `count` calls fn(arg)."""
    def run():
        for _ in range(count):
            fn(arg)
    return run


# ---------------------------------------------------------------------------
# Sets


def set_peers():
    peers = {"set": (set, lambda s, k: s.add(k))}
    if SortedSet is not None:
        peers["SortedSet"] = (SortedSet, lambda s, k: s.add(k))
    if BitMap64 is not None:
        peers["BitMap64"] = (BitMap64, lambda s, k: s.add(k))
    if QQTreeSet is not None:
        peers["QQTreeSet"] = (QQTreeSet, lambda s, k: s.add(k))
    return peers


def bench_sets(dist, keys, args, rng):
    n = len(keys)
    key_list = keys.tolist()
    hits = make_probes(keys, rng, args.probes, True)
    misses = make_probes(keys, rng, args.probes, False)
    peers = set_peers()
    table = Table(f"HalvernSet vs peers, {dist} keys, n={n}", list(peers))
    r = args.repeat

    # Built containers, with memory.
    hs = HalvernSet(key_list)
    built = {}
    mem = {}
    for name, (cls, _) in peers.items():
        make_input = (lambda: keys) if name == "BitMap64" else keys.tolist
        obj, size = peer_memory(name, cls, make_input)
        built[name], mem[name] = obj, size / n
    table.add("memory per key", "bytes", hs.mem_used() / n, mem)

    def loop_insert(make, add):
        def run(_):
            s = make()
            for k in key_list:
                add(s, k)
        return run

    t = best_of(1, loop_insert(HalvernSet, lambda s, k: s.add(k)), lambda: None)
    ins = {name: ns_per(best_of(1, loop_insert(cls, add), lambda: None), n)
           for name, (cls, add) in peers.items()}
    table.add("insert one by one (add)", "ns/key", ns_per(t, n), ins)

    for label, probes in (("membership hit (k in s)", hits), ("membership miss", misses)):
        t = best_of(r, lambda: [k in hs for k in probes])
        table.add(label, "ns/op", ns_per(t, len(probes)),
                  {name: ns_per(best_of(r, lambda o=o: [k in o for k in probes]), len(probes))
                   for name, o in built.items()})

    # Bulk insertion from a numpy uint64 array.
    t = best_of(r, lambda: HalvernSet().insert_many(memoryview(keys)))
    bulk = {}
    for name, (cls, _) in peers.items():
        if name == "BitMap64":
            bulk[name] = ns_per(best_of(r, lambda: BitMap64(keys)), n)
        else:
            bulk[name] = ns_per(best_of(r, lambda cls=cls: cls(keys.tolist())), n)
    table.add("insert_many(numpy) / best bulk", "ns/key", ns_per(t, n), bulk)

    for label, probes in (("contains_batch hit vs loop", hits), ("contains_batch miss vs loop", misses)):
        t = best_of(r, lambda: hs.contains_batch(probes))
        table.add(label, "ns/op", ns_per(t, len(probes)),
                  {name: ns_per(best_of(r, lambda o=o: [k in o for k in probes]), len(probes))
                   for name, o in built.items()})

    # The numpy array itself as the argument, against set's own bulk path
    # and a loop over a set with the same probes as ints.
    t = best_of(r, lambda: HalvernSet().insert_many(keys))
    table.add("insert_many(array) vs set.update", "ns/key", ns_per(t, n),
              {"set": ns_per(best_of(r, lambda: set().update(keys.tolist())), n)})
    t = best_of(r, lambda: HalvernSet(keys))
    table.add("HalvernSet(array) vs set(tolist)", "ns/key", ns_per(t, n),
              {"set": ns_per(best_of(r, lambda: set(keys.tolist())), n)})
    for label, probes in (("contains_batch(array) hit vs loop", hits),
                          ("contains_batch(array) miss vs loop", misses)):
        arr = np.array(probes, dtype=np.uint64)
        t = best_of(r, lambda: hs.contains_batch(arr))
        table.add(label, "ns/op", ns_per(t, len(probes)),
                  {"set": ns_per(best_of(r, lambda o=built["set"]: [k in o for k in probes]), len(probes))})

    # One call's cost beside its keys: 8 keys already present, given as a
    # numpy array, an array.array and a list, against set.update.
    few = keys[:8]
    for label, x in (("ndarray", few), ("array.array", array.array("Q", few.tolist())),
                     ("list", few.tolist())):
        table.add(f"insert_many(8 present) {label}", "ns/call",
                  ns_per(best_of(r, call_loop(hs.insert_many, x, CALLS)), CALLS),
                  {"set": ns_per(best_of(r, call_loop(built["set"].update, x, CALLS)), CALLS)})

    t = best_of(r, lambda: list(hs))
    table.add("iteration (list(s))", "ns/key", ns_per(t, n),
              {name: ns_per(best_of(r, lambda o=o: list(o)), n) for name, o in built.items()})

    ordered = {}
    probes = hits[: args.probes // 2] + misses[: args.probes // 2]
    t_next = best_of(r, lambda: [hs.next(k) for k in probes])
    t_prev = best_of(r, lambda: [hs.prev(k) for k in probes])
    t_rank = best_of(r, lambda: [hs.count_below(k) for k in probes])
    if "SortedSet" in built:
        ss = built["SortedSet"]

        def ss_next():
            for k in probes:
                next(ss.irange(minimum=k, inclusive=(False, True)), None)

        def ss_prev():
            for k in probes:
                i = ss.bisect_left(k)
                ss[i - 1] if i else None

        ordered["SortedSet"] = (best_of(r, ss_next), best_of(r, ss_prev),
                                best_of(r, lambda: [ss.bisect_left(k) for k in probes]))
    if "QQTreeSet" in built:
        qs = built["QQTreeSet"]

        def qq_next():
            for k in probes:
                try:
                    qs.minKey(k + 1) if k < U64_MAX else None
                except ValueError:
                    pass

        def qq_prev():
            for k in probes:
                try:
                    qs.maxKey(k - 1) if k else None
                except ValueError:
                    pass

        ordered["QQTreeSet"] = (best_of(r, qq_next), best_of(r, qq_prev), None)
    for i, label in enumerate(("next (> key)", "prev (< key)", "count_below")):
        ht = (t_next, t_prev, t_rank)[i]
        table.add(label, "ns/op", ns_per(ht, len(probes)),
                  {name: ns_per(v[i], len(probes)) for name, v in ordered.items() if v[i] is not None})
    table.show()


# ---------------------------------------------------------------------------
# Maps


def map_input(keys, values):
    return list(zip(keys.tolist(), values.tolist()))


def build_map(cls, pairs):
    """A peer map from a list of pairs through its best bulk path."""
    if cls is dict or cls is SortedDict:
        return cls(pairs)
    tree = cls()
    tree.update(pairs)
    return tree


def bench_maps(dist, keys, args, rng):
    n = len(keys)
    values = rng.integers(0, U64_MAX, size=n, dtype=np.uint64, endpoint=True)
    key_list, value_list = keys.tolist(), values.tolist()
    pairs = list(zip(key_list, value_list))
    hits = make_probes(keys, rng, args.probes, True)
    misses = make_probes(keys, rng, args.probes, False)
    peers = {"dict": dict}
    if SortedDict is not None:
        peers["SortedDict"] = SortedDict
    if QQBTree is not None:
        peers["QQBTree"] = QQBTree
    table = Table(f"HalvernMap vs peers, {dist} keys, n={n}", list(peers))
    r = args.repeat

    hm = HalvernMap(pairs)
    built, mem = {}, {}
    for name, cls in peers.items():
        obj, size = peer_memory(name, lambda pairs, cls=cls: build_map(cls, pairs),
                                lambda: map_input(keys, values))
        built[name], mem[name] = obj, size / n
    table.add("memory per entry", "bytes", hm.mem_used() / n, mem)

    def loop_insert(make):
        def run(_):
            m = make()
            for k, v in pairs:
                m[k] = v
        return run

    table.add("insert one by one (m[k] = v)", "ns/key", ns_per(best_of(1, loop_insert(HalvernMap), lambda: None), n),
              {name: ns_per(best_of(1, loop_insert(cls), lambda: None), n) for name, cls in peers.items()})

    t = best_of(r, lambda: [hm[k] for k in hits])
    table.add("get hit (m[k])", "ns/op", ns_per(t, len(hits)),
              {name: ns_per(best_of(r, lambda o=o: [o[k] for k in hits]), len(hits)) for name, o in built.items()})
    t = best_of(r, lambda: [hm.get(k) for k in misses])
    table.add("get miss (m.get(k))", "ns/op", ns_per(t, len(misses)),
              {name: ns_per(best_of(r, lambda o=o: [o.get(k) for k in misses]), len(misses))
               for name, o in built.items()})

    t = best_of(r, lambda: HalvernMap().insert_many(memoryview(keys), memoryview(values)))
    table.add("insert_many(numpy) / best bulk", "ns/key", ns_per(t, n),
              {name: ns_per(best_of(r, lambda cls=cls: build_map(cls, map_input(keys, values))), n)
               for name, cls in peers.items()})

    for label, probes in (("get_batch hit vs loop", hits), ("get_batch miss vs loop", misses)):
        t = best_of(r, lambda: hm.get_batch(probes))
        table.add(label, "ns/op", ns_per(t, len(probes)),
                  {name: ns_per(best_of(r, lambda o=o: [o.get(k) for k in probes]), len(probes))
                   for name, o in built.items()})

    # The numpy arrays themselves as the arguments, against dict's bulk
    # path and a loop over a dict with the same probes as ints.
    t = best_of(r, lambda: HalvernMap().insert_many(keys, values))
    table.add("insert_many(arrays) vs dict(zip)", "ns/key", ns_per(t, n),
              {"dict": ns_per(best_of(r, lambda: dict(zip(keys.tolist(), values.tolist()))), n)})
    for label, probes in (("get_batch(array) hit vs loop", hits), ("get_batch(array) miss vs loop", misses)):
        arr = np.array(probes, dtype=np.uint64)
        t = best_of(r, lambda: hm.get_batch(arr))
        table.add(label, "ns/op", ns_per(t, len(probes)),
                  {"dict": ns_per(best_of(r, lambda o=built["dict"]: [o.get(k) for k in probes]), len(probes))})

    t = best_of(r, lambda: list(hm))
    table.add("iteration (list(m))", "ns/key", ns_per(t, n),
              {name: ns_per(best_of(r, lambda o=o: list(o)), n) for name, o in built.items()})
    t = best_of(r, lambda: hm.items())
    table.add("items()", "ns/key", ns_per(t, n),
              {name: ns_per(best_of(r, lambda o=o: list(o.items())), n) for name, o in built.items()})

    probes = hits[: args.probes // 2] + misses[: args.probes // 2]
    ordered = {}
    ht = (best_of(r, lambda: [hm.next(k) for k in probes]),
          best_of(r, lambda: [hm.prev(k) for k in probes]),
          best_of(r, lambda: [hm.count_below(k) for k in probes]))
    if "SortedDict" in built:
        sd = built["SortedDict"]

        def sd_next():
            for k in probes:
                i = sd.bisect_right(k)
                sd.peekitem(i) if i < len(sd) else None

        def sd_prev():
            for k in probes:
                i = sd.bisect_left(k)
                sd.peekitem(i - 1) if i else None

        ordered["SortedDict"] = (best_of(r, sd_next), best_of(r, sd_prev),
                                 best_of(r, lambda: [sd.bisect_left(k) for k in probes]))
    for i, label in enumerate(("next (> key)", "prev (< key)", "count_below")):
        table.add(label, "ns/op", ns_per(ht[i], len(probes)),
                  {name: ns_per(v[i], len(probes)) for name, v in ordered.items()})
    table.show()


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--n", type=int, default=1_000_000)
    ap.add_argument("--probes", type=int, default=200_000)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--dist", default="sparse,dense,clustered")
    ap.add_argument("--only", choices=("set", "map"), default=None)
    args = ap.parse_args(argv)
    missing = [name for name, obj in (("sortedcontainers", SortedSet), ("pyroaring", BitMap64),
                                      ("BTrees", QQTreeSet)) if obj is None]
    if missing:
        print("skipping peers not installed:", ", ".join(missing))
    print(f"python {sys.version.split()[0]}, numpy {np.__version__}")
    for dist in args.dist.split(","):
        rng = np.random.default_rng({"sparse": 1, "dense": 2, "clustered": 3}[dist])
        keys = make_keys(dist, args.n, rng)
        if args.only in (None, "set"):
            bench_sets(dist, keys, args, rng)
        if args.only in (None, "map"):
            bench_maps(dist, keys, args, rng)


if __name__ == "__main__":
    main()
