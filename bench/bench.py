#!/usr/bin/env python3
"""The benchmark's plan and its report.

  bench.py plan FLOORS             what to measure, for in-sandbox.sh:
                                     command ID STATE ARGUMENTS...
                                     part PROGRAM ARGUMENTS...  (each distinct one)
                                     reads PATH...  (each distinct set)
  bench.py report FLOORS RESULTS   the table of figures and ratios, printed
                                   and written to RESULTS/table.txt and
                                   RESULTS/table.md

FLOORS is bench/floors.txt; RESULTS the directory the measurements went to
(hyperfine's JSON, /usr/bin/time's lines, strace's and valgrind's logs).
"""
import glob
import json
import os
import re
import statistics
import sys

# The targets: wall time and peak memory within these ratios.
WALL_TARGET = 1.2
RSS_TARGET = 1.2
ARM64_SIZE_TARGET = 200 * 1024


class Command:
    def __init__(self, cid, state, args):
        self.id = cid
        self.state = state
        self.args = args
        self.runs = []    # argv strings, with repeats
        self.reads = []   # paths, with repeats
        self.pauses = []  # microseconds


def load_floors(path):
    commands = {}
    every = Command("*", None, None)
    for number, raw in enumerate(open(path), 1):
        line = raw.split("#", 1)[0].split()
        if not line:
            continue
        kind, cid, rest = line[0], line[1], line[2:]
        if kind == "command":
            commands[cid] = Command(cid, rest[0], " ".join(rest[1:]))
            continue
        target = every if cid == "*" else commands.get(cid)
        if target is None or not rest:
            sys.exit(f"{path}:{number}: unknown command or empty line")
        if kind == "run":
            target.runs.append(" ".join(rest))
        elif kind == "read":
            target.reads.append(rest[0])
        elif kind == "pause":
            target.pauses.append(int(rest[0]))
        else:
            sys.exit(f"{path}:{number}: unknown kind {kind}")
    for c in commands.values():
        c.runs = every.runs + c.runs
        c.reads = every.reads + c.reads
        c.pauses = every.pauses + c.pauses
    return commands


def plan(floors):
    commands = load_floors(floors)
    parts = []
    for c in commands.values():
        print("command", c.id, c.state, c.args)
    for c in commands.values():
        for run in c.runs:
            if run not in parts:
                parts.append(run)
    for run in parts:
        print("part", run)
    read_sets = []
    for c in commands.values():
        if c.reads not in read_sets:
            read_sets.append(c.reads)
    for reads in read_sets:
        print("reads", " ".join(reads))


# ---- the report

class Timing:
    """Wall, user and system seconds of one hyperfine command, over every
    file that measured it."""

    def __init__(self):
        self.times = []
        self.user = 0.0
        self.system = 0.0

    def add(self, result):
        n = len(result["times"])
        # hyperfine gives user and system as means: weight them by runs.
        self.user += result["user"] * n
        self.system += result["system"] * n
        self.times += result["times"]

    @property
    def mean(self):
        return statistics.fmean(self.times)

    @property
    def sd(self):
        return statistics.stdev(self.times) if len(self.times) > 1 else 0.0

    @property
    def user_mean(self):
        return self.user / len(self.times)

    @property
    def system_mean(self):
        return self.system / len(self.times)


def load_timings(results):
    timings = {}
    for path in sorted(glob.glob(os.path.join(results, "hyperfine", "*.json"))):
        for result in json.load(open(path))["results"]:
            timings.setdefault(result["command"], Timing()).add(result)
    return timings


def rss_kb(path):
    """The median of /usr/bin/time's %M lines."""
    values = [int(line.split()[-1]) for line in open(path) if line.strip()]
    return statistics.median(values)


