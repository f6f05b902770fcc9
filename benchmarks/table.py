#!/usr/bin/env python3
"""Prints the benchmark table from Google Benchmark JSON files.

Each figure is a measured benchmark set against a floor measured in the same run (or against
another figure), as the ratio of their medians, and judged against its target. Nothing here
fails on a figure: the table only reports.

Results whose file name ends in ".shm.json" come from the run of the socket benchmarks over
shared memory (scripts/bench.sh); the first table is made of the others, and a second one sets
the figures of the two channels side by side, each judged against the shared-memory channel's
targets.

usage: table.py RESULT.json [RESULT.json ...] [--markdown]
"""

import json
import os
import sys

# (figure, measured run, baseline run, metric, comparison, target)
#   metric "time": real time per call, lower is better, ratio = measured / baseline;
#   metric "rate": calls per second, higher is better, ratio = measured / baseline;
#   metric "value:<counter>": a counter shown as it is, no baseline and no target.
PLACEMENTS = [("one_cpu", "pinned on one CPU"), ("two_cpus", "pinned on two CPUs")]


def pinned_figures():
    out = []
    for tag, label in PLACEMENTS:
        out += [
            ("tiny call getResourceId, %s, paired with its floor" % label, "pair/tiny/" + tag,
             None, "pair", "<=", 1.1),
            ("tiny call p99, %s, paired with its floor" % label, "pair/tiny/" + tag, None,
             "pair:p99", "<=" if tag == "one_cpu" else None, 1.2),
            ("tiny call getResourceId, %s, separate runs" % label, "karvi/tiny/" + tag,
             "floor/tiny/" + tag, "time", None, None),
            ("tiny call p99, %s, separate runs" % label, "karvi/tiny/" + tag, "floor/tiny/" + tag,
             "ratio:p99_us", None, None),
            ("getAllAttributes(1000) vs the API floor, %s, paired" % label,
             "pair/get_all_attributes/" + tag, None, "pair", "<=", 1.3),
            ("getAllAttributes(1000) vs the API floor, %s, separate runs" % label,
             "karvi/get_all_attributes/" + tag, "floor/get_api/" + tag, "time", None, None),
            ("getAllAttributes(1000) vs the plain floor (stretch), %s" % label,
             "karvi/get_all_attributes/" + tag, "floor/get_plain/" + tag, "time", "<=", 2.0),
            ("setMultipleAttribute(1000) vs the API floor, %s, paired" % label,
             "pair/set_multiple_attribute/" + tag, None, "pair", "<=", 1.3),
            ("setMultipleAttribute(1000) vs the API floor, %s, separate runs" % label,
             "karvi/set_multiple_attribute/" + tag, "floor/set_api/" + tag, "time", None, None),
            ("setMultipleAttribute(1000) vs the plain floor (stretch), %s" % label,
             "karvi/set_multiple_attribute/" + tag, "floor/set_plain/" + tag, "time", "<=", 2.0),
            ("listener called back during the call vs the tiny floor, %s, paired" % label,
             "pair/callback/" + tag, None, "pair", "<=", 2.2),
            ("Cap'n Proto's tiny call vs the tiny floor, %s" % label, "capnp/tiny/" + tag,
             "floor/tiny/" + tag, "time", None, None),
            ("Cap'n Proto's getAllAttributes(1000) vs the plain floor, %s" % label,
             "capnp/get_all_attributes/" + tag, "floor/get_plain/" + tag, "time", None, None),
            ("getAllAttributes(1000) vs Cap'n Proto's, %s, paired" % label,
             "pair/capnp_get_all_attributes/" + tag, None, "pair",
             "<" if tag == "two_cpus" else None, 1.0),
        ]
    return out


# The idle connection's run: both processes' counters over its idle time, cpu_us and wakeups
# their sums (load() adds them).
IDLE = "karvi/idle_connection/iterations:1/repeats:1/manual_time"

