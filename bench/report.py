#!/usr/bin/env python3
"""Writes docs/benchmarks.md and its chart from the results of one run of
vorlix_bench (--bench), of instructions.py (--instructions), of fit_all.py
(--fit-all) and of the comparisons with the peers in bench/peers/ (--peers,
--folders; bench/peers/page.py writes their sections). The build-option
study is finished: its conclusions are the fixed text of
bench/build-options.md, copied into the page as they are.

Usage: report.py --bench B.json --peers P.json [--instructions I.json]
                 --out docs/benchmarks.md --chart docs/benchmarks.png
"""
import argparse
import datetime
import json
import os
import platform
import subprocess

from cells import mb, yes
from peers import page as peers_page


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def compiler():
    try:
        return subprocess.run(["c++", "--version"], capture_output=True, text=True).stdout.splitlines()[0]
    except (OSError, IndexError):
        return "unknown"


def load_averages(values):
    """The 1, 5 and 15-minute load averages as the page prints them: two decimals at most."""
    return str([round(v, 2) for v in values])


def load_note():
    # Written right after the run, the 15-minute load average spans most of it.
    try:
        load = os.getloadavg()[2]
    except OSError:
        return "its load during this run was not recorded"
    return "the load average over the last 15 minutes of this run was %.1f on %d cores" % (
        load, os.cpu_count() or 0)


def verdict_rows(bench):
    v = bench["verdicts"]
    rows = [
        ("Every operation succeeded", v["all_ran"]),
        ("Outputs byte-identical to stb called directly, every workload", v["identical"]),
        ("Median CPU-time ratio vorlix/stb-direct at most 1.02, every workload", v["time_1_02"]),
        ("Peak memory (heap held by the operation) at most stb-direct's plus 2 percent, every workload", v["memory_2_percent"]),
        ("Every operation opens its input once and reads it once", v["opens"]),
        ("First call after loading costs no more than later calls (beyond what stb-direct's first call costs too)", v["first_call"]),
    ]
    out = ["| Target | Met |", "|---|---|"]
    out += ["| %s | %s |" % (text, yes(ok)) for text, ok in rows]
    return out


def stb_table(bench):
    out = ["| Workload | vorlix ms | stb-direct ms | wall ratio | p25-p75 | CPU ratio | p25-p75 | decode ms | resample ms | encode ms | added ms | heap peak vorlix MB | heap peak stb MB | heap ratio | RSS peak vorlix MB | RSS peak stb MB | RSS ratio | identical |",
           "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|"]
    for w in bench["workloads"]:
        mem = w["peak_a_kb"] / w["peak_b_kb"] if w["peak_b_kb"] else 0
        heap = w.get("heap_a_kb", 0) / w["heap_b_kb"] if w.get("heap_b_kb") else 0
        out.append("| `%s` | %.1f | %.1f | %.4f | %.4f-%.4f | %.4f | %.4f-%.4f | %.1f | %.1f | %.1f | %+.2f | %s | %s | %.4f | %s | %s | %.4f | %s |" % (
            w["name"], w["a_ms"], w["b_ms"], w["ratio_median"], w["ratio_p25"], w["ratio_p75"],
            w.get("cpu_ratio_median", 0), w.get("cpu_ratio_p25", 0), w.get("cpu_ratio_p75", 0),
            w["decode_ms"], w["resample_ms"], w["encode_ms"], w["added_ms"],
            mb(w.get("heap_a_kb", 0)), mb(w.get("heap_b_kb", 0)), heap, mb(w["peak_a_kb"]),
            mb(w["peak_b_kb"]), mem, yes(w["identical"])))
    return out


def labels(bench):
    out = ["| Workload | What it does |", "|---|---|"]
    out += ["| `%s` | %s |" % (w["name"], w["label"]) for w in bench["workloads"]]
    return out


def opens_table(bench):
    out = ["| Workload | vorlix: opens of the input | of them full reads | stb-direct: opens | full reads |",
           "|---|---:|---:|---:|---:|"]
    for w in bench["workloads"]:
        if w["opens"] >= 0:
            out.append("| `%s` | %d | %d | %d | %d |" % (w["name"], w["opens"], w["full_reads"],
                                                       w["other_opens"], w["other_full_reads"]))
    return out