def spawned(path):
    """The programs the traced process started itself, as argv strings, in
    order, from `strace -f` output: its clone/fork/vfork children and the
    first program each of them ran."""
    lines = [line.rstrip("\n") for line in open(path)]
    pid_of = re.compile(r"^(\d+) +(.*)$")
    top = None
    children = []
    first_exec = {}
    for line in lines:
        m = pid_of.match(line)
        if not m:
            continue
        pid, call = int(m.group(1)), m.group(2)
        if top is None and call.startswith("execve("):
            top = pid
        created = re.match(r"(clone3?|v?fork)\(.*\) = (\d+)$", call)
        if created and pid == top:
            children.append(int(created.group(2)))
        ran = re.match(r'execve\("[^"]*", \[(.*)\], .*\) = 0$', call)
        if ran and pid != top and pid not in first_exec:
            first_exec[pid] = " ".join(re.findall(r'"((?:[^"\\]|\\.)*)"', ran.group(1)))
    return [first_exec.get(pid, "(no program)") for pid in children]


def syscalls(path):
    for line in open(path):
        fields = line.split()
        if fields and fields[-1] == "total":
            # "100.00 seconds usecs/call calls [errors] total"
            return int(fields[3])
    return None


def callgrind(path):
    for line in open(path):
        m = re.search(r"Collected : (\d+)", line)
        if m:
            return int(m.group(1))
    return None


def flag(met):
    return "met" if met else "MISSED"


