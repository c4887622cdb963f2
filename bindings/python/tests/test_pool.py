"""fit_all() and fit_iter() with their default pool: streams, output
folders, outcomes as they end, workers that die, and the memory budget."""

import concurrent.futures
import concurrent.futures.process
import errno
import itertools
import json
import os
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import unittest

import vorlix
from helpers import Case, fed_fifo, fed_pipe, in_child, readers_of, write_flat_png

_HOLDER = """
import os, sys, time
sys.path.insert(0, sys.argv[3])
from helpers import readers_of
path = sys.argv[1]
with open(sys.argv[2], "rb") as f:
    data = f.read()
fd = os.open(path, os.O_RDWR)  # a writer that gives nothing until told: readers wait
print("ready", flush=True)
sys.stdin.readline()
os.write(fd, data)
while not readers_of(path, {os.getpid()}):
    time.sleep(0.01)
os.close(fd)
"""


def children():
    """The processes this one started that are still there."""
    found = []
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/children") as f:
                found += f.read().split()
        except FileNotFoundError:
            pass  # a thread that ended while the tasks were listed started nobody still here
    return found


class HeldFifo:
    """A FIFO whose readers wait until release() gives them the bytes of `source`."""

    def __init__(self, case, path, source):
        os.mkfifo(path)
        self.path = path
        self.holder = subprocess.Popen([sys.executable, "-c", _HOLDER, path, source, os.path.dirname(__file__)],
                                       stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        case.addCleanup(self.close)
        assert self.holder.stdout.readline() == b"ready\n"

    def readers(self):
        return readers_of(self.path, {self.holder.pid})

    def wait_for_reader(self, besides=()):
        """The pid of a process reading the FIFO, other than those in `besides`."""
        for _ in range(2000):
            found = [pid for pid in self.readers() if pid not in besides]
            if found:
                return found[0]
            time.sleep(0.005)
        raise AssertionError(f"nothing reads {self.path}")

    def release(self):
        self.holder.stdin.write(b"go\n")
        self.holder.stdin.flush()

    def close(self):
        self.holder.kill()
        self.holder.wait()
        self.holder.stdin.close()
        self.holder.stdout.close()


class Pool(Case):
    def setUp(self):
        super().setUp()
        self.reference = self.path("reference.png")
        self.size = vorlix.fit(self.src, self.reference, 10, 10)
        with open(self.reference, "rb") as f:
            self.expected = f.read()

    def assert_written(self, outcome):
        self.assertEqual((outcome.size, outcome.error), (self.size, None))
        with open(outcome.output, "rb") as f:
            self.assertEqual(f.read(), self.expected)

    def in_thread(self, call):
        """Runs call() on a thread; the returned function joins it and gives its result."""
        result = []
        thread = threading.Thread(target=lambda: result.append(call()))
        thread.start()

        def join():
            thread.join(60)
            self.assertFalse(thread.is_alive(), "the call did not end")
            return result[0]
        return join

    def test_pipes_and_fifos_among_files(self):
        executors = [("default", lambda: None), ("threads", lambda: concurrent.futures.ThreadPoolExecutor(3))]
        for name, make in executors:
            with self.subTest(executor=name), fed_pipe(self.src) as pipe, \
                    fed_fifo(self.path(f"fifo-{name}"), self.src) as fifo:
                executor = make()
                pairs = [(self.src, self.path(f"{name}-a.png")), (pipe, self.path(f"{name}-pipe.png")),
                         (fifo, self.path(f"{name}-fifo.png")), (self.src, self.path(f"{name}-b.png"))]
                try:
                    outcomes = vorlix.fit_all(pairs, 10, 10, executor=executor)
                finally:
                    if executor is not None:
                        executor.shutdown()
                for outcome in outcomes:
                    self.assert_written(outcome)

    def test_a_pipe_fed_by_a_thread_of_the_caller_ends(self):
        # The caller holds the pipe's writing end while its thread writes; a
        # worker forked meanwhile must not keep a copy of it, or the worker
        # reading the pipe waits for an end that never comes. Run in a
        # fresh interpreter, so that a hang fails the test by its timeout.
        code = textwrap.dedent("""
            import os, sys, threading, time, vorlix
            source, out = sys.argv[1:3]
            with open(source, "rb") as f:
                data = f.read()
            read, write = os.pipe()

            def feed():
                time.sleep(0.3)  # after the workers started
                os.write(write, data)
                os.close(write)

            threading.Thread(target=feed).start()
            pairs = [(source, out + "-a.png"), (f"/proc/self/fd/{read}", out + "-pipe.png"), (source, out + "-b.png")]
            print([(o.size, o.error) for o in vorlix.fit_all(pairs, 10, 10)])
        """)
        try:
            result = subprocess.run([sys.executable, "-c", code, self.src, self.path("out")],
                                    capture_output=True, text=True, timeout=30)
        except subprocess.TimeoutExpired:
            self.fail("fit_all did not end: a worker holds the pipe's writing end")
        self.assertEqual(result.stdout, f"{[(self.size, None)] * 3}\n", result.stderr)
        with open(self.path("out-pipe.png"), "rb") as f:
            self.assertEqual(f.read(), self.expected)

    def test_output_folders_are_made_and_a_folder_that_cannot_be_is_that_pairs_outcome(self):
        with open(self.path("file"), "w"):
            pass
        pairs = [(self.src, self.path("new/deeper/o.png")), (self.src, self.path("new/o.png")),
                 (self.src, self.path("file/o.png")), (self.src, self.path("o.png"))]
        outcomes = vorlix.fit_all(pairs, 10, 10)
        for outcome in outcomes[:2] + outcomes[3:]:
            self.assert_written(outcome)
        self.assertEqual(outcomes[2].error, f"Failed to create output directory '{self.path('file')}': "
                                            "File exists")

    def test_fit_iter_takes_pairs_as_it_goes_and_stops_when_left(self):
        cpus = len(os.sched_getaffinity(0))
        before = children()  # a spawn context's resource tracker, say, stays
        executors = [("default", lambda: None, cpus + 1),
                     ("threads", lambda: concurrent.futures.ThreadPoolExecutor(2), 4 * cpus)]
        for name, make, ahead in executors:
            with self.subTest(executor=name):
                taken = []

                def pairs():
                    for n in itertools.count():
                        taken.append(n)
                        yield self.src, self.path(f"{name}-{n % 50}.png")

                executor = make()
                outcomes = vorlix.fit_iter(pairs(), 10, 10, executor=executor)
                first = next(outcomes)
                self.assertLessEqual(len(taken), ahead + 1)
                self.assert_written(first)
                for outcome in itertools.islice(outcomes, 200):
                    self.assert_written(outcome)
                self.assertLessEqual(len(taken), 201 + ahead)
                outcomes.close()
                if executor is not None:
                    executor.shutdown()
        self.assertEqual(sorted(set(children()) - set(before)), [], "workers outlived the loop left")
        # All of it: the same outcomes as fit_all, in the order they end.
        pairs = [(self.src, self.path(f"all-{n}.png")) for n in range(30)]
        self.assertEqual(sorted(vorlix.fit_iter(pairs, 10, 10)), sorted(vorlix.fit_all(pairs, 10, 10)))
        # Wrong arguments raise at the call, not at the first outcome.
        self.assertRaises(ValueError, vorlix.fit_iter, pairs, 0, 10)

    def test_a_killed_worker_fails_only_its_own_pair(self):
        # The pair read from a FIFO keeps its worker waiting: that worker is
        # the one killed, while the other pairs go on.
        cases = [
            ("SIGTERM", [signal.SIGTERM], "the worker running this file died of signal 15 (SIGTERM)"),
            ("SIGKILL once: tried again alone", [signal.SIGKILL], None),
            ("SIGKILL twice", [signal.SIGKILL, signal.SIGKILL],
             "the worker running this file was killed by SIGKILL, probably out of memory (again when run alone)"),
        ]
        for name, signals, error in cases:
            with self.subTest(name):
                fifo = HeldFifo(self, self.path(f"fifo-{len(signals)}-{signals[0]}"), self.src)
                pairs = [(self.src, self.path(f"k-{n}.png")) for n in range(60)]
                pairs[5] = (fifo.path, self.path("k-fifo.png"))
                join = self.in_thread(lambda: vorlix.fit_all(pairs, 10, 10))
                killed = []
                for sig in signals:
                    killed.append(fifo.wait_for_reader(killed))
                    os.kill(killed[-1], sig)
                if error is None:
                    fifo.wait_for_reader(killed)
                    fifo.release()
                outcomes = join()
                self.assertEqual(outcomes[5].error, error)
                for outcome in outcomes[:5] + outcomes[6:] + ([] if error else outcomes[5:6]):
                    self.assert_written(outcome)

    def test_pairs_start_while_their_estimates_stay_within_the_budget(self):
        # Pairs read from FIFOs cost a worker's own size each, as the header
        # cannot be read ahead: two fit in a budget of three such, one alone
        # in a budget of one and a half, and a budget below one runs each alone.
        worker = vorlix._budget._WORKER_BYTES
        for memory, together in ((3 * worker, 2), (worker + worker // 2, 1), (1, 1)):
            with self.subTest(memory=memory):
                fifos = [HeldFifo(self, self.path(f"b-{memory}-{n}"), self.src) for n in range(2)]
                pairs = [(f.path, self.path(f"b-{n}.png")) for n, f in enumerate(fifos)]
                join = self.in_thread(lambda: vorlix.fit_all(pairs, 10, 10, memory=memory))
                first = next(f for f in itertools.cycle(fifos) if f.readers())
                time.sleep(0.3)  # time for a second pair to start, if the budget let it
                self.assertEqual(sum(1 for f in fifos if f.readers()), together)
                first.release()
                other = fifos[1 - fifos.index(first)]
                other.wait_for_reader()
                other.release()
                for outcome in join():
                    self.assert_written(outcome)
        self.assertRaises(ValueError, vorlix.fit_all, pairs, 10, 10, memory=0)

    def test_an_executor_that_breaks_gives_every_pair_its_outcome(self):
        # A worker of the caller's ProcessPoolExecutor is killed while it
        # reads a FIFO; the pairs after it are taken once the pool is broken
        # and cannot be submitted. Each pair still gets an outcome: written,
        # or failed with the reason.
        for name in ("fit_all", "fit_iter"):
            with self.subTest(name), concurrent.futures.ProcessPoolExecutor(2) as executor:
                fifo = HeldFifo(self, self.path(f"broken-{name}"), self.src)
                broken = threading.Event()

                def pairs():
                    yield fifo.path, self.path(f"{name}-fifo.png")
                    for n in range(10):
                        yield self.src, self.path(f"{name}-before-{n}.png")
                    broken.wait(60)
                    for n in range(40):
                        yield self.src, self.path(f"{name}-after-{n}.png")

                if name == "fit_all":
                    join = self.in_thread(lambda: vorlix.fit_all(pairs(), 10, 10, executor=executor))
                else:
                    join = self.in_thread(lambda: list(vorlix.fit_iter(pairs(), 10, 10, executor=executor)))
                os.kill(fifo.wait_for_reader(), signal.SIGKILL)
                for _ in range(2000):  # until the executor knows
                    try:
                        executor.submit(int).result()
                    except concurrent.futures.process.BrokenProcessPool:
                        break
                    time.sleep(0.005)
                broken.set()
                outcomes = join()
                self.assertEqual(len(outcomes), 51)
                by_output = {os.path.basename(o.output): o for o in outcomes}
                self.assertEqual(len(by_output), 51)
                self.assertRegex(by_output[f"{name}-fifo.png"].error, r"^the worker running this file failed: "
                                 r"BrokenProcessPool: ")
                for n in range(40):
                    outcome = by_output[f"{name}-after-{n}.png"]
                    self.assertIsNone(outcome.size)
                    self.assertRegex(outcome.error, r"^the executor did not take this file: BrokenProcessPool: ")
                for n in range(10):
                    outcome = by_output[f"{name}-before-{n}.png"]
                    if outcome.error is None:
                        self.assert_written(outcome)
                    else:
                        self.assertRegex(outcome.error, r"BrokenProcessPool")


_KEPT = []


def keep(mib):
    """In a worker: holds `mib` MiB of its own after it returns, as a freed heap would stay."""
    _KEPT.append(b"\1" * (mib << 20))
    return os.getpid()


def span(seconds):
    """In a worker: when it ran."""
    start = time.monotonic()
    time.sleep(seconds)
    return start, time.monotonic()


class NoProcesses(Case):
    def test_where_no_worker_can_start_the_pairs_are_done_here(self):
        # As nobody with a process limit of 0 no fork succeeds (root is not
        # held to the limit).
        def limited():
            folder = tempfile.mkdtemp(prefix="vorlix-nproc-")
            source = os.path.join(folder, "in.png")
            write_flat_png(source, 40, 20, 3)
            resource.setrlimit(resource.RLIMIT_NPROC, (0, 0))
            try:
                os.fork()
            except OSError as e:
                refused = e.errno
            else:
                os._exit(0)
            pairs = [(source, os.path.join(folder, f"o-{n}.png")) for n in range(3)]
            outcomes = vorlix.fit_all(pairs, 10, 10)
            shutil.rmtree(folder)
            return refused, [(o.size, o.error) for o in outcomes]

        verdict = in_child(limited, nobody=True)
        if os.geteuid() != 0 and verdict[0] == "returned" and verdict[1][0] is None:
            self.skipTest("the process limit does not hold for this user")
        self.assertEqual(verdict, ("returned", (errno.EAGAIN, [((10, 5), None)] * 3)))


class KeptMemory(unittest.TestCase):
    def test_what_an_idle_worker_keeps_counts_against_the_budget(self):
        # The first task runs alone (it costs more than the budget) and
        # leaves its worker holding 120 MiB; two tasks of 60 MiB follow. In
        # 170 MiB only one of them fits beside what that worker keeps, in
        # 1 GiB both run at once.
        mib = 1 << 20
        for budget, together in ((170 * mib, False), (1024 * mib, True)):
            with self.subTest(budget=budget):
                tasks = [vorlix._pool.Task("keep", keep, (120,), budget + 1),
                         vorlix._pool.Task("a", span, (0.3,), 60 * mib),
                         vorlix._pool.Task("b", span, (0.3,), 60 * mib)]
                ran = {task.key: result for task, result in vorlix._pool.run(tasks, 3, budget)}
                (a_start, a_end), (b_start, b_end) = sorted([ran["a"], ran["b"]])
                self.assertEqual(b_start < a_end, together, ran)


def _peak_in_worker(source, output, box):
    """In a pool worker: its peak resident size over one fit, from a peak
    reset just before the call (/proc/self/clear_refs)."""
    vorlix.info(source)  # the library loaded, as in a worker's second pair
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    vorlix.fit(source, output, *box)
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmHWM:"))


class BudgetSource(unittest.TestCase):
    """The pool's estimate and default budget come from the hosts' one table
    and policy (tools/budget.h, whose cgroup cases budget_test.cpp holds)."""

    def test_the_fallback_figures_are_the_tables(self):
        tool = os.environ.get("VORLIX_BUDGET_TABLE")
        if not tool or not os.path.exists(tool):
            self.skipTest("no vorlix-budget built here (VORLIX_BUDGET_TABLE)")
        table = json.loads(subprocess.run([tool, "--print-table"], capture_output=True, text=True,
                                          check=True).stdout)
        self.assertEqual(vorlix._budget._WORKER_BYTES, table["process_bytes"]["python"])
        self.assertEqual(vorlix._budget._MOST_BYTES_PER_PIXEL, table["most_bytes_per_pixel"])
        self.assertEqual(vorlix._budget._OUTPUT_BYTES_PER_PIXEL, table["output_bytes_per_pixel"]["python"])

    def test_the_default_budget_is_the_intakes_room(self):
        vorlix._loader.library()
        found = vorlix._loader.photo_intake()
        budget = vorlix._budget._default_budget(found)
        if found.handle is None:
            self.assertEqual(budget, vorlix._budget._NO_BUDGET)
            return
        room = found.room()
        self.assertIsNotNone(room)
        # MemAvailable moves between the two reads.
        self.assertAlmostEqual(budget / room, 1.0, delta=0.05)

    @unittest.skipIf(os.environ.get("VORLIX_CHECKED_BUILD"), "a checked build's memory is not a release build's")
    def test_the_estimate_is_never_below_a_workers_measured_peak(self):
        with tempfile.TemporaryDirectory(prefix="vorlix-estimate-") as d:
            png = os.path.join(d, "rgba.png")
            write_flat_png(png, 3000, 3000, 4)
            jpeg = os.path.join(d, "photo.jpg")
            vorlix.exact(png, jpeg, 4000, 3000)
            for name, source, box in (("rgba.png", png, (800, 600)), ("photo.jpg", jpeg, (800, 600)),
                                      ("enlarged", png, (6000, 6000))):
                with self.subTest(name):
                    estimate = vorlix._budget._estimate(vorlix._loader.library(), os.fsencode(source), *box, 0,
                                                vorlix._loader.photo_intake())
                    task = vorlix._pool.Task(name, _peak_in_worker, (source, os.path.join(d, "out.png"), box), 0)
                    [(_, peak)] = list(vorlix._pool.run([task], 1, 1 << 40))
                    self.assertIsInstance(peak, int, peak)
                    self.assertGreaterEqual(estimate, peak)
                    self.assertLessEqual(estimate, 4 * peak, "far above the peak: fewer workers than would fit")


_IN_CGROUP = """
import json, sys
sys.path.insert(0, sys.argv[1])
import vorlix
pairs = json.loads(sys.argv[2])
memory = None if sys.argv[3] == "default" else int(sys.argv[3])
print(json.dumps([o.error for o in vorlix.fit_all(pairs, 200, 200, memory=memory)]))
"""


def memory_cgroup():
    """(folder in which a memory cgroup can be made, its kill counter's file
    and key, its limit files), or a reason why there is none."""
    if os.geteuid() != 0:
        return "making a memory cgroup needs root"
    with open("/proc/self/cgroup") as f:
        lines = [line.rstrip("\n").split(":", 2) for line in f]
    for _, controllers, path in lines:
        if "memory" in controllers.split(","):
            folder = os.path.normpath("/sys/fs/cgroup/memory/" + path)
            return folder, "memory.oom_control", ("memory.limit_in_bytes", "memory.memsw.limit_in_bytes")
    try:
        with open("/sys/fs/cgroup/cgroup.subtree_control") as f:
            if "memory" in f.read().split():
                return "/sys/fs/cgroup", "memory.events", ("memory.max", "memory.swap.max")
    except OSError:
        pass
    return "no cgroup memory controller where this process can make a group"


class Budget(Case):
    @unittest.skipIf(os.environ.get("VORLIX_CHECKED_BUILD"), "a checked build's memory is not a release build's")
    def test_in_a_small_cgroup_the_budget_keeps_every_worker_alive(self):
        found = memory_cgroup()
        if isinstance(found, str):
            self.skipTest(found)
        parent, events, limits = found
        source = self.path("big.png")
        write_flat_png(source, 3000, 3000, 4)  # 9 megapixels: about 72 MiB of decoding each
        pairs = [(source, self.path(f"out-{n}.png")) for n in range(8)]
        for memory in ("default", str(1 << 40)):
            with self.subTest(memory=memory):
                group = os.path.join(parent, f"vorlix-test-{os.getpid()}-{len(memory)}")
                try:
                    os.mkdir(group)
                except OSError as e:
                    self.skipTest(f"cannot make a memory cgroup in {parent}: {e.strerror}")
                self.addCleanup(os.rmdir, group)
                for name in limits:  # no swap either, where the machine has it
                    if os.path.exists(os.path.join(group, name)):
                        with open(os.path.join(group, name), "w") as f:
                            f.write(str(260 << 20))

                def enter(group=group):
                    with open(os.path.join(group, "cgroup.procs"), "w") as f:
                        f.write(str(os.getpid()))

                result = subprocess.run(
                    [sys.executable, "-c", _IN_CGROUP, os.path.dirname(os.path.dirname(vorlix.__file__)),
                     json.dumps(pairs), memory], preexec_fn=enter, capture_output=True, text=True, timeout=120)
                self.assertEqual(result.returncode, 0, result.stderr)
                with open(os.path.join(group, events)) as f:
                    kills = int(dict(line.split() for line in f)["oom_kill"])
                print(f"memory={memory}: {kills} workers killed", file=sys.stderr)
                # Every pair is written: with the budget no worker is killed;
                # without it the cgroup kills some, and each of their pairs
                # is written when tried again alone.
                self.assertEqual(json.loads(result.stdout), [None] * len(pairs))
                if memory == "default" and vorlix._loader.photo_intake().handle is None:
                    # The default budget is the intake's room: without it
                    # there is none, and only the retries save the pairs.
                    print("no photo intake: no default budget to keep the workers alive", file=sys.stderr)
                elif memory == "default":
                    self.assertEqual(kills, 0)
                else:
                    self.assertGreater(kills, 0, "the group was large enough without a budget: the test shows nothing")


if __name__ == "__main__":
    unittest.main()
