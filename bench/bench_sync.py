"""Point reads of SyncHalvernMap from several Python threads, side by side
with a dict behind a threading.Lock and a bare dict, in one run.

    python bench/bench_sync.py [--n 1000000] [--lookups 400000] [--batch 4096]
                               [--threads 1,2,4,8] [--repeat 3]

Every thread looks up its own share of --lookups random present keys, so the
work is the same at every thread count; a figure is the best of --repeat
runs, in million lookups per second summed over the threads.

    get       one call per key: SyncHalvernMap.get releases the interpreter
              lock around each read; the dicts are read under the lock (and
              with `with lock:` for the locked one).
    get_many  batches of --batch keys: SyncHalvernMap.get_many takes a packed
              buffer and releases the lock once per batch; the dicts build
              the same list with a comprehension (the locked one holds its
              lock for the batch).

Printed after the table: each figure's ratio to its own one-thread figure
(scaling) and SyncHalvernMap's ratio to the locked dict at each count.
"""

import argparse
import array
import random
import threading
import time

from halvern_trie import SyncHalvernMap

U64_MAX = 2**64 - 1


def timed_threads(count, target, shares):
    """Runs target(share) on `count` threads started together; wall time."""
    barrier = threading.Barrier(count + 1)
    done = []

    def body(share):
        barrier.wait()
        target(share)
        done.append(time.perf_counter())

    threads = [threading.Thread(target=body, args=(shares[i],)) for i in range(count)]
    for t in threads:
        t.start()
    barrier.wait()
    start = time.perf_counter()
    for t in threads:
        t.join()
    return max(done) - start


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--n", type=int, default=1_000_000, help="keys in each container")
    ap.add_argument("--lookups", type=int, default=400_000, help="lookups per run, split over the threads")
    ap.add_argument("--batch", type=int, default=4096, help="keys per get_many call")
    ap.add_argument("--threads", default="1,2,4,8")
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    counts = [int(c) for c in args.threads.split(",")]

    rng = random.Random(7)
    keys = list({rng.getrandbits(64) for _ in range(args.n)})
    m = SyncHalvernMap()
    m.insert_many(array.array("Q", keys).tobytes(), array.array("Q", range(len(keys))).tobytes())
    d = dict(zip(keys, range(len(keys))))
    lock = threading.Lock()
    probes = [rng.choice(keys) for _ in range(args.lookups)]

    def sync_get(share):
        get = m.get
        for k in share:
            get(k)

    def locked_get(share):
        get = d.get
        for k in share:
            with lock:
                get(k)

    def dict_get(share):
        get = d.get
        for k in share:
            get(k)

    def sync_get_many(share):
        get_many = m.get_many
        for batch in share:
            get_many(batch)

    def locked_get_many(share):
        get = d.get
        for batch in share:
            with lock:
                [get(k) for k in batch]

    def dict_get_many(share):
        get = d.get
        for batch in share:
            [get(k) for k in batch]

    def split(count):
        per = len(probes) // count
        return [probes[i * per : (i + 1) * per] for i in range(count)]

    def batches(count, packed):
        out = []
        for share in split(count):
            chunks = [share[j : j + args.batch] for j in range(0, len(share), args.batch)]
            out.append([array.array("Q", c).tobytes() for c in chunks] if packed else chunks)
        return out

    rows = [
        ("get", "SyncHalvernMap", sync_get, lambda c: split(c)),
        ("get", "dict + Lock", locked_get, lambda c: split(c)),
        ("get", "dict", dict_get, lambda c: split(c)),
        ("get_many", "SyncHalvernMap", sync_get_many, lambda c: batches(c, True)),
        ("get_many", "dict + Lock", locked_get_many, lambda c: batches(c, False)),
        ("get_many", "dict", dict_get_many, lambda c: batches(c, False)),
    ]
    per_count = (len(probes) // max(counts)) * max(counts)  # equal work for every count
    probes[:] = probes[:per_count]
    figures = {}
    for op, peer, fn, shares_of in rows:
        for c in counts:
            shares = shares_of(c)
            best = min(timed_threads(c, fn, shares) for _ in range(args.repeat))
            figures[op, peer, c] = len(probes) / best / 1e6

    print(f"{len(keys)} keys, {len(probes)} lookups per run, batch {args.batch}, best of {args.repeat}")
    print("million lookups per second, summed over the threads")
    head = "".join(f"{c:>10} thr" for c in counts)
    print(f"{'op':<10}{'container':<16}{head}")
    for op, peer, _, _ in rows:
        print(f"{op:<10}{peer:<16}" + "".join(f"{figures[op, peer, c]:>14.2f}" for c in counts))
    print("\nscaling (figure / its own 1-thread figure)")
    for op, peer, _, _ in rows:
        base = figures[op, peer, counts[0]]
        print(f"{op:<10}{peer:<16}" + "".join(f"{figures[op, peer, c] / base:>14.2f}" for c in counts))
    print("\nSyncHalvernMap / dict + Lock")
    for op in ("get", "get_many"):
        print(f"{op:<26}" + "".join(
            f"{figures[op, 'SyncHalvernMap', c] / figures[op, 'dict + Lock', c]:>14.2f}" for c in counts))


if __name__ == "__main__":
    main()
