"""fit_all() and fit_iter(): fit() over many pairs, on the package's pool of
worker processes (_pool.py) within a memory budget (_budget.py), or on an
executor of the caller's."""

from __future__ import annotations

import concurrent.futures
import ctypes
import operator
import os
import signal
from typing import Any, Dict, Generator, Iterable, Iterator, List, Optional, SupportsIndex, Tuple, Union

from . import _intake, _loader, _orientation, _pool, _walk
from ._arguments import _int, _path
from ._budget import _default_budget, _estimate
from ._errors import VorlixError, _error
from ._operations import _output_path, _resize_locked
from ._settings import _filter_code, _quality_value, _switch_values, _using
from ._types import FilterArg, Outcome, PathArg, Size


def _worker_library(library: Optional[str]) -> None:
    # Once per process: a pool worker, a cluster worker or this process.
    # The caller's own file where this machine has it, else the usual search.
    if _loader.loaded() is None:
        _loader.load(library if library is not None and os.path.exists(library) else None)


def _fit_task(source: bytes, destination: bytes, max_width: int, max_height: int, shrink_only: bool,
              quality: int, filter: int, library: Optional[str],
              switches: Tuple[bool, bool, bool] = (True, False, True), photo: int = 0) -> Tuple[Optional[Size], Optional[str]]:
    """One pair of fit_all(), in whatever process the executor chose; every
    setting comes with it, so a fresh process needs nothing inherited."""
    try:
        _worker_library(library)
    except OSError as e:
        return None, f"{e} (in process {os.getpid()})"
    folder = os.path.dirname(destination)
    try:
        if folder:
            os.makedirs(folder, exist_ok=True)
        with _using(quality, filter, *switches) as lib:
            # The calling process said it once already, if it was to be said (_outcomes).
            return _resize_locked(lib, "vorlix_fit", source, destination, [max_width, max_height], shrink_only,
                                  warn_unturned=False, photo=photo), None
    except VorlixError as e:
        return None, str(e)
    except OSError as e:  # from makedirs
        name = os.fsdecode(folder)
        return None, str(_error(f"Failed to create output directory '{name}'", e.errno, name))


def _online_cpus() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def _death(died: _pool.Died) -> str:
    if died.signal == signal.SIGKILL:
        return ("the worker running this file was killed by SIGKILL, probably out of memory"
                + (" (again when run alone)" if died.retried else ""))
    if died.signal:
        return f"the worker running this file died of signal {died.signal} ({signal.Signals(died.signal).name})"
    return f"the worker running this file exited with status {died.status}"


# The pair's index, the pair, and its paths; or the reason it fails, or None
# when update=True skips it.
_Job = Tuple[int, PathArg, PathArg, Union[None, str, Tuple[bytes, bytes]]]


