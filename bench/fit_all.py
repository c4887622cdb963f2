#!/usr/bin/env python3
"""fit_all() with its default executor against a sequential loop of fit().

The workload: the five large photos of the corpus (photos/large, 17 to 24
megapixel progressive JPEGs) copied to 60 files, each fitted into 800 x 600
and written as JPEG. The sequential loop runs in this process; fit_all()
spreads the same pairs over its default process pool, whose start-up is
part of the time, as a caller pays it. Each run of either writes into its
own empty folder; the outputs of both are compared byte for byte.

With --cores 1,2,4,8 the process is pinned to that many CPUs for each
fit_all() run, so the default executor uses as many workers, as it would on
a machine with that many cores (on a shared machine, pinned workers cannot
move away from CPUs that other work keeps busy: note the load average). With --rss it measures the memory of one
worker fitting the photo with the most pixels; with --dask, the same on a Dask
LocalCluster of worker processes with one thread each.

Prints a table and one JSON line (also written to --json FILE).

    /usr/bin/python3 bench/fit_all.py [--library build/test/src/libvorlix.so.0]
        [--corpus ../shared/corpus] [--files 60] [--repeat 3] [--cores 1,2,4,8,all] [--rss] [--dask]
"""

import argparse
import concurrent.futures
import json
import multiprocessing
import os
import resource
import shutil
import statistics
import sys
import tempfile
import time

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir))
BOX = (800, 600)


def import_vorlix(library):
    if library:
        os.environ["VORLIX_LIBRARY"] = os.path.abspath(library)
    # The source tree's package, where no installed one comes first.
    sys.path.insert(0, os.path.join(ROOT, "bindings", "python"))
    import vorlix
    vorlix.load(library)
    return vorlix


def make_workload(corpus, count, work):
    photos_dir = os.path.join(corpus, "photos", "large")
    photos = sorted(os.path.join(photos_dir, n) for n in os.listdir(photos_dir) if n.lower().endswith(".jpg"))
    if not photos:
        raise SystemExit(f"fit_all bench: no photos in {photos_dir}")
    inputs = os.path.join(work, "in")
    os.mkdir(inputs)
    sources = []
    for n in range(count):
        source = os.path.join(inputs, f"{n:03d}-{os.path.basename(photos[n % len(photos)])}")
        shutil.copyfile(photos[n % len(photos)], source)
        sources.append(source)
    return photos, sources


def pairs_into(sources, folder):
    os.mkdir(folder)
    return [(s, os.path.join(folder, os.path.splitext(os.path.basename(s))[0] + ".jpg")) for s in sources]


def timed(function):
    start = time.perf_counter()
    result = function()
    return time.perf_counter() - start, result


def read_all(pairs):
    out = []
    for _, destination in pairs:
        with open(destination, "rb") as f:
            out.append(f.read())
    return out


def memory_mib():
    """This process's resident memory now and at its peak, in MiB. VmHWM
    starts afresh at exec, where ru_maxrss keeps the forking parent's."""
    values = {}
    with open("/proc/self/status") as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                values[key] = int(rest.split()[0]) / 1024
    return values["VmRSS"], values["VmHWM"]


def worker_rss(library, photo):
    """In a fresh process: resident MiB after loading vorlix, and the peak
    while fitting `photo` as a worker does."""
    vorlix = import_vorlix(library)
    idle, _ = memory_mib()
    out = os.path.join(tempfile.gettempdir(), f"vorlix-rss-{os.getpid()}.jpg")
    vorlix.fit(photo, out, *BOX)
    os.remove(out)
    return idle, memory_mib()[1]