# (figure, measured run, baseline run, metric, comparison, target)
#   metric "time": real time per call, lower is better, ratio = measured / baseline;
#   metric "rate": calls per second, higher is better, ratio = measured / baseline;
#   metric "ratio:<counter>": a counter of both runs, ratio = measured / baseline;
#   metric "value:<counter>": a counter shown as it is, no baseline;
#   metric "pair" and "pair:p99": a paired run, which measured the library's call and the floor's
#   in alternating batches; its own counters give both sides and the ratio of each repetition,
#   and the table shows the median of each over the repetitions.
FIGURES = pinned_figures() + [
    ("8 threads on one connection vs 8 threads pipelined on one raw socket (calls/s, unpinned)",
     "karvi/tiny_threads/real_time/threads:8", "floor/tiny_pipelined/real_time/threads:8", "rate",
     ">=", 1.2),
    ("8 threads on one connection vs one thread (calls/s, unpinned)",
     "karvi/tiny_threads/real_time/threads:8", "karvi/tiny_threads/real_time/threads:1", "rate",
     None, None),
    ("fan-in, 1 client process (calls/s)", "karvi/fanin/1/manual_time",
     "floor/fanin/1/manual_time", "rate", None, None),
    ("fan-in, 8 client processes (calls/s)", "karvi/fanin/8/manual_time",
     "floor/fanin/8/manual_time", "rate", None, None),
    ("fan-in, 64 client processes (calls/s)", "karvi/fanin/64/manual_time",
     "floor/fanin/64/manual_time", "rate", None, None),
    ("shared-memory ring round trip vs a socket pair's, pinned on one CPU",
     "shm/ring_tiny/one_cpu/spin_us:5/real_time", "shm/socket_tiny/one_cpu/real_time", "time",
     None, None),
    ("shared-memory ring round trip vs a socket pair's, pinned on two CPUs (no spin there)",
     "shm/ring_tiny/two_cpus/spin_us:5/real_time", "shm/socket_tiny/two_cpus/real_time", "time",
     None, None),
    ("shared-memory ring round trip vs a socket pair's, pinned on two CPUs, spinning 5 us",
     "shm/ring_tiny_spinning/two_cpus/spin_us:5/real_time", "shm/socket_tiny/two_cpus/real_time",
     "time", None, None),
    ("in-process tiny call (ns)", "inprocess/tiny", None, "time", None, None),
    ("call counters of one end vs the tiny call (each end counts once)",
     "inprocess/call_counters", "karvi/tiny/one_cpu", "time", "<=", 0.01),
    ("in-process heap allocations per call", "inprocess/tiny", None, "value:allocs_per_call",
     "<=", 2.0),
    ("in-process heap blocks left after all calls", "inprocess/tiny", None,
     "value:live_blocks_growth", "<=", 0.0),
    ("in-process getAllAttributes, 1000 items (us)", "inprocess/get_all_attributes", None,
     "time", "<=", 100e3),
    ("in-process getAllAttributes, heap allocations per call", "inprocess/get_all_attributes",
     None, "value:allocs_per_call", None, None),
    ("in-process setMultipleAttribute, 1000 items", "inprocess/set_multiple_attribute", None,
     "time", None, None),
    ("in-process setMultipleAttribute, heap allocations per call",
     "inprocess/set_multiple_attribute", None, "value:allocs_per_call", None, None),
    ("server RSS, 1000 idle connections (KiB)", "karvi/idle_connections/iterations:1/repeats:1", None,
     "value:server_rss_kib", None, None),
    ("server RSS per idle connection (KiB)", "karvi/idle_connections/iterations:1/repeats:1", None,
     "value:server_kib_per_connection", None, None),
    ("server RSS per live stub, 100,000 stubs (bytes)", "karvi/live_stubs/iterations:1/repeats:1", None,
     "value:server_bytes_per_stub", None, None),
    ("client RSS per live proxy, 100,000 proxies (bytes)", "karvi/live_stubs/iterations:1/repeats:1", None,
     "value:client_bytes_per_proxy", None, None),
    ("idle connection: processor time of both processes while it is idle (us)", IDLE, None,
     "value:cpu_us", None, None),
    ("idle connection: wake-ups of both processes while it is idle", IDLE, None,
     "value:wakeups", None, None),
]

UNIT_TO_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}

COMPARE = {"<=": lambda a, b: a <= b, "<": lambda a, b: a < b, ">=": lambda a, b: a >= b}


