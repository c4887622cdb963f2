"""The default pool of fit_all() and fit_iter(): worker processes with one
pipe each, so that the task a dead worker was running is known, and a
memory budget that admits tasks while the sum of their estimated peaks
stays within it.

concurrent.futures cannot say which task a dead worker held, and marks the
whole pool broken: every task not yet done fails with it. Here only the
dead worker's task is touched. One killed by SIGKILL (the kernel's
out-of-memory killer's signal, or a cgroup's) is run once more, alone; one
that dies again, or of another signal, is reported with the signal.
"""

from __future__ import annotations

import collections
import ctypes
import fcntl
import multiprocessing
import multiprocessing.connection
import os
import signal
import stat
import time
from typing import Any, Callable, Deque, Dict, Generator, Iterable, List, NamedTuple, Optional, Set, Tuple

_MiB = 1 << 20
_NOTHING = object()  # no result came
_M_TRIM_THRESHOLD, _M_MMAP_MAX = -1, -4  # mallopt parameters (malloc.h)
_PR_SET_PDEATHSIG = 1


class Task(NamedTuple):
    """One call: fn(*args) in a worker; cost is its estimated peak in bytes.
    Without fn, args[0] is the result already, given back in turn."""
    key: Any
    fn: Optional[Callable[..., Any]]
    args: Tuple[Any, ...]
    cost: int


class Died(NamedTuple):
    """How the worker running a task ended: killed by `signal`, or exited with `status`."""
    signal: int
    status: int
    retried: bool  # True when it died twice, the second time alone


def _serve(conn: multiprocessing.connection.Connection, parent: int,
           ends: Optional[List[Tuple[int, int, int]]] = None) -> None:
    # Ctrl-C reaches the whole process group; the parent stops the workers.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    # The parent stops a busy worker with SIGTERM: it ends once the call in
    # progress returns (a blocking read gives up at once), so that whatever
    # the call holds (a scratch folder, a staged output) is removed by the
    # call itself; it then dies of the signal as it would have without this.
    signal.signal(signal.SIGTERM, _end_by_sigterm)
    # A forked worker holds copies of the parent's ends of its siblings'
    # pipes, so a parent that dies is not seen as an end of input: the
    # kernel ends the worker with it instead (checked against a parent that
    # died before this was set).
    try:
        ctypes.CDLL(None, use_errno=True).prctl(_PR_SET_PDEATHSIG, signal.SIGKILL)
    except (OSError, AttributeError):
        pass
    if os.getppid() != parent:
        return
    _release(ends or [])
    keep_memory_between_files()
    while True:
        try:
            message = conn.recv()
        except EOFError:
            return
        if message is None:  # the parent is done
            return
        fn, args = message
        result = fn(*args)
        conn.send((result, _private_bytes()))


def _end_by_sigterm(signum: int, frame: Any) -> None:
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    os.kill(os.getpid(), signal.SIGTERM)


def _writing_ends() -> List[Tuple[int, int, int]]:
    """The writing ends of pipes and FIFOs this process holds, standard
    output and error aside, each as (descriptor, device, inode)."""
    try:
        descriptors = [int(name) for name in os.listdir("/proc/self/fd")]
    except (OSError, ValueError):
        return []  # no /proc: the descriptors stay
    found = []
    for fd in descriptors:
        if fd <= 2:
            continue
        try:
            status = os.fstat(fd)
            if stat.S_ISFIFO(status.st_mode) and fcntl.fcntl(fd, fcntl.F_GETFL) & os.O_ACCMODE == os.O_WRONLY:
                found.append((fd, status.st_dev, status.st_ino))
        except OSError:
            continue  # the listing's own descriptor, closed since
    return found