def report(floors, results):
    commands = load_floors(floors)
    timings = load_timings(results)
    S = "/run/qz-sandbox"
    base = timings[f"{S}/floor"]
    empty_cat = timings["cat /dev/null"]
    base_rss = rss_kb(os.path.join(results, "rss-floor.txt"))
    rows = []
    notes = []
    all_met = True

    for c in commands.values():
        t = timings[f"{S}/qz-pwr-mgmt {c.args}"]
        # The floor: the utility's own start (the minimal C++ program), each
        # program it must start, its reads (cat of the files, less cat's own
        # start) and its pauses.
        reads = timings["cat " + " ".join(c.reads)]
        read_wall = max(0.0, reads.mean - empty_cat.mean)
        read_user = max(0.0, reads.user_mean - empty_cat.user_mean)
        read_sys = max(0.0, reads.system_mean - empty_cat.system_mean)
        floor_wall = base.mean + read_wall + sum(timings[r].mean for r in c.runs) + sum(c.pauses) / 1e6
        floor_user = base.user_mean + read_user + sum(timings[r].user_mean for r in c.runs)
        floor_sys = base.system_mean + read_sys + sum(timings[r].system_mean for r in c.runs)
        # The floor's spread: the parts' deviations, as independent.
        floor_sd = (base.sd ** 2 + reads.sd ** 2 + sum(timings[r].sd ** 2 for r in c.runs)) ** 0.5
        rss = rss_kb(os.path.join(results, f"rss-{c.id}.txt"))
        started = spawned(os.path.join(results, f"procs-{c.id}.txt"))
        calls = syscalls(os.path.join(results, f"syscalls-{c.id}.txt"))

        wall_ratio = t.mean / floor_wall
        rss_ratio = rss / base_rss
        procs_met = sorted(started) == sorted(c.runs)
        met = (wall_ratio <= WALL_TARGET, rss_ratio <= RSS_TARGET, procs_met)
        all_met = all_met and all(met)
        rows.append([
            c.id,
            f"{t.mean * 1e3:.1f} ± {t.sd * 1e3:.1f}",
            f"{floor_wall * 1e3:.1f} ± {floor_sd * 1e3:.1f}",
            f"{wall_ratio:.2f} {flag(met[0])}",
            f"{t.user_mean * 1e3:.1f} / {t.system_mean * 1e3:.1f}",
            f"{floor_user * 1e3:.1f} / {floor_sys * 1e3:.1f}",
            f"{rss:.0f}",
            f"{base_rss:.0f}",
            f"{rss_ratio:.2f} {flag(met[1])}",
            f"{len(started)}",
            f"{len(c.runs)} {flag(procs_met)}",
            f"{calls}",
        ])
        if not procs_met:
            extra = [s for s in started if s not in c.runs]
            missing = [r for r in c.runs if r not in started]
            notes.append(f"{c.id}: programs started differ from the floor; extra {extra}, missing {missing}")

    header = ["command", "wall ms", "floor ms", "ratio", "user/sys ms", "floor user/sys ms",
              "peak KB", "baseline KB", "ratio", "processes", "floor", "syscalls"]
    lines = []
    lines.append("Each command against its floor (n = runs):")
    lines += table(header, rows)
    n_cmd = {c.id: len(timings[f"{S}/qz-pwr-mgmt {c.args}"].times) for c in commands.values()}
    lines.append("runs: " + ", ".join(f"{k} {v}" for k, v in n_cmd.items()) +
                 f"; floor parts {min(len(timings[r].times) for c in commands.values() for r in c.runs)}+ each")
    lines.append(f"baseline: the minimal C++ program, {base.mean * 1e3:.2f} ± {base.sd * 1e3:.2f} ms, "
                 f"{base_rss:.0f} KB peak")

    # Instructions: the production binary's own process in the sandbox, and
    # the simulated board's whole run, each against the minimal program.
    lines.append("")
    lines.append("Instructions executed (valgrind callgrind):")
    irows = []
    floor_ir = callgrind(os.path.join(results, "callgrind-floor.txt"))
    for name, label in (("callgrind-info.txt", "info, production binary (own process, qz-ver not traced)"),
                        ("callgrind-sim-info.txt", "info, qz-pwr-mgmt-sim (includes the simulator's work)")):
        path = os.path.join(results, name)
        if os.path.exists(path):
            ir = callgrind(path)
            irows.append([label, f"{ir:,}", f"{floor_ir:,}", f"{ir / floor_ir:.2f}"])
    lines += table(["run", "instructions", "minimal C++ program", "ratio"], irows)

    # Size of the stripped executables.
    lines.append("")
    size_lines = []
    for name, label in (("size-amd64.txt", "amd64 release"), ("size-arm64.txt", "arm64 (build/aarch64)")):
        path = os.path.join(results, name)
        text = open(path).read().strip() if os.path.exists(path) else ""
        if text.isdigit():
            size = int(text)
            verdict = ""
            if "arm64" in label:
                verdict = f" (target < {ARM64_SIZE_TARGET // 1024} KB: {flag(size < ARM64_SIZE_TARGET)})"
                all_met = all_met and size < ARM64_SIZE_TARGET
            size_lines.append(f"stripped {label}: {size} bytes = {size / 1024:.1f} KB{verdict}")
        elif text:
            size_lines.append(f"stripped {label}: {text}")
    lines += size_lines
    lines += [""] + notes if notes else []
    lines.append("")
    lines.append("all targets met" if all_met else "some targets MISSED")

    text = "\n".join(lines) + "\n"
    sys.stdout.write(text)
    with open(os.path.join(results, "table.txt"), "w") as f:
        f.write(text)
    with open(os.path.join(results, "table.md"), "w") as f:
        f.write(markdown(header, rows) + "\n" + markdown(["run", "instructions", "minimal C++ program", "ratio"], irows)
                + "\n" + "\n".join(size_lines) + "\n")
    return 0


def table(header, rows):
    widths = [max(len(str(r[i])) for r in [header] + rows) for i in range(len(header))]
    out = ["  ".join(h.ljust(w) for h, w in zip(header, widths)).rstrip()]
    out.append("  ".join("-" * w for w in widths))
    for r in rows:
        out.append("  ".join(str(v).ljust(w) for v, w in zip(r, widths)).rstrip())
    return out


def markdown(header, rows):
    out = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    for r in rows:
        out.append("| " + " | ".join(str(v) for v in r) + " |")
    return "\n".join(out) + "\n"


def main(argv):
    if len(argv) == 3 and argv[1] == "plan":
        plan(argv[2])
        return 0
    if len(argv) == 4 and argv[1] == "report":
        return report(argv[2], argv[3])
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
