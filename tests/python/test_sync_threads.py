"""SyncHalvernMap and SyncHalvernSet under 8 to 16 Python threads: disjoint
and contended writes, mixed churn checked against the threads' own states,
snapshots, interpreter-lock release, cross-thread lifetimes and memory.
Every loop is bounded by a count of operations, not by time."""

import array
import gc
import random
import sys
import threading
import time

import pytest

from halvern_trie import SyncHalvernMap, SyncHalvernSet

from model import SortedModel, U64_MAX


def run_threads(n, target):
    """Runs target(i, barrier) on n threads started together; re-raises the
    first failure of any of them."""
    barrier = threading.Barrier(n)
    errors = []

    def body(i):
        try:
            target(i, barrier)
        except BaseException as e:  # noqa: BLE001 - handed to the main thread
            errors.append(e)
            barrier.abort()

    threads = [threading.Thread(target=body, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]


def spread(i):
    """Keys of thread-owned slices spread over the whole key space."""
    return (i * 0x9E3779B97F4A7C15) & U64_MAX


@pytest.mark.parametrize("threads", [8, 16])
def test_disjoint_inserts_all_present(threads):
    m, s = SyncHalvernMap(), SyncHalvernSet()
    per = 1500

    def work(t, barrier):
        keys = [spread(t * per + j) for j in range(per)]
        barrier.wait()
        for j, k in enumerate(keys):
            assert m.insert(k, t * per + j) is None
            assert s.add(k) is True

    run_threads(threads, work)
    total = threads * per
    assert len(m) == len(s) == total
    expected = sorted(spread(i) for i in range(total))
    assert list(m.keys()) == list(s) == expected
    assert m.get_many([spread(i) for i in range(total)]) == list(range(total))
    assert m.count_range(0, U64_MAX) == s.count_range(0, U64_MAX) == total


def test_one_absent_key_is_won_exactly_once():
    threads, rounds = 12, 60
    m, s = SyncHalvernMap(), SyncHalvernSet()
    for k in range(40):  # a tree, so the optimistic writers take part
        m[k << 40] = 0
        s.add(k << 40)
    map_wins = [[] for _ in range(rounds)]
    set_wins = [[] for _ in range(rounds)]

    def work(t, barrier):
        for r in range(rounds):
            key = (r * 7919 + 1) << 20
            barrier.wait()
            if m.insert(key, t) is None:
                map_wins[r].append(t)
            if s.insert(key):
                set_wins[r].append(t)

    run_threads(threads, work)
    assert all(len(w) == 1 for w in map_wins) and all(len(w) == 1 for w in set_wins)
    assert len(m) == len(s) == 40 + rounds


def test_mixed_churn_matches_the_threads_final_states():
    threads, steps = 10, 3000
    m, s = SyncHalvernMap(), SyncHalvernSet()
    finals = [None] * threads

    def value_of(t, key, seq):
        # The key's upper 40 bits, the writer and a sequence number.
        return (key >> 8) << 24 | t << 16 | seq

    def work(t, barrier):
        rng = random.Random(t)
        # Thread t writes only keys whose low byte is t; it reads all of them.
        own = {}
        base = [(rng.getrandbits(40) << 8) | t for _ in range(400)]
        barrier.wait()
        for seq in range(steps):
            key = rng.choice(base)
            op = rng.random()
            if op < 0.45:
                v = value_of(t, key, seq & 0xFFFF)
                assert m.insert(key, v) == own.get(key)
                assert s.add(key) == (key not in own)
                own[key] = v
            elif op < 0.75:
                assert m.remove(key) == own.pop(key, None)
                s.discard(key)
            else:
                other = (rng.getrandbits(40) << 8) | rng.randrange(threads)
                for probe in (key, other):
                    got = m.get(probe)
                    if got is not None:  # written for this key by the owner of its low byte
                        assert got >> 24 == probe >> 8 and (got >> 16) & 0xFF == probe & 0xFF
                    if probe & 0xFF == t:
                        assert got == own.get(probe)
                        assert (probe in s) == (probe in own)
                if seq % 500 == 0:
                    snap = list(m.keys())
                    assert snap == sorted(set(snap))
                    m.count_below(key)
                    s.by_count(len(own))
        finals[t] = own

    run_threads(threads, work)
    model = SortedModel()
    for own in finals:
        for k, v in own.items():
            model.insert(k, v)
    keys = model.keys
    assert len(m) == len(s) == len(keys)
    assert list(m.keys()) == list(s) == keys
    assert list(m.items()) == [(k, model.values[k]) for k in keys]
    rng = random.Random(1)
    for _ in range(200):
        a, b = sorted(rng.getrandbits(48) for _ in range(2))
        assert m.count_range(a, b) == s.count_range(a, b) == model.count_range(a, b)
        assert m.count_below(a) == s.count_below(a) == model.count_below(a)
    for i in range(0, len(keys), max(1, len(keys) // 50)):
        assert m.by_count(i) == (keys[i], model.values[keys[i]]) and s.by_count(i) == keys[i]


def test_snapshots_during_writes_are_sorted_unique_and_fixed():
    threads = 8
    m, s = SyncHalvernMap(), SyncHalvernSet()
    for k in range(0, 20000, 7):
        m[k] = k
        s.add(k)

    def work(t, barrier):
        rng = random.Random(t)
        barrier.wait()
        if t < 4:
            for _ in range(3000):
                k = rng.randrange(20000)
                if rng.random() < 0.5:
                    m[k] = k
                    s.add(k)
                else:
                    m.pop(k, 0)
                    s.discard(k)
            return
        for _ in range(25):
            its = [m.keys(), m.items(), m.range(5000, 15000), iter(s), s.range(5000, 15000)]
            sizes = [len(it) for it in its]
            got = [list(it) for it in its]
            assert [len(g) for g in got] == sizes
            keys, items, mrange, skeys, srange = got
            for seq in (keys, skeys, srange, [e[0] for e in items], [e[0] for e in mrange]):
                assert all(a < b for a, b in zip(seq, seq[1:]))
            assert all(k == v for k, v in items)
            assert all(5000 <= k <= 15000 for k in srange + [e[0] for e in mrange])

    run_threads(threads, work)


@pytest.mark.parametrize(
    "writes",
    [
        # Inserts deep in the tree: optimistic, now and then falling back to
        # the exclusive section.
        "inserts",
        # A subtree made and removed under the root: the insert goes
        # optimistic, the removal always through the exclusive section (the
        # root loses a child); the map's keys stay below 2**40.
        "subtrees",
    ],
)
def test_writers_get_their_turn_beside_back_to_back_snapshots(writes):
    """One thread takes snapshots of a 200,000-key map back to back, with
    only the interpreter lock's hand-over between them; four writers write
    meanwhile. Every writer completes its writes and none waits out more
    than a few snapshots: a writer blocked on a snapshot is owed its turn
    before the next one, on either road. (Without the turn a woken writer
    finds the next snapshot under way each time: one write waits out a
    hundred snapshots and more.) The engine lets a write wait out at most
    six snapshot sections (three on the optimistic road, three on the
    exclusive one); the rest of the bound is room for what the engine does
    not decide: the interpreter lock, which the writer takes again after
    its write and which every snapshot gives up, and a writer pre-empted
    while snapshots go on."""
    writers, per_writer, max_snapshots = 4, 500, 30
    m = SyncHalvernMap()
    if writes == "inserts":
        keys = array.array("Q", (spread(i) & ~7 for i in range(200_000)))
    else:
        keys = array.array("Q", (spread(i) & (2**40 - 8) for i in range(200_000)))
    m.insert_many(keys, keys)
    snapshots = [0]
    worst = [0]
    stop = threading.Event()

    def snapshot():
        while not stop.is_set():
            m.keys()
            snapshots[0] += 1

    def timed(write):
        before = snapshots[0]
        result = write()
        worst[0] = max(worst[0], snapshots[0] - before)
        return result

    def write(t):
        for i in range(per_writer):
            if stop.is_set() or worst[0] > max_snapshots:
                return
            if writes == "inserts":
                assert timed(lambda: m.insert((i << 40) + t + 1, t)) is None
            else:
                key = ((t + 1) << 56) + (i << 16)
                assert timed(lambda: m.insert(key, i)) is None
                assert timed(lambda: m.pop(key)) == i

    snapshotter = threading.Thread(target=snapshot)
    snapshotter.start()
    while snapshots[0] < 2:
        time.sleep(0.001)
    threads = [threading.Thread(target=write, args=(t,)) for t in range(writers)]
    for th in threads:
        th.start()
    deadline = time.monotonic() + 120
    while any(th.is_alive() for th in threads) and time.monotonic() < deadline:
        time.sleep(0.01)
    stop.set()
    for th in threads:
        th.join()
    snapshotter.join()
    assert worst[0] <= max_snapshots, f"one write waited out {worst[0]} snapshots"
    added = writers * per_writer if writes == "inserts" else 0
    assert len(m) == len(set(keys)) + added


# ---------------------------------------------------------------------------
# The interpreter lock


class Counter:
    """A thread that counts in Python while it holds the interpreter lock."""

    def __init__(self):
        self.n = 0
        self.stop = False
        self.thread = threading.Thread(target=self.run)

    def run(self):
        while not self.stop:
            self.n += 1

    def __enter__(self):
        self.thread.start()
        while self.n == 0:
            pass  # the switch interval hands the lock over
        return self

    def __exit__(self, *exc):
        self.stop = True
        self.thread.join()


@pytest.fixture
def slow_switching():
    old = sys.getswitchinterval()
    sys.setswitchinterval(0.5)
    yield
    sys.setswitchinterval(old)


def test_counter_advances_during_long_calls_but_not_insert_many(slow_switching):
    def packed(lo, hi):
        return array.array("Q", [(k * 0x9E3779B97F4A7C15) & U64_MAX for k in range(lo, hi)]).tobytes()

    m = SyncHalvernMap()
    # An insert_many sized to take about a tenth of the switch interval on
    # this build, so that the interval alone never hands the lock over.
    start = time.perf_counter()
    m.insert_many(packed(0, 20_000), packed(0, 20_000))
    n = max(1_000, int(20_000 * 0.05 / (time.perf_counter() - start)))
    keys = packed(20_000, 20_000 + n)
    with Counter() as counter:
        before = counter.n
        assert m.insert_many(keys, keys) == n  # holds the lock: the counter waits
        held = counter.n - before
        before = counter.n
        assert len(m.get_many(keys * 8)) == 8 * n  # one release for the whole batch
        released = counter.n - before
        before = counter.n
        assert len(m.items()) == 20_000 + n  # an exclusive query copying every entry
        query_released = counter.n - before
    assert held == 0
    assert released > 0 and query_released > 0


# ---------------------------------------------------------------------------
# Lifetimes and memory


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


def sanitized():
    """Whether a sanitizer runtime is loaded: its quarantine and shadow
    memory make the resident set no measure of leaks (the engine tests run
    the same scenarios under LeakSanitizer), and it slows every step."""
    with open("/proc/self/maps") as f:
        maps = f.read()
    return "libasan" in maps or "libtsan" in maps


SANITIZED = sanitized()


def test_threads_reading_many_maps_leak_nothing():
    def round_():
        maps = [SyncHalvernMap() for _ in range(80)]
        for i, m in enumerate(maps):
            m.insert_many(range(i, i + 40), range(40))

        def work(t, barrier):
            barrier.wait()
            for m in maps:
                assert m.get(m.first()[0]) == 0 and m.get_many([U64_MAX]) == [None]

        run_threads(8, work)
        maps.clear()
        gc.collect()

    for _ in range(3):
        round_()
    start = rss_bytes()
    for _ in range(12):
        round_()
    # Each round leaves 8 x 80 cached readers behind until the threads exit,
    # each holding its map's collector; a leak would keep them all.
    if not SANITIZED:
        assert rss_bytes() - start < 24 << 20


def test_memory_bounded_over_long_churn():
    m, s = SyncHalvernMap(), SyncHalvernSet()
    held = []

    def work(t, barrier):
        rng = random.Random(t)
        keys = [rng.getrandbits(64) for _ in range(300 if SANITIZED else 1000)]
        barrier.wait()
        for _ in range(4):
            for k in keys:
                m[k] = k
                s.add(k)
            for k in keys:
                del m[k]
                s.remove(k)

    for _ in range(5):
        run_threads(8, work)
        assert len(m) == len(s) == 0
        held.append((m.mem_held(), s.mem_held(), rss_bytes()))
    # After the first rounds warm the pools, later rounds reuse them.
    first, last = held[1], held[-1]
    assert last[0] <= 2 * first[0] + (1 << 20) and last[1] <= 2 * first[1] + (1 << 20)
    if not SANITIZED:
        assert last[2] - first[2] < 32 << 20
    assert m.shrink_to_fit() >= 0 and s.shrink_to_fit() >= 0