def _release(ends: List[Tuple[int, int, int]]) -> None:
    """In a forked worker: the parent's writing ends of pipes and FIFOs,
    listed by the parent just before the fork, made /dev/null. A worker
    holding a copy of the end a thread of the caller feeds would wait, as
    the reader of that pipe, for an end of input that never comes. The
    numbers stay taken, so that something that still writes to one (a
    signal wakeup descriptor, say) writes nowhere rather than into a file
    opened later under the same number; the worker's own end of the pipe
    that tells the parent it ended came after the listing and is kept."""
    null = -1
    try:
        for fd, device, inode in ends:
            try:
                status = os.fstat(fd)
                if (status.st_dev, status.st_ino) != (device, inode):
                    continue  # closed and reused between the listing and the fork
                if null < 0:
                    null = os.open(os.devnull, os.O_WRONLY | os.O_CLOEXEC)
                os.dup2(null, fd, inheritable=os.get_inheritable(fd))
            except OSError:
                continue
    finally:
        if null >= 0:
            os.close(null)


def _private_bytes() -> int:
    """This process's own resident memory (pages shared with the parent it
    was forked from left out): what it keeps between tasks, its freed heap
    included."""
    total = 0
    try:
        with open("/proc/self/smaps_rollup") as f:
            for line in f:
                if line.startswith(("Private_Clean:", "Private_Dirty:")):
                    total += int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    return total


def keep_memory_between_files() -> None:
    """Set in each worker, never in the library: glibc would otherwise map
    each file's large buffers afresh and give them back after it, and the
    next file would fault every page in again. Every block comes from the
    heap instead, and the heap is not trimmed. VORLIX_WORKER_TRIM=1 keeps
    glibc's defaults (the benchmark's baseline)."""
    if os.environ.get("VORLIX_WORKER_TRIM") == "1":
        return
    try:
        libc = ctypes.CDLL(None)
        libc.mallopt(_M_MMAP_MAX, 0)
        libc.mallopt(_M_TRIM_THRESHOLD, 1 << 30)
    except (OSError, AttributeError):
        pass  # not glibc: its allocator keeps its own policy


class _Worker:
    def __init__(self, context: Any) -> None:
        self.conn, theirs = context.Pipe()
        # Listed as late as can be: a pipe a thread of the caller makes
        # between this and the fork stays held by the worker.
        self.process = context.Process(target=_serve, args=(theirs, os.getpid(), _writing_ends()), daemon=True)
        self.process.start()
        theirs.close()
        self.task: Optional[Task] = None
        self.kept = 0  # its own memory after its last task

    def start(self, task: Task) -> bool:
        self.task = task
        if not self.process.is_alive():
            return False
        try:
            self.conn.send((task.fn, task.args))
            return True
        except OSError:  # it died while idle
            return False

    def ask_to_end(self) -> None:
        try:
            self.conn.send(None)
        except OSError:
            pass

    def stop(self, kill: bool = False, asked: bool = False) -> None:
        # Without `kill`, a worker that is ending is given the time to end,
        # so that its own exit status is the one seen.
        if not kill:
            if not asked:
                self.ask_to_end()
            self.process.join(5)
        self.conn.close()
        if self.process.is_alive():
            self.process.kill()
        self.process.join()