def first_call(bench):
    fc = bench.get("first_call")
    if not fc:
        return ["Not measured in this run."]
    med = lambda v: sorted(v)[len(v) // 2]
    ms = lambda v: ", ".join("%.1f" % (t * 1e3) for t in v)
    return [
        "Workload `%s`, each side in fresh processes (%d runs each, alternating). Loading the "
        "library with `dlopen` took %.2f ms." % (fc["workload"], len(fc["library_first_over_later"]), fc["load_s"] * 1e3),
        "",
        "| | CPU time of each call of the first run, ms | first call / median later call (median over runs) |",
        "|---|---|---:|",
        "| vorlix | %s | %.4f |" % (ms(fc["library_s"]), med(fc["library_first_over_later"])),
        "| stb-direct | %s | %.4f |" % (ms(fc["other_s"]), med(fc["other_first_over_later"])),
        "",
        "A first call in a fresh process pays for cold caches and first-touch page faults on both "
        "sides; the library does no work of its own on its first call (no lazy set-up, no tables "
        "built on first use), which is what the comparison checks.",
    ]



def fit_all_section(path):
    """The Python package's fit_all() over every core against a loop of fit()."""
    md = ["## The Python package: `fit_all` on every core", ""]
    if not path or not os.path.exists(path):
        return md + ["Not measured in this run (`bench/fit_all.py` needs the corpus).", ""]
    r = json.load(open(path))
    md += ["`bench/fit_all.py`: %s. A sequential loop of `vorlix.fit` in one process against "
           "`vorlix.fit_all` with its default executor (a process pool, one worker per CPU the "
           "process may use; its start-up is part of the time), the process pinned to 1, 2, 4, 8 "
           "and all CPUs in turn. Median of %d runs; outputs byte-identical to the loop's. "
           "Target: at least 0.7 x cores times the loop's speed, up to 8 cores. Load average "
           "%s before, %s after." % (r["workload"], r["repeat"], load_averages(r["loadavg_before"]),
                                      load_averages(r["loadavg_after"])), "",
           "Sequential loop: %.2f s." % r["sequential_s"], "",
           "| CPUs | workers | time (s) | speed-up | target | met |", "|---:|---:|---:|---:|---:|---|"]
    md += ["| %d | %d | %.2f | %.2f | %.2f | %s |" % (x["cores"], x["workers"], x["seconds"], x["speedup"],
                                                      x["target"], yes(x["meets_target"])) for x in r["fit_all"]]
    if r.get("worker_rss"):
        w = r["worker_rss"]
        md += ["", "One pool worker: %.1f MiB resident after loading the library, %.1f MiB at its peak "
               "fitting `%s`, the corpus photo with the most pixels." % (w["after_load_mib"], w["peak_mib"],
                                                                       w["photo"])]
    if r.get("dask"):
        d = r["dask"]
        md += ["", "On a Dask `LocalCluster` of %d worker processes with %d thread each: %.2f s; each "
               "worker %s MiB resident when idle, %s MiB at its peak." % (
                   d["workers"], d["threads_per_worker"], d["seconds"],
                   " and ".join("%.1f" % v for v in d["idle_rss_mib"]),
                   " and ".join("%.1f" % v for v in d["peak_rss_mib"]))]
    return md + [""]


def runs_note(folder):
    """Which run measured each table: scripts/bench.sh stamps every table it
    runs with the commit, the start and end (UTC) and the seconds taken."""
    if not folder or not os.path.isdir(folder):
        return []
    stamps = []
    for name in os.listdir(folder):
        with open(os.path.join(folder, name)) as f:
            fields = f.read().split()
        if len(fields) == 4:
            stamps.append((fields[1], name, fields))
    runs = {}
    for start, name, (commit, _, end, seconds) in sorted(stamps):  # in the order they ran
        runs.setdefault((commit, start[:10]), []).append("%s (%s to %s, %s s)" % (name, start[11:], end, seconds))
    if not runs:
        return []
    if len(runs) == 1:
        (commit, day), tables = next(iter(runs.items()))
        return ["From one run at commit %s on %s: %s." % (commit, day, ", ".join(tables))]
    return ["The tables come from %d runs of the script (`--only` runs again only the tables it names):" %
            len(runs), ""] + ["- commit %s on %s: %s" % (c, d, ", ".join(t)) for (c, d), t in sorted(runs.items())]


def builds_section():
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "build-options.md")) as f:
        return f.read().rstrip("\n").split("\n")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench", required=True)
    ap.add_argument("--peers")
    ap.add_argument("--instructions")
    ap.add_argument("--out", required=True)
    ap.add_argument("--chart", required=True)
    ap.add_argument("--folders", help="folder holding bench/peers/folders.py's folders.md and its plot")
    ap.add_argument("--fit-all", help="bench/fit_all.py's JSON")
    ap.add_argument("--stamps", help="scripts/bench.sh's folder of stamps: when each table was measured")
    args = ap.parse_args()
    bench = json.load(open(args.bench))
    peers = json.load(open(args.peers)) if args.peers and os.path.exists(args.peers) else None
    instr = json.load(open(args.instructions)) if args.instructions and os.path.exists(args.instructions) else None
    has_chart = bool(peers) and peers_page.chart(peers, args.chart)
    chart_name = os.path.basename(args.chart)
    now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")

    md = ["# Benchmarks", "",
          "Generated by `./scripts/bench.sh` on %s on this machine: %s, "
          "%d cores, Linux %s, %s. Do not edit by hand; run the script again." % (
              now, cpu_model(), os.cpu_count() or 0, platform.release(), compiler()),
          ""] + runs_note(args.stamps) + [
          "",
          "Decoding, resampling and encoding are stb's (stb_image 2.30, stb_image_write 1.16, "
          "stb_image_resize2 2.12, compiled into the library). The time stb itself needs for a job "
          "is therefore the limit the library approaches with the portable build; everything it adds "
          "(the header probe of the fitting operations, path handling, the checked writer, the "
          "temporary file and rename, the second open of the input) is overhead, measured here "
          "against stb called directly with the same configuration.", "",
          "## How it is measured", "",
          "- `bench/vorlix_bench` (Google Benchmark) runs every workload through the public API and "
          "through stb called directly (`bench/stb_direct.cpp`: `stbi_load`, `stbir_resize_extended` "
          "with the same filter set-up, `stbi_write_*` to the file), alternating the two in one "
          "process, %d pairs per workload, pinned to one core. Each ratio is the median of the "
          "per-pair ratios vorlix/stb-direct; p25-p75 shows the noise. Both the wall time and the "
          "CPU time of the calling thread (user and system) are taken; the target is judged on "
          "the CPU time, because this machine is shared with other engineers' builds and fuzzers "
          "(%s) and the wall time of a pinned process still "
          "grows whenever the scheduler lets another process onto its core." % (bench["pairs"], load_note()),
          "- Outputs already exist when a measured call runs, so the library takes its slowest "
          "path every time: a temporary file renamed over the old output.",
          "- The stages (decode, resample, encode including the write) are those of stb-direct; "
          "*added* is vorlix's time less the sum of those stages in the same pair (negative values "
          "are noise).",
          "- Peak memory: each operation in a fresh process (the benchmark runs itself again); "
          "both sides load the library first so that their processes start alike, run the "
          "operation once to touch their code and settle the heap, reset the peak "
          "(`/proc/self/clear_refs`), run it again and read `VmHWM`: the peak resident size of a "
          "process that is doing that operation. These processes preload `bench/interpose.cpp`, "
          "whose `malloc`, `calloc`, `realloc` and `free` take precedence over the C library's "
          "for the program and the loaded library alike and follow the bytes held from the heap "
          "during the second run; the target is judged "
          "on that heap peak. The resident peak is shown too: it also holds the code pages each "
          "side touched, and the library's own code (its copy of stb and its own modules, mapped "
          "by the kernel in 64 KiB runs around each fault) makes it a few hundred KiB larger "
          "than stb-direct's, whose stb copy sits in the benchmark program. Median of %d runs "
          "per side." % bench.get("memory_runs", 3),
          "- Opens: in another fresh process with the same preloaded module, whose `open`, "
          "`openat`, `fopen`, `fdopen`, `read`, `fread`, `close` and `fclose` count the openings "
          "of the input path and the bytes each reads, however it is opened (stb-direct with "
          "`fopen`, the library with `open` and `fdopen`) "
          "(the timed process runs without it: replacing the allocator there changed the "
          "times it measured); a *full read* is one that reads at least half "
          "of the file (a decode), the others are header probes.",
          "- Inputs are made by the benchmark (photo-like gradients, edges and noise; the RGBA one "
          "with alpha from opaque to fully transparent) plus the photographs of `../shared/corpus/photos` "
          "when present (skipped otherwise).",
          "", "## Targets", ""]
    md += verdict_rows(bench)
    over = [(w["name"], w.get("cpu_ratio_median", 0)) for w in bench["workloads"]
            if w.get("cpu_ratio_median", 0) > 1.02]
    if over:
        md += ["", "Above 1.02 in CPU time: " + ", ".join("`%s` %.4f" % o for o in over) + ". "
               "The library's copy of stb is hardened against hostile files (zeroed allocations, "
               "zeroed stack variables, reading through its own callbacks), where stb-direct "
               "calls stb as it comes. The causes counted so far: `calloc` clearing blocks stb "
               "then overwrites (the section on build options measures the zeroed allocations "
               "alone at up to about 3 percent on PNG workloads; kept, since corrupt files leave "
               "parts of an image unwritten), the zeroed stack (within noise), and loading "
               "libstdc++ and libgcc_s in each process (1.7 M instructions and 43 page faults "
               "per process). Clearing the growth of stb's buffers, a memset of each PNG's whole "
               "compressed data (11.9 MB on W3), is no longer done: stb writes every byte of a growth before reading it "
               "(`bench/builds.py` and the proof are in "
               "[robustness.md](robustness.md#buffers-stb-grows))."]
    md += ["", "## vorlix against stb called directly", ""]
    md += labels(bench) + [""] + stb_table(bench)
    if instr and instr.get("rows"):
        md += ["", "### Instructions executed", "",
               "`bench/instructions.py` runs one operation per side under valgrind's callgrind "
               "(the whole `vorlix_bench --child=once` process, start-up and loading the library "
               "alike on both sides). The counts do not move with the machine's load; they leave "
               "out memory stalls, page faults and kernel work, which is where clearing memory "
               "costs most. `callgrind_annotate` on the two sides' outputs shows where a "
               "difference lies; on W6, when this page was first written, it was `memset` (the "
               "zeroed allocations and zeroed stack arrays of the hardened stb), the library's "
               "checked write callback, and the JPEG writer's own zeroed stack arrays.", "",
               "| Workload | vorlix | stb-direct | ratio |", "|---|---:|---:|---:|"]
        md += ["| `%s` | %d | %d | %.4f |" % (r["workload"], r["vorlix"], r["stb"], r["ratio"])
               for r in instr["rows"]]
    md += ["", "### How often the input is opened and read", ""] + opens_table(bench)
    md += ["", "`vorlix_fit`, `vorlix_thumbnail` and `vorlix_percent` take the size and the pixels "
           "from the same open file: one open, one full read, as `vorlix_exact`.",
           "", "### First call after loading", ""] + first_call(bench)
    md += peers_page.section(peers, has_chart, chart_name)
    md += peers_page.folders_section(args.folders, os.path.dirname(os.path.abspath(args.out)))
    md += fit_all_section(args.fit_all)
    md += builds_section()
    md += ["", "## Running it", "",
           "```sh", "./scripts/bench.sh            # build/bench, the benchmark, the peers, this page",
           "./scripts/bench.sh --quick    # only the speed-beside-quality, colour and format tables, fewer rounds",
           "./scripts/bench.sh --only quality,floor   # only these tables (--list names them), then this page",
           "```", "",
           "The benchmark alone: `build/bench/bench/vorlix_bench --benchmark_filter=W1` "
           "(`--pairs=N`, `--no-corpus`; `--list-workloads` prints the workloads as JSON)."]
    with open(args.out, "w") as f:
        f.write("\n".join(md) + "\n")


if __name__ == "__main__":
    main()
