"""Side-by-side benchmark of HalvernStrMap and HalvernOrderedBytesMap against
dict, sortedcontainers.SortedDict and, for memory only, marisa_trie.Trie.

    python bench/bench_python_strmap.py [--n 1000000] [--repeat 3] [--shape url,random] [--prefix-keys 2000]

Key shapes: URL-like str keys with long shared prefixes, and random bytes
keys of 8 to 24 bytes (no 0x00). HalvernStrMap and dict take the keys as
they are (str or bytes); HalvernOrderedBytesMap and SortedDict the same
objects. Every timing is the best of --repeat runs, printed per operation
with the ratio of the Halvern figure to each peer's (below 1.0: Halvern is
faster, or smaller for memory).

Memory per key: Halvern's mem_used() against the bytes the peer holds
through the interpreter's allocators (tracemalloc), the key and value
objects it keeps included (each peer is built from fresh objects).
marisa_trie allocates with malloc and keeps no key objects: its figure is
the growth of the resident set while it is built, the C heap trimmed
before and after. A peer whose package is missing is skipped.

Operations: insert (one assignment per key, in random order), get (hits),
ordered neighbour (first entry after an absent key: next_after, or
SortedDict's bisect_right and peekitem), a full listing of the items, and
one mem_used / mem_held call with all keys in and with the first 1,000.

Last, listings of --prefix-keys keys sharing a 32 KB prefix (one table for
keys that come back as bytes, one for str), against building the same key
objects from their bytes: the listings pass the shared levels once.
"""

import argparse
import random
import sys

from bench_python import Table, best_of, ns_per, rss_bytes, traced_bytes

from halvern_trie import HalvernOrderedBytesMap, HalvernStrMap

try:
    from sortedcontainers import SortedDict
except ImportError:  # pragma: no cover - optional peer
    SortedDict = None
try:
    import marisa_trie
except ImportError:  # pragma: no cover - optional peer
    marisa_trie = None

SECTIONS = ["news", "sport", "products", "docs", "blog", "users"]


def url_key(rng):
    return (f"https://www.example-site-{rng.randrange(20)}.com/{rng.choice(SECTIONS)}"
            f"/category-{rng.randrange(50)}/item-{rng.randrange(10**8)}.html")


def random_key(rng):
    return bytes(rng.randrange(1, 256) for _ in range(rng.randrange(8, 25)))


def make_keys(shape, n, rng):
    gen = url_key if shape == "url" else random_key
    keys, seen = [], set()
    while len(keys) < n:
        k = gen(rng)
        if k not in seen:
            seen.add(k)
            keys.append(k)
    misses = []
    while len(misses) < n // 5:
        k = gen(rng)
        if k not in seen:
            misses.append(k)
    return keys, misses


def copy_keys(keys):
    """Fresh key objects, so a peer's memory counts keys of its own."""
    if isinstance(keys[0], str):
        return [(k + ".")[:-1] for k in keys]
    return [bytes(bytearray(k)) for k in keys]


def fill(m, keys):
    for i, k in enumerate(keys):
        m[k] = i
    return m


def bench_shape(shape, n, args):
    rng = random.Random(42)
    keys, misses = make_keys(shape, n, rng)
    hits = keys[:]
    rng.shuffle(hits)
    kinds = {"HalvernStrMap": HalvernStrMap, "HalvernOrderedBytesMap": HalvernOrderedBytesMap}
    peers = {"dict": dict}
    if SortedDict is not None:
        peers["SortedDict"] = SortedDict

    for hname, hcls in kinds.items():
        names = list(peers) + (["marisa"] if marisa_trie is not None else [])
        t = Table(f"{hname}, {shape} keys, n={n}", names)
        h = fill(hcls(), keys)
        mem = {}
        for pname, pcls in peers.items():
            _, b = traced_bytes(lambda: fill(pcls(), copy_keys(keys)))
            mem[pname] = b / n
        if marisa_trie is not None:
            _, b = rss_bytes(lambda: marisa_trie.Trie([k if isinstance(k, str) else k.decode("latin-1")
                                                       for k in keys]))
            mem["marisa"] = b / n
        t.add("memory per key", "B", h.mem_used() / n, mem)

        def insert_time(cls):
            return ns_per(best_of(args.repeat, lambda m: fill(m, keys), cls), n)

        built = {pname: fill(pcls(), keys) for pname, pcls in peers.items()}
        t.add("insert", "ns/key", insert_time(hcls), {p: insert_time(c) for p, c in peers.items()})

        def get_time(m):
            def run():
                for k in hits:
                    m[k]
            return ns_per(best_of(args.repeat, run), n)

        t.add("get (hit)", "ns/op", get_time(h), {p: get_time(m) for p, m in built.items()})

        probes = misses[: max(1, n // 5)]

        def h_next():
            for k in probes:
                h.next_after(k)

        def sd_next(sd):
            def run():
                for k in probes:
                    i = sd.bisect_right(k)
                    if i < len(sd):
                        sd.peekitem(i)
            return run

        nexts = {}
        if "SortedDict" in built:
            nexts["SortedDict"] = ns_per(best_of(args.repeat, sd_next(built["SortedDict"])), len(probes))
        t.add("next after an absent key", "ns/op", ns_per(best_of(args.repeat, h_next), len(probes)), nexts)

        def listing(m):
            return ns_per(best_of(args.repeat, lambda: list(m.items())), n)

        t.add("full listing of items", "ns/key", listing(h), {p: listing(m) for p, m in built.items()})
        small = fill(hcls(), keys[:1000])

        def accounting_time(method):
            def run():
                for _ in range(100):
                    method()
            return ns_per(best_of(args.repeat, run), 100)

        for what in ("mem_used", "mem_held"):
            for name, m in ((f"{what}, {n} keys", h), (f"{what}, 1,000 keys", small)):
                t.add(name, "ns/op", accounting_time(getattr(m, what)), {})
        t.show()
        del h, built, small


def bench_shared_prefix(count, args):
    """Listings of keys sharing a 32 KB prefix against building the same
    key objects: as bytes (0xFF bytes are no UTF-8) and as str."""
    for fill_byte, kind in ((b"\xff", "bytes"), (b"x", "str")):
        raw = [fill_byte * 32768 + b"%06d" % i for i in range(count)]
        sources = [bytearray(k) for k in raw]
        build = ((lambda: [bytes(b) for b in sources]) if kind == "bytes"
                 else (lambda: [b.decode() for b in sources]))
        built = ns_per(best_of(args.repeat, build), count)
        t = Table(f"{count} keys sharing a 32 KB prefix, keys come back as {kind}", ["same objects built"])
        h = HalvernStrMap()
        o = HalvernOrderedBytesMap()
        for i, k in enumerate(raw):
            h[k] = i
            o[k] = i
        for name, fn in (("HalvernStrMap.keys()", h.keys), ("HalvernStrMap iteration", lambda: list(h)),
                         ("HalvernStrMap.range()", h.range),
                         ("HalvernOrderedBytesMap.keys()", lambda: list(o.keys()))):
            t.add(name, "ns/key", ns_per(best_of(args.repeat, fn), count), {"same objects built": built})
        t.show()


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--n", type=int, default=1_000_000)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--shape", default="url,random")
    ap.add_argument("--prefix-keys", type=int, default=2000)
    args = ap.parse_args(argv)
    print(f"python {sys.version.split()[0]}; ratio = Halvern / peer (below 1: Halvern better)")
    for shape in args.shape.split(","):
        if shape:
            bench_shape(shape, args.n, args)
    bench_shared_prefix(args.prefix_keys, args)


if __name__ == "__main__":
    main()