def run(tasks: Iterable[Task], processes: int, budget: int) -> Generator[Tuple[Task, Any], None, None]:
    """Runs the tasks on up to `processes` workers and yields (task, result)
    as each ends, result being what fn returned or a Died. A task is
    started while the memory in use, its own cost included, stays within
    `budget`, or alone; a busy worker uses its task's cost or what it kept
    after its last task (a freed heap is reused), whichever is more, and an
    idle one what it kept; idle workers are stopped when what they keep
    stands in the way. Tasks start in order, and only a bounded number are
    taken from `tasks` ahead of being started. Where no worker process can
    be started and none is running, a task runs in this process."""
    context = multiprocessing.get_context()
    source = iter(tasks)
    again: Deque[Task] = collections.deque()  # killed once: each runs alone
    retried: Set[Task] = set()
    idle: List[_Worker] = []
    busy: Dict[Any, _Worker] = {}  # by the connection
    waiting: Optional[Task] = None

    def in_use() -> int:
        return (sum(max(w.task.cost, w.kept) for w in busy.values() if w.task is not None)
                + sum(w.kept for w in idle))

    try:
        while True:
            # Start what the budget admits.
            while len(busy) < processes:
                if again:
                    if busy:
                        break
                    task: Task = again.popleft()
                else:
                    if waiting is None:
                        waiting = next(source, None)
                        if waiting is None:
                            break
                    if waiting.fn is None:
                        task, waiting = waiting, None
                        yield task, task.args[0]
                        continue
                    if busy and any(w.task in retried for w in busy.values()):
                        break
                    if busy and not _room(waiting, budget, in_use, idle):
                        break
                    task, waiting = waiting, None
                if not busy:
                    _room(task, budget, in_use, idle)  # alone, with what idle workers keep let go
                try:
                    worker = idle.pop() if idle else _Worker(context)
                    if not worker.start(task):
                        worker.stop()
                        worker = _Worker(context)
                        worker.start(task)
                except OSError:  # no process to be had (a process limit, no memory)
                    if busy:  # the running ones end in time and are reused
                        if task in retried:
                            again.appendleft(task)
                        else:
                            waiting = task
                        break
                    assert task.fn is not None
                    yield task, task.fn(*task.args)  # here, then
                    continue
                busy[worker.conn] = worker
            if not busy:
                return
            sentinels = {w.process.sentinel: w for w in busy.values()}
            for ready in multiprocessing.connection.wait(list(busy) + list(sentinels)):
                found = busy.get(ready) or sentinels.get(ready)
                if found is None or found.conn not in busy:
                    continue  # both its pipe and its sentinel were ready
                worker = found
                assert worker.task is not None
                task = worker.task
                del busy[worker.conn]
                try:
                    result, worker.kept = worker.conn.recv() if worker.conn.poll() else (_NOTHING, 0)
                except (EOFError, OSError):
                    result = _NOTHING
                if result is not _NOTHING:
                    worker.task = None
                    if worker.process.is_alive():
                        idle.append(worker)
                    else:
                        worker.stop()
                    yield task, result
                    continue
                worker.stop()
                code = worker.process.exitcode or 0
                if code == -signal.SIGKILL and task not in retried:
                    retried.add(task)
                    again.append(task)
                    continue
                yield task, Died(-code if code < 0 else 0, code if code > 0 else 0, task in retried)
    finally:
        # Each idle worker is asked to end before any is waited for, so that
        # they end together rather than one exit after another.
        for worker in idle:
            worker.ask_to_end()
        for worker in idle:
            worker.stop(asked=True)
        _stop_busy(list(busy.values()))


_STOP_GRACE = 5.0  # seconds a stopped worker is given to end its call


def _stop_busy(workers: List[_Worker]) -> None:
    """Stops workers in the middle of a task (the caller left the loop, or
    an exception ends it): each is sent SIGTERM and given _STOP_GRACE
    seconds in all to end its call, so that the call removes what it holds;
    one still there then is killed."""
    for worker in workers:
        try:
            worker.process.terminate()
        except OSError:
            pass  # gone already
    deadline = time.monotonic() + _STOP_GRACE
    for worker in workers:
        worker.process.join(max(deadline - time.monotonic(), 0))
        worker.stop(kill=True)


def _room(task: Task, budget: int, in_use: Callable[[], int], idle: List[_Worker]) -> bool:
    """Whether `task` fits in the budget on the idle worker that would take
    it (the last) or a new one; the other idle workers are stopped first
    while what they keep stands in the way."""
    def extra() -> int:
        return max(task.cost - idle[-1].kept, 0) if idle else task.cost

    while in_use() + extra() > budget and len(idle) > 1:
        idle.pop(0).stop()
    return in_use() + extra() <= budget