def load(paths):
    """Run name -> chosen entry: the median aggregate if present, else the single run."""
    runs = {}
    medians = {}
    for path in paths:
        with open(path) as handle:
            data = json.load(handle)
        for entry in data.get("benchmarks", []):
            name = entry.get("run_name", entry["name"])
            if entry.get("run_type") == "aggregate":
                if entry.get("aggregate_name") == "median":
                    medians[name] = entry
            elif name not in runs:
                runs[name] = entry
    runs.update(medians)
    idle = runs.get(IDLE)
    if idle is not None and "client_cpu_us" in idle:
        idle["cpu_us"] = idle["client_cpu_us"] + idle["server_cpu_us"]
        idle["wakeups"] = idle["client_wakeups"] + idle["server_wakeups"]
    return runs, data.get("context", {})


def metric_value(entry, metric):
    if entry is None:
        return None
    if metric == "time":
        return entry["real_time"] * UNIT_TO_NS[entry.get("time_unit", "ns")]
    if metric.startswith("ratio:"):
        return entry.get(metric.split(":", 1)[1])
    if metric == "rate":
        # Rate counters are per CPU second unless the benchmark measured wall time; a call that
        # blocks is judged by the wall clock, so one thread's rate comes from its real time.
        if "real_time" in entry["name"] or "manual_time" in entry["name"]:
            return entry.get("items_per_second")
        return 1e9 / (entry["real_time"] * UNIT_TO_NS[entry.get("time_unit", "ns")])
    counter = metric.split(":", 1)[1]
    return entry.get(counter)


def percentiles(entry):
    """ " (p50 X, p99 Y)" for a run that reports them."""
    if entry is None or "p50_us" not in entry:
        return ""
    return " (p50 %.1f, p99 %.1f us)" % (entry["p50_us"], entry["p99_us"])


def show(value, metric):
    if value is None:
        return "-"
    if metric.startswith("ratio:"):
        return "%.1f us" % value
    if metric == "time":
        if value >= 1e6:
            return "%.2f ms" % (value / 1e6)
        if value >= 1e3:
            return "%.2f us" % (value / 1e3)
        return "%.0f ns" % value
    if metric == "rate":
        return "%.0f/s" % value
    return "%.2f" % value if abs(value) < 100 else "%.0f" % value


def shown_ratio(ratio):
    """Two decimals; small ratios (a cost against a whole call) keep three significant digits."""
    if ratio is None:
        return "-"
    return "%.2fx" % ratio if ratio >= 0.1 else "%.3gx" % ratio


def paired(entry, metric):
    """The library's side, the floor's side and their ratio from a paired run."""
    if entry is None or "ratio" not in entry:
        return None, None, None, "", ""
    if metric == "pair:p99":
        return (entry["karvi_p99_us"], entry["floor_p99_us"], entry["p99_ratio"], "", "")
    side = " (p50 %.1f, p99 %.1f us)"
    return (entry["karvi_us"] * 1e3, entry["floor_us"] * 1e3, entry["ratio"],
            side % (entry["karvi_p50_us"], entry["karvi_p99_us"]),
            side % (entry["floor_p50_us"], entry["floor_p99_us"]))


def rows(runs):
    cores = os.cpu_count() or 1
    out = []
    for figure, measured, baseline, metric, comparison, target in FIGURES:
        if metric.startswith("pair"):
            value, base, ratio, extra, base_extra = paired(runs.get(measured), metric)
            unit = "ratio:" if metric == "pair:p99" else "time"
            verdict, shown_target = "-", "-"
            if comparison is not None and ratio is not None:
                verdict = "met" if COMPARE[comparison](ratio, target) else "missed"
                shown_target = "%s %gx" % (comparison, target)
            out.append([figure, show(value, unit) + extra, show(base, unit) + base_extra,
                        shown_ratio(ratio), shown_target, verdict])
            continue
        value = metric_value(runs.get(measured), metric)
        base_metric = metric if metric in ("time", "rate") or metric.startswith("ratio:") else None
        base = metric_value(runs.get(baseline), base_metric) if baseline else None
        ratio = value / base if value is not None and base else None
        if "vs 8 threads pipelined" in figure and cores < 4:
            comparison = None  # the target applies to machines with 4 or more cores
        judged = ratio if baseline else value
        if comparison is None or judged is None:
            verdict = "-"
            shown_target = "-"
        else:
            verdict = "met" if COMPARE[comparison](judged, target) else "missed"
            if baseline:
                shown_target = "%s %gx" % (comparison, target)
            elif metric == "time" and target >= 1e3:
                shown_target = "%s %.0f us" % (comparison, target / 1e3)
            else:
                shown_target = "%s %.1f" % (comparison, target)
        extra = metric == "time"
        shown = show(value, metric) + (percentiles(runs.get(measured)) if extra else "")
        shown_base = "-"
        if baseline:
            shown_base = show(base, base_metric) + (percentiles(runs.get(baseline)) if extra else "")
        out.append([figure, shown, shown_base,
                    shown_ratio(ratio), shown_target, verdict])
    return out