def _outcomes(pairs: Iterable[Tuple[PathArg, PathArg]], max_width: SupportsIndex, max_height: SupportsIndex,
              executor: Optional[concurrent.futures.Executor], quality: Optional[SupportsIndex],
              filter: Optional[FilterArg], shrink_only: bool, memory: Optional[SupportsIndex],
              auto_orient: Optional[bool] = None, library_decode: Optional[bool] = None,
              update: bool = False, photo: int = 0,
              colour_convert: Optional[bool] = None) -> Generator[Tuple[int, Outcome], None, None]:
    """(index of the pair, its Outcome) as each is done. The arguments are
    checked before the first pair is taken, even though this is a generator
    (the caller takes the first item at once)."""
    width, height = _int(max_width, "max_width"), _int(max_height, "max_height")
    if width <= 0 or height <= 0:
        raise ValueError(f"Invalid bounds: max_width={width}, max_height={height} (must be > 0)")
    budget = None if memory is None else operator.index(memory)
    if budget is not None and budget <= 0:
        raise ValueError(f"memory must be a number of bytes above 0, not {budget}")
    with _loader.lock():  # a settings() block of this thread counts; another thread's does not
        current = _loader.current()
        chosen_quality = current["quality"] if quality is None else _quality_value(quality)
        chosen_filter = current["filter"] if filter is None else _filter_code(filter)
        switches = dict(_loader.switches(), **_switch_values(auto_orient, library_decode, colour_convert))
    chosen_switches = (switches["auto_orient"], switches["library_decode"], switches["colour_convert"])
    lib: Optional[ctypes.CDLL]
    try:
        lib = _loader.library()
        library = _loader.library_file()
    except OSError:
        lib, library = None, None  # perhaps only the workers have it; each outcome says so if not
    yield -1, Outcome("", "", None, None)  # the arguments are good: the caller's check ends here

    # Without the photo intake the first sideways JPEG is named here, once,
    # not once in every worker.
    unturned = _loader.photo_intake() if lib is not None and chosen_switches[0] else None

    def jobs() -> Iterator[_Job]:
        for index, (source, destination) in enumerate(pairs):
            refused = _walk.refusal(destination)
            if refused is not None:
                yield index, source, destination, refused
                continue
            try:
                paths = (_path(source, "source"), _output_path(destination))
            except (TypeError, ValueError) as e:
                yield index, source, destination, str(e)
                continue
            # Skipped: the output is newer than the input (no size, no error).
            skipped = update and _walk.up_to_date(*paths)
            if not skipped and unturned is not None and unturned.handle is None:
                _orientation.warn_not_turned_once(paths[0], unturned.missing)
            yield index, source, destination, None if skipped else paths

    def arguments(paths: Tuple[bytes, bytes]) -> Tuple[Any, ...]:
        return (*paths, width, height, shrink_only, chosen_quality, chosen_filter, library, chosen_switches, photo)

    if executor is None:
        found = _loader.photo_intake() if lib is not None else None  # the estimates' and the budget's source
        # A pair refused or skipped here is its outcome already: (no size,
        # the reason or None).
        tasks = (_pool.Task((index, source, destination), None, ((None, paths),), 0)
                 if paths is None or isinstance(paths, str) else
                 _pool.Task((index, source, destination), _fit_task, arguments(paths),
                            _estimate(lib, paths[0], width, height,
                                      _intake.flags(chosen_switches[0], chosen_switches[1], shrink_only,
                                                    chosen_switches[2]) | photo, found))
                 for index, source, destination, paths in jobs())
        limit = budget if budget is not None else _default_budget(found)
        # Closed at once when this generator is: the pool's workers end then.
        running_pool = _pool.run(tasks, _online_cpus(), limit)
        try:
            for task, result in running_pool:
                index, source, destination = task.key
                size, error = (None, _death(result)) if isinstance(result, _pool.Died) else result
                yield index, Outcome(source, destination, size, error)
        finally:
            running_pool.close()
        return
    window = 4 * _online_cpus()  # pairs in flight: enough to keep a cluster busy, never all of them
    running: Dict[concurrent.futures.Future[Tuple[Optional[Size], Optional[str]]], Tuple[int, PathArg, PathArg]] = {}

    def ended() -> Iterator[Tuple[int, Outcome]]:
        finished, _ = concurrent.futures.wait(running, return_when=concurrent.futures.FIRST_COMPLETED)
        for future in finished:
            index, source, destination = running.pop(future)
            try:
                size, error = future.result()
            except Exception as e:  # a worker that died, a cluster that went away
                size, error = None, f"the worker running this file failed: {type(e).__name__}: {e}"
            yield index, Outcome(source, destination, size, error)

    try:
        for index, source, destination, paths in jobs():
            if paths is None or isinstance(paths, str):
                yield index, Outcome(source, destination, None, paths)
                continue
            try:
                future = executor.submit(_fit_task, *arguments(paths))
            except Exception as e:  # a pool broken by a lost worker, an executor shut down
                yield index, Outcome(source, destination, None,
                                     f"the executor did not take this file: {type(e).__name__}: {e}")
                continue
            running[future] = index, source, destination
            if len(running) >= window:
                yield from ended()
        while running:
            yield from ended()
    finally:
        for future in running:
            future.cancel()