def measure_dask(vorlix, sources, work, results):
    import distributed
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address=None, silence_logs=40) as cluster, \
            distributed.Client(cluster) as client:
        idle = client.run(memory_mib)
        pairs = pairs_into(sources, os.path.join(work, "dask"))
        seconds, outcomes = timed(lambda: vorlix.fit_all(pairs, *BOX, executor=client.get_executor()))
        failed = [o for o in outcomes if o.error]
        if failed:
            raise SystemExit(f"fit_all bench: {failed[0].input}: {failed[0].error}")
        peaks = client.run(memory_mib)
    results["dask"] = {
        "workers": 2, "threads_per_worker": 1, "seconds": round(seconds, 3),
        "idle_rss_mib": [round(v[0], 1) for v in idle.values()],
        "peak_rss_mib": [round(v[1], 1) for v in peaks.values()],
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--library", help="libvorlix.so.0 to use (default: VORLIX_LIBRARY, then the usual search)")
    parser.add_argument("--corpus", default=os.path.join(ROOT, os.pardir, "shared", "corpus"))
    parser.add_argument("--files", type=int, default=60)
    parser.add_argument("--repeat", type=int, default=3, help="runs of each, the median is reported")
    parser.add_argument("--cores", default="all", help="comma-separated CPU counts for fit_all, or all")
    parser.add_argument("--rss", action="store_true", help="measure one worker's memory on the largest photo")
    parser.add_argument("--dask", action="store_true", help="also run on a 2-worker Dask LocalCluster")
    parser.add_argument("--json", help="write the JSON line to this file too")
    args = parser.parse_args()

    vorlix = import_vorlix(args.library)
    allowed = sorted(os.sched_getaffinity(0))
    counts = [len(allowed) if c == "all" else int(c) for c in args.cores.split(",")]
    if any(not 1 <= c <= len(allowed) for c in counts):
        raise SystemExit(f"fit_all bench: --cores must be from 1 to {len(allowed)}")

    work = tempfile.mkdtemp(prefix="vorlix-fit-all-")
    try:
        photos, sources = make_workload(args.corpus, args.files, work)
        results = {
            "workload": f"{args.files} copies of the {len(photos)} large corpus photos, fit into "
                        f"{BOX[0]}x{BOX[1]} JPEG", "files": args.files, "repeat": args.repeat,
            "cpus_allowed": len(allowed), "loadavg_before": [round(v, 2) for v in os.getloadavg()],
            "python": sys.version.split()[0], "library": vorlix._loader.library_file(),
        }
        read_all([(None, s) for s in sources])  # into the page cache

        # Not pinned: on a shared machine the scheduler finds the loop the
        # least busy CPU, as it does for the workers of the "all" row.
        runs, reference = [], None
        for n in range(args.repeat):
            pairs = pairs_into(sources, os.path.join(work, f"seq-{n}"))
            seconds, _ = timed(lambda: [vorlix.fit(s, d, *BOX) for s, d in pairs])
            runs.append(seconds)
            reference = read_all(pairs)
        results["sequential_s"] = round(statistics.median(runs), 3)
        results["sequential_runs_s"] = [round(r, 3) for r in runs]

        results["fit_all"] = []
        for cores in counts:
            os.sched_setaffinity(0, allowed[:cores])
            runs = []
            for n in range(args.repeat):
                pairs = pairs_into(sources, os.path.join(work, f"all-{cores}-{n}"))
                seconds, outcomes = timed(lambda: vorlix.fit_all(pairs, *BOX))
                runs.append(seconds)
                failed = [o for o in outcomes if o.error]
                if failed:
                    raise SystemExit(f"fit_all bench: {failed[0].input}: {failed[0].error}")
                if read_all(pairs) != reference:
                    raise SystemExit("fit_all bench: fit_all wrote other bytes than the sequential loop")
            median = statistics.median(runs)
            speedup = results["sequential_s"] / median
            results["fit_all"].append({
                "cores": cores, "workers": min(cores, args.files), "seconds": round(median, 3),
                "runs_s": [round(r, 3) for r in runs], "speedup": round(speedup, 2),
                "speedup_per_core": round(speedup / cores, 2),
                "target": round(0.7 * min(cores, 8), 2), "meets_target": speedup >= 0.7 * min(cores, 8),
            })
        os.sched_setaffinity(0, allowed)

        if args.rss:
            largest = max(photos, key=lambda p: vorlix.info(p)["width"] * vorlix.info(p)["height"])
            spawn = multiprocessing.get_context("spawn")
            with concurrent.futures.ProcessPoolExecutor(1, mp_context=spawn) as pool:
                idle, peak = pool.submit(worker_rss, args.library or os.environ.get("VORLIX_LIBRARY"),
                                         largest).result()
            results["worker_rss"] = {"photo": os.path.basename(largest), "after_load_mib": round(idle, 1),
                                     "peak_mib": round(peak, 1)}
        if args.dask:
            measure_dask(vorlix, sources, work, results)
        results["loadavg_after"] = [round(v, 2) for v in os.getloadavg()]
    finally:
        shutil.rmtree(work)

    print(f"{results['workload']}; load average {results['loadavg_before'][0]} before, "
          f"{results['loadavg_after'][0]} after")
    print(f"sequential fit() loop: {results['sequential_s']:.2f} s")
    print(f"{'cores':>5} {'fit_all s':>10} {'speed-up':>9} {'per core':>9} {'target':>7}")
    for row in results["fit_all"]:
        print(f"{row['cores']:>5} {row['seconds']:>10.2f} {row['speedup']:>8.2f}x {row['speedup_per_core']:>9.2f} "
              f"{row['target']:>6.1f}x{'' if row['meets_target'] else '  (below)'}")
    if "worker_rss" in results:
        w = results["worker_rss"]
        print(f"one worker: {w['after_load_mib']} MiB after loading, {w['peak_mib']} MiB peak on {w['photo']}")
    if "dask" in results:
        d = results["dask"]
        print(f"Dask, 2 workers x 1 thread: {d['seconds']:.2f} s; RSS idle {d['idle_rss_mib']} MiB, "
              f"peak {d['peak_rss_mib']} MiB")
    line = json.dumps(results)
    print(line)
    if args.json:
        with open(args.json, "w") as f:
            f.write(line + "\n")


if __name__ == "__main__":
    main()