# ---- The two channels side by side ----
#
# Each row: (figure, shown target, cell, judge). cell(runs) gives a value and its text for one
# channel's runs; judge(value, socket value) gives the verdict, or None for no target.


def pair_cell(name):
    """A paired run's ratio, with both sides' means and the library's percentiles."""
    def cell(runs):
        entry = runs.get(name)
        if entry is None or "ratio" not in entry:
            return None, "-"
        return entry["ratio"], "%s (%.1f us against %.1f us; p50 %.1f, p99 %.1f us)" % (
            shown_ratio(entry["ratio"]), entry["karvi_us"], entry["floor_us"],
            entry["karvi_p50_us"], entry["karvi_p99_us"])
    return cell


def p99_cell(name):
    """The library's p99 in a paired run over its own median."""
    def cell(runs):
        entry = runs.get(name)
        if entry is None or not entry.get("karvi_p50_us"):
            return None, "-"
        ratio = entry["karvi_p99_us"] / entry["karvi_p50_us"]
        return ratio, "%s (p99 %.1f us, p50 %.1f us)" % (
            shown_ratio(ratio), entry["karvi_p99_us"], entry["karvi_p50_us"])
    return cell


def callback_cell(tag):
    """The callback during a call over the same channel's tiny call, both paired runs."""
    def cell(runs):
        callback, tiny = runs.get("pair/callback/" + tag), runs.get("pair/tiny/" + tag)
        if callback is None or tiny is None or "karvi_us" not in callback or "karvi_us" not in tiny:
            return None, "-"
        ratio = callback["karvi_us"] / tiny["karvi_us"]
        return ratio, "%s (%.1f us against %.1f us)" % (
            shown_ratio(ratio), callback["karvi_us"], tiny["karvi_us"])
    return cell


def ratio_cell(measured, baseline, metric):
    """Two separate runs' ratio, with the measured figure."""
    def cell(runs):
        value = metric_value(runs.get(measured), metric)
        base = metric_value(runs.get(baseline), metric)
        if value is None or not base:
            return None, "-"
        return value / base, "%s (%s)" % (shown_ratio(value / base), show(value, metric))
    return cell


def idle_cell(runs):
    """Both processes' processor time while the connection is idle, and their wake-ups."""
    entry = runs.get(IDLE)
    if entry is None or "cpu_us" not in entry:
        return None, "-"
    return entry["cpu_us"], "%.0f us (client %.0f, server %.0f; %d + %d wake-ups; %.2f s)" % (
        entry["cpu_us"], entry["client_cpu_us"], entry["server_cpu_us"],
        entry["client_wakeups"], entry["server_wakeups"], entry["idle_s"])


def at_most(target):
    return lambda value, _: value <= target


def at_least(target):
    return lambda value, _: value >= target


def below_socket(value, socket):
    return None if socket is None or value is socket else value < socket


# Processor time of an idle connection that counts as measurable beyond the socket's: a
# millisecond over the idle time, 0.02 % of a processor over 5 s.
IDLE_MEASURABLE_US = 1000.0


def idle_judge(value, socket):
    if socket is None or value is socket:
        return None
    return value <= socket + IDLE_MEASURABLE_US