def fit_iter(pairs: Iterable[Tuple[PathArg, PathArg]], max_width: SupportsIndex, max_height: SupportsIndex, *,
             executor: Optional[concurrent.futures.Executor] = None, quality: Optional[SupportsIndex] = None,
             filter: Optional[FilterArg] = None, shrink_only: bool = False,
             memory: Optional[SupportsIndex] = None, auto_orient: Optional[bool] = None,
             library_decode: Optional[bool] = None, update: bool = False, keep_metadata: bool = False,
             colour_convert: Optional[bool] = None,
             keep_gps: bool = False) -> Iterator[Outcome]:
    """fit_all() as an iterator: yields each pair's Outcome as soon as it is
    done (so in the order they end, not the order of the pairs), taking
    only a bounded number of pairs ahead of the ones done, so that any
    number of pairs needs no more memory than a few and a progress bar can
    follow. Breaking out of the loop (or closing the iterator) stops the
    work in flight: each busy worker ends once its call returns, so that
    nothing the call held is left behind.

    The options are fit_all()'s: `executor`, `quality`, `filter`,
    `shrink_only`, `memory`, `auto_orient`, `library_decode`,
    `colour_convert`, `update`, `keep_metadata` and `keep_gps`.

        for outcome in vorlix.fit_iter(pairs, 1024, 1024, shrink_only=True):
            print(outcome.input, outcome.error or "done")
    """
    outcomes = _outcomes(pairs, max_width, max_height, executor, quality, filter, shrink_only, memory,
                         auto_orient, library_decode, update, _intake.photo_flags(None, keep_metadata, keep_gps),
                         colour_convert)
    next(outcomes)  # checks the arguments now, not at the first pair
    return _each_outcome(outcomes)


def _each_outcome(outcomes: Generator[Tuple[int, Outcome], None, None]) -> Iterator[Outcome]:
    # A generator that, closed or collected, closes the pool's at once.
    try:
        for _, outcome in outcomes:
            yield outcome
    finally:
        outcomes.close()


def fit_all(pairs: Iterable[Tuple[PathArg, PathArg]], max_width: SupportsIndex, max_height: SupportsIndex, *,
            executor: Optional[concurrent.futures.Executor] = None, quality: Optional[SupportsIndex] = None,
            filter: Optional[FilterArg] = None, shrink_only: bool = False,
            memory: Optional[SupportsIndex] = None, auto_orient: Optional[bool] = None,
            library_decode: Optional[bool] = None, update: bool = False, keep_metadata: bool = False,
            colour_convert: Optional[bool] = None,
            keep_gps: bool = False) -> List[Outcome]:
    """Runs fit() over (input, output) pairs and returns one Outcome per pair,
    in order: its size as fit() returns it, or the failure's message with
    its reason. A failing file never raises; wrong arguments for the whole
    call do. The folders the outputs name are made as needed.

    `quality` and `filter` are fit()'s, for every pair (the module's
    settings at this call where not given), and so are the photo intake's
    switches `auto_orient`, `library_decode` and `colour_convert`, and `keep_metadata` and
    `keep_gps` (for the outputs that are JPEGs); with `shrink_only=True`
    images already inside the box are written at their own size instead of
    being enlarged. The pool's workers keep the memory one file freed for
    the next (in each worker every block comes from the allocator's heap,
    which is never trimmed), so that a folder pays for fresh pages once per
    worker.

    By default the pairs go to a pool of worker processes, at most one per
    CPU this process may run on, each with a pipe of its own: a worker that
    dies fails only the pair it was running (its outcome names the signal),
    and the other pairs go on in a fresh worker. The pool starts a pair only
    while the estimated peak memory of the pairs running, its own included,
    stays within `memory` bytes (default: the smaller of the free room of
    this process's cgroup and the available memory, less an eighth, as the
    command counts it; without the photo intake, no default budget); a pair
    estimated above it runs alone. A worker killed by SIGKILL
    is reported as probably out of memory, after its pair was tried once
    more, alone.

    With `update=True` a pair whose output is a regular file modified
    after its input (equal times count as not after) is skipped, as make
    and cp -u do: its Outcome has neither size nor error (`skipped` is
    True). Only the two files' times are read. A change of options is not
    seen in them, so re-run without `update` after changing sizes or
    quality.

    `executor` takes any concurrent.futures.Executor instead (a
    ProcessPoolExecutor of your own, or a Dask client's get_executor() to
    use a cluster; a ThreadPoolExecutor works but gains nothing, since calls
    wait for each other); `memory` then has no effect.
    """
    outcomes = _outcomes(pairs, max_width, max_height, executor, quality, filter, shrink_only, memory,
                         auto_orient, library_decode, update, _intake.photo_flags(None, keep_metadata, keep_gps),
                         colour_convert)
    next(outcomes)
    return [outcome for _, outcome in sorted(outcomes, key=lambda item: item[0])]
