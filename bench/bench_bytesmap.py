"""Side-by-side benchmark of HalvernBytesMap against dict[bytes, int].

    python bench/bench_bytesmap.py [--n 1000000] [--repeat 3] [--keys random,url]

Key sets: `random` (random bytes, 8 to 64 long) and `url` (URL-like text of
40 to 100 bytes sharing long prefixes). Every timing is the best of
--repeat runs, in nanoseconds per key, with the ratio of the Halvern figure
to dict's (below 1.0: Halvern is faster, or smaller).

Every timed pass gets key objects made afresh (slices of one buffer), since
a bytes object caches its hash once hashed: dict would otherwise skip
hashing on every pass after the first, while HalvernBytesMap hashes the
bytes with its own keyed hash every time.

The rows "keys read anew" probe with copies made through a bytearray
(`bytes(bytearray(k))`), as a program that reads its keys from input has
them: new objects, equal to but not the ones inserted, their hash not yet
computed; hits sample the inserted keys at random, misses are keys with
one byte changed.

Memory per key: HalvernBytesMap's mem_used() (its trie blocks, bucket
headers, entries and key bytes as counted) and the growth of the resident
set while it is built; dict's bytes allocated through the interpreter's
allocators (tracemalloc) while it is built from fresh key objects and fresh
ints, so the key and value objects it keeps are included.
"""

import argparse
import random
import sys

from bench_python import Table, best_of, ns_per, rss_bytes, traced_bytes
from halvern_trie import HalvernBytesMap


class KeySet:
    """Keys as one buffer and their offsets; `fresh()` slices new objects."""

    def __init__(self, keys):
        self.blob = b"".join(keys)
        self.bounds = []
        at = 0
        for k in keys:
            self.bounds.append((at, at + len(k)))
            at += len(k)

    def fresh(self, bounds=None):
        blob = self.blob
        return [blob[a:b] for a, b in (bounds or self.bounds)]


def random_keys(rng, n):
    seen = set()
    while len(seen) < n:
        seen.add(rng.randbytes(rng.randint(8, 64)))
    out = list(seen)
    rng.shuffle(out)
    return out


def url_keys(rng, n):
    hosts = [f"https://{rng.choice(['www.', 'api.', 'cdn.', ''])}site{i}.example.{rng.choice(['com', 'org', 'net'])}"
             for i in range(2000)]
    words = ["products", "users", "items", "search", "static", "img", "v1", "v2", "docs", "blog", "2024", "tags"]
    seen = set()
    while len(seen) < n:
        path = "/".join(rng.choice(words) for _ in range(rng.randint(1, 4)))
        url = f"{rng.choice(hosts)}/{path}/{rng.getrandbits(32):x}"
        if rng.random() < 0.5:
            url += f"?id={rng.getrandbits(24)}&page={rng.randint(1, 99)}"
        seen.add(url.encode())
    out = list(seen)
    rng.shuffle(out)
    return out


def miss_keys(rng, keyset, count, present):
    out = []
    while len(out) < count:
        k = bytearray(keyset.blob[slice(*rng.choice(keyset.bounds))])
        k[rng.randrange(len(k))] ^= 0x5A
        if bytes(k) not in present:
            out.append(bytes(k))
    return out


def read_anew(keys):
    return [bytes(bytearray(k)) for k in keys]


def fill(m, keys):
    for i, k in enumerate(keys):
        m[k] = i


def probe(m, keys):
    get = m.get
    for k in keys:
        get(k)


def bench(name, keys, args, rng):
    n = len(keys)
    ks = KeySet(keys)
    table = Table(f"{name} keys, n = {n}, mean length {len(ks.blob) / n:.1f} bytes", ["dict"])

    # Memory.
    halvern, rss = rss_bytes(lambda: build(HalvernBytesMap(), ks.fresh()))
    d, traced = traced_bytes(lambda: build({}, ks.fresh()))
    table.add("memory per key (mem_used / traced)", "bytes", halvern.mem_used() / n, {"dict": traced / n})
    table.add("memory per key (resident set)", "bytes", rss / n, {"dict": traced / n})

    # Insert into an empty container.
    t_h = best_of(args.repeat, lambda arg: fill(HalvernBytesMap(), arg), ks.fresh)
    t_d = best_of(args.repeat, lambda arg: fill({}, arg), ks.fresh)
    table.add("insert", "ns/key", ns_per(t_h, n), {"dict": ns_per(t_d, n)})

    # Lookups with fresh key objects.
    count = min(n, args.probes)
    hit_bounds = [rng.choice(ks.bounds) for _ in range(count)]
    t_h = best_of(args.repeat, lambda arg: probe(halvern, arg), lambda: ks.fresh(hit_bounds))
    t_d = best_of(args.repeat, lambda arg: probe(d, arg), lambda: ks.fresh(hit_bounds))
    table.add("get, hit", "ns/key", ns_per(t_h, count), {"dict": ns_per(t_d, count)})
    misses = KeySet(miss_keys(rng, ks, count, d))
    t_h = best_of(args.repeat, lambda arg: probe(halvern, arg), misses.fresh)
    t_d = best_of(args.repeat, lambda arg: probe(d, arg), misses.fresh)
    table.add("get, miss", "ns/key", ns_per(t_h, count), {"dict": ns_per(t_d, count)})

    # Lookups with keys read anew.
    hit_keys = rng.choices(keys, k=count)
    miss_list = misses.fresh()
    t_h = best_of(args.repeat, lambda arg: probe(halvern, arg), lambda: read_anew(hit_keys))
    t_d = best_of(args.repeat, lambda arg: probe(d, arg), lambda: read_anew(hit_keys))
    table.add("get, hit, keys read anew", "ns/key", ns_per(t_h, count), {"dict": ns_per(t_d, count)})
    t_h = best_of(args.repeat, lambda arg: probe(halvern, arg), lambda: read_anew(miss_list))
    t_d = best_of(args.repeat, lambda arg: probe(d, arg), lambda: read_anew(miss_list))
    table.add("get, miss, keys read anew", "ns/key", ns_per(t_h, count), {"dict": ns_per(t_d, count)})

    # Iteration.
    t_h = best_of(args.repeat, lambda: sum(1 for _ in halvern))
    t_d = best_of(args.repeat, lambda: sum(1 for _ in d))
    table.add("iterate keys", "ns/key", ns_per(t_h, n), {"dict": ns_per(t_d, n)})
    t_h = best_of(args.repeat, lambda: sum(1 for _ in halvern.items()))
    t_d = best_of(args.repeat, lambda: sum(1 for _ in d.items()))
    table.add("iterate items", "ns/key", ns_per(t_h, n), {"dict": ns_per(t_d, n)})
    table.show()


def build(m, keys):
    fill(m, keys)
    return m


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--n", type=int, default=1_000_000)
    p.add_argument("--repeat", type=int, default=3)
    p.add_argument("--probes", type=int, default=1_000_000)
    p.add_argument("--keys", default="random,url")
    p.add_argument("--seed", type=int, default=12)
    args = p.parse_args(argv)
    rng = random.Random(args.seed)
    makers = {"random": random_keys, "url": url_keys}
    for name in args.keys.split(","):
        bench(name, makers[name](rng, args.n), args, rng)


if __name__ == "__main__":
    sys.exit(main())