def channel_figures():
    out = []
    for tag, label in PLACEMENTS:
        two = tag == "two_cpus"
        out += [
            ("tiny call vs the raw socket floor, %s, paired" % label,
             "<= 0.1x" if two else "<= 0.6x", pair_cell("pair/tiny/" + tag),
             at_most(0.1 if two else 0.6)),
            ("tiny call p99 vs its own median, %s" % label, "<= 3x" if two else "-",
             p99_cell("pair/tiny/" + tag), at_most(3.0) if two else None),
            ("callback during a call vs the same channel's tiny call, %s" % label, "<= 2.5x",
             callback_cell(tag), at_most(2.5)),
            ("getAllAttributes(1000) vs the API floor, %s, paired" % label,
             "below the socket's", pair_cell("pair/get_all_attributes/" + tag), below_socket),
            ("getAllAttributes(1000) vs Cap'n Proto's, %s, paired" % label,
             "< 1x" if two else "-", pair_cell("pair/capnp_get_all_attributes/" + tag),
             (lambda value, _: value < 1.0) if two else None),
            ("getAllAttributes(1000) vs the plain floor, %s" % label, "-",
             ratio_cell("karvi/get_all_attributes/" + tag, "floor/get_plain/" + tag, "time"),
             None),
            ("Cap'n Proto's getAllAttributes(1000) vs the plain floor, %s" % label, "-",
             ratio_cell("capnp/get_all_attributes/" + tag, "floor/get_plain/" + tag, "time"),
             None),
            ("Cap'n Proto's tiny call vs the tiny floor, %s" % label, "-",
             ratio_cell("capnp/tiny/" + tag, "floor/tiny/" + tag, "time"), None),
        ]
    out += [
        ("8 threads on one connection vs 8 threads pipelined on one raw socket (unpinned)",
         ">= 2x", ratio_cell("karvi/tiny_threads/real_time/threads:8",
                             "floor/tiny_pipelined/real_time/threads:8", "rate"), at_least(2.0)),
        ("idle connection: processor time of both processes while it is idle",
         "socket's + %.0f us" % IDLE_MEASURABLE_US, idle_cell, idle_judge),
    ]
    return out


def channel_rows(socket, shm):
    out = []
    for figure, target, cell, judge in channel_figures():
        row = [figure, target]
        socket_value = cell(socket)[0]
        for runs in (socket, shm):
            value, text = cell(runs)
            verdict = None
            if judge is not None and value is not None:
                verdict = judge(value, socket_value if runs is shm else value)
            row += [text, "-" if verdict is None else ("met" if verdict else "missed")]
        out.append(row)
    return out


def print_table(header, table, markdown):
    if markdown:
        print("| " + " | ".join(header) + " |")
        print("|" + "|".join("---" for _ in header) + "|")
        for row in table:
            print("| " + " | ".join(row) + " |")
    else:
        widths = [max(len(str(r[i])) for r in table + [header]) for i in range(len(header))]
        for row in [header] + table:
            print("  ".join(str(c).ljust(w) for c, w in zip(row, widths)).rstrip())


def load_average(paths):
    """The load average bench.sh kept beside the results at the end of the run."""
    try:
        with open(os.path.join(os.path.dirname(paths[0]), "loadavg")) as handle:
            return handle.read().split()[0]
    except OSError:
        return "?"


def main(argv):
    markdown = "--markdown" in argv
    paths = [a for a in argv[1:] if a != "--markdown"]
    if not paths:
        print(__doc__, file=sys.stderr)
        return 2
    shm_paths = [p for p in paths if p.endswith(".shm.json")]
    socket_paths = [p for p in paths if p not in shm_paths]
    runs, context = load(socket_paths) if socket_paths else ({}, {})
    header = ["figure", "median", "floor median", "ratio", "target", "met/missed"]
    table = rows(runs)
    print("%s, %d cores (%s), load average %s at the end of the run (other programs on this "
          "machine load it too)" % (context.get("date", "?"), os.cpu_count() or 1,
                                    context.get("host_name", "?"), load_average(paths)))
    print("Pinned figures: both processes on one CPU, and client and server each on a CPU of its "
          "own; the targets are judged in both modes. Threads and fan-in run unpinned.")
    print_table(header, table, markdown)
    shm_runs, shm_context = load(shm_paths) if shm_paths else ({}, {})
    print()
    print("The socket and shared memory side by side: the socket benchmarks run once over each "
          "(BRENN_SHM=off, from %s, and on, from %s), medians of each run, both columns judged "
          "against the shared-memory channel's targets; Cap'n Proto runs on its own socket in "
          "both runs." % (context.get("date", "?"), shm_context.get("date", "?")))
    print_table(["figure", "target", "socket", "met/missed", "shared memory", "met/missed"],
                channel_rows(runs, shm_runs), markdown)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
