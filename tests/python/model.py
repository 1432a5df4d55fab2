"""A plain sorted model of an ordered integer set or map, key generators,
batch shapes and small helpers of the Python tests."""

import bisect
import random
import threading

U64_MAX = 2**64 - 1


def notes(exc_info):
    """The notes added to a raised exception."""
    return getattr(exc_info.value, "__notes__", [])


class Hook:
    """An integer whose conversion runs an action first."""

    def __init__(self, value, action=None):
        self.value = value
        self.action = action

    def __index__(self):
        if self.action is not None:
            action, self.action = self.action, None
            action()
        return self.value


def run_in_thread(fn):
    """Calls fn on a new thread; returns {"result": ...} or {"error": ...}."""
    box = {}

    def body():
        try:
            box["result"] = fn()
        except BaseException as exc:  # noqa: BLE001 - carried back to the test
            # Without its traceback the error holds no frame of this thread,
            # so no cycle keeps the test's objects for a collection that
            # could run on another thread.
            box["error"] = exc.with_traceback(None)

    t = threading.Thread(target=body)
    t.start()
    t.join()
    return box


class SortedModel:
    """Sorted keys (and a dict of values) answering the ordered queries."""

    def __init__(self, items=()):
        self.values = dict(items)
        self.keys = sorted(self.values)

    def insert(self, key, value=None):
        if key not in self.values:
            bisect.insort(self.keys, key)
        self.values[key] = value

    def remove(self, key):
        if key in self.values:
            del self.values[key]
            del self.keys[bisect.bisect_left(self.keys, key)]
            return True
        return False

    def next_at_or_after(self, k):
        i = bisect.bisect_left(self.keys, k)
        return self.keys[i] if i < len(self.keys) else None

    def next_after(self, k):
        i = bisect.bisect_right(self.keys, k)
        return self.keys[i] if i < len(self.keys) else None

    def prev_at_or_before(self, k):
        i = bisect.bisect_right(self.keys, k)
        return self.keys[i - 1] if i else None

    def prev_before(self, k):
        i = bisect.bisect_left(self.keys, k)
        return self.keys[i - 1] if i else None

    def count_below(self, k):
        return bisect.bisect_left(self.keys, k)

    def count_range(self, a, b):
        if b < a:
            return 0
        return bisect.bisect_right(self.keys, b) - bisect.bisect_left(self.keys, a)

    def range(self, start=None, end=None, inclusive=True):
        i = bisect.bisect_left(self.keys, start or 0)
        if end is None:
            return self.keys[i:]
        j = bisect.bisect_right(self.keys, end) if inclusive else bisect.bisect_left(self.keys, end)
        return self.keys[i:j] if j > i else []


def sparse_keys(rng, n):
    return [rng.getrandbits(64) for _ in range(n)]


def dense_keys(rng, n):
    base = rng.getrandbits(40)
    return list(range(base, base + n))


def clustered_keys(rng, n):
    keys = []
    while len(keys) < n:
        base = rng.getrandbits(64) & ~0xFFFF
        keys.extend(base + rng.randrange(1 << 16) for _ in range(rng.randrange(1, 300)))
    return [k & U64_MAX for k in keys[:n]]


def top_keys(_rng, n):
    return [U64_MAX - i for i in range(n)]


DISTRIBUTIONS = [sparse_keys, dense_keys, clustered_keys, top_keys]


def probes(rng, keys, n):
    """Keys present, their neighbours and random keys, with the extremes."""
    out = [0, 1, U64_MAX, U64_MAX - 1]
    for _ in range(n):
        if keys and rng.random() < 0.6:
            k = rng.choice(keys) + rng.choice((-1, 0, 0, 1))
        else:
            k = rng.getrandbits(64)
        out.append(min(max(k, 0), U64_MAX))
    return out


def sizes_of_interest():
    """Population sizes around the root-leaf thresholds and larger trees."""
    return [1, 2, 3, 4, 5, 8, 9, 12, 13, 16, 17, 24, 25, 30, 31, 32, 33, 64, 300, 3000]


def rng_for(*parts):
    return random.Random("-".join(map(str, parts)))


def lane_batches(deep, shallow):
    """Batches of every length up to 20 that mix keys whose lookups descend
    several levels with one whose lookup ends at the first step, placed at
    every position: lanes end out of order, the last active lane included."""
    for length in range(1, 21):
        body = [deep[(length * 7 + i) % len(deep)] for i in range(length - 1)]
        for pos in range(length):
            yield body[:pos] + [shallow] + body[pos:]


def deep_and_shallow_keys():
    # A dense cluster below a long shared prefix (many levels deep) and a few
    # lone keys; 0x55... shares no top byte with any of them.
    deep = [0x0102030405060000 + i * 3 for i in range(60)] + [0xF000000000000000 + (i << 20) for i in range(9)]
    return deep, 0x5500000000000000


def hover(n):
    """Insert probability that keeps a population crossing 30, 31 and 32
    back and forth (the root-leaf / tree switch)."""
    return 0.9 if n < 29 else 0.1 if n > 33 else 0.5


def random_phases(rng, dense_base, dense_span):
    """Phases of a random workload: (steps, insert probability for the
    current size, key source or None for removals only)."""
    return [
        (700, hover, lambda: rng.getrandbits(64)),  # sparse trees of 32 keys and back
        (700, hover, lambda: rng.randrange(64)),    # keys below 64 take over: one dense leaf
        (3000, lambda n: 0.8, lambda: rng.getrandbits(64)),  # sparse growth
        (3000, lambda n: 0.75, lambda: (rng.getrandbits(48) << 16) + rng.randrange(300)),
        (2000, lambda n: 0.85, lambda: dense_base + rng.randrange(dense_span)),  # dense runs, bitmap leaves
        (4000, lambda n: 0.3, None),                         # shrink back through every form
    ]


def expect_methods(cls, expected):
    """The public methods of `cls` are exactly `expected`: name -> (text
    signature, docstring body)."""
    public = {n for n in dir(cls) if not n.startswith("_")} - {"empty"}
    assert public == set(expected)
    for name, (sig, doc) in expected.items():
        method = getattr(cls, name)
        assert method.__text_signature__ == sig, name
        assert method.__doc__ == doc, name
