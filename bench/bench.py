#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The benchmark's plan and its report.

  bench.py plan FLOORS             what to measure, for in-sandbox.sh:
                                     command ID STATE RESET ARGUMENTS...
                                     part PROGRAM ARGUMENTS...  (each distinct one)
                                     reads PATH...  (each distinct set)
  bench.py report FLOORS RESULTS [PREVIOUS]
                                   the table of figures and ratios, printed
                                   and written to RESULTS/table.txt and
                                   RESULTS/table.md; with PREVIOUS (earlier
                                   floors, e.g. bench/floors-previous.txt),
                                   also each command against both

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
    def __init__(self, cid, state, reset, args):
        self.id = cid
        self.state = state
        self.reset = reset
        self.args = args
        self.runs = []    # argv strings, with repeats
        self.reads = []   # paths, with repeats
        self.pauses = []  # microseconds


def load_floors(path):
    commands = {}
    every = Command("*", None, None, None)
    for number, raw in enumerate(open(path), 1):
        line = raw.split("#", 1)[0].split()
        if not line:
            continue
        kind, cid, rest = line[0], line[1], line[2:]
        if kind == "command":
            if len(rest) < 3 or rest[1] not in ("each", "once"):
                sys.exit(f"{path}:{number}: a command needs STATE, each or once, and ARGUMENTS")
            commands[cid] = Command(cid, rest[0], rest[1], " ".join(rest[2:]))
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
        print("command", c.id, c.state, c.reset, c.args)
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
    """The median of /usr/bin/time's %M, from its "%e %U %S %M" lines.

    GNU time also writes "Command exited with non-zero status N" into the
    same file for a run that failed (the Standby dry run ends with 255 by
    design): that N is a status, not a peak, and must not be counted."""
    values = [int(fields[3]) for fields in (line.split() for line in open(path)) if len(fields) == 4]
    return statistics.median(values)


def spawned(path):
    """The programs the traced process started itself, as argv strings with
    the program's own name for argv[0], in order, from `strace -f -o`
    output: its clone/fork/vfork children and the first program each of
    them ran.  A call strace saw interrupted by another process's is split
    into an "<unfinished ...>" line and a "<... NAME resumed>" line."""
    top = None
    children = []
    pending = {}  # pid -> the argv of its execve not yet returned
    first_exec = {}
    for line in open(path):
        m = re.match(r"^(\d+) +(.*)$", line.rstrip("\n"))
        if not m:
            continue
        pid, call = int(m.group(1)), m.group(2)
        if top is None and call.startswith("execve("):
            top = pid
        if pid == top:
            created = re.match(r"(?:clone3?|v?fork)\(.*= (\d+)$", call) or \
                re.match(r"<\.\.\. (?:clone3?|v?fork) resumed>.*= (\d+)$", call)
            if created:
                children.append(int(created.group(1)))
            continue
        started = re.match(r'execve\("([^"]*)", \[(.*?)\], ', call)
        if started:
            words = re.findall(r'"((?:[^"\\]|\\.)*)"', started.group(2))
            pending[pid] = " ".join([os.path.basename(started.group(1))] + words[1:])
        done = re.search(r"= (-?\d+)", call) if (started or call.startswith("<... execve resumed>")) else None
        if done and pid in pending:
            argv = pending.pop(pid)
            if done.group(1) == "0":
                first_exec.setdefault(pid, argv)
    return [first_exec.get(pid, "(no program)") for pid in children]


def program_key(argv):
    """An argv string with argv[0] cut to the program's name: the utility
    may name a program by its path or by PATH."""
    words = argv.split(" ")
    return " ".join([os.path.basename(words[0])] + words[1:])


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


def probe(path):
    """The medians of the memory probe's VmHWM, RssAnon and RssFile."""
    records = [dict(zip(*[iter(line.split())] * 2)) for line in open(path) if line.strip()]
    return {k: statistics.median(int(r[k]) for r in records) for k in ("VmHWM", "RssAnon", "RssFile")}


def flag(met):
    return "met" if met else "MISSED"


def floor_of(c, timings, base, empty_cat):
    """The floor's wall seconds of command `c`: the utility's own start (the
    minimal C++ program), each program it must start, its reads (cat of the
    files, less cat's own start) and its pauses."""
    reads = timings["cat " + " ".join(c.reads)]
    parts = [base] + [timings[r] for r in c.runs]
    return sum(p.mean for p in parts) + max(0.0, reads.mean - empty_cat.mean) + sum(c.pauses) / 1e6


def comparison(commands, previous, timings, base, empty_cat, results):
    """Each command against the previous floors and the present ones: the
    processes it starts, each floor's programs, and the wall times."""
    header = ["command", "processes", "previous floor", "floor", "wall ms", "previous floor ms", "ratio",
              "floor ms", "ratio"]
    rows = []
    for c in commands.values():
        old = previous.get(c.id)
        # A previous floor whose program line changed since was not measured
        # in this run: no row for it rather than a guess.
        if old is None or any(r not in timings for r in old.runs):
            continue
        t = timings[f"/run/qz-sandbox/qz-pwr-mgmt {c.args}"]
        started = spawned(os.path.join(results, f"procs-{c.id}.txt"))
        old_wall = floor_of(old, timings, base, empty_cat)
        new_wall = floor_of(c, timings, base, empty_cat)
        rows.append([c.id, f"{len(started)}", f"{len(old.runs)}", f"{len(c.runs)}", f"{t.mean * 1e3:.1f}",
                     f"{old_wall * 1e3:.1f}", f"{t.mean / old_wall:.2f}", f"{new_wall * 1e3:.1f}",
                     f"{t.mean / new_wall:.2f}"])
    return header, rows


def report(floors, results, previous_floors=None):
    commands = load_floors(floors)
    timings = load_timings(results)
    S = "/run/qz-sandbox"
    base = timings[f"{S}/floor"]
    empty_cat = timings["cat /dev/null"]
    base_rss = rss_kb(os.path.join(results, "rss-floor.txt"))
    base_probe = probe(os.path.join(results, "probe-floor.txt"))
    time_rows = []
    memory_rows = []
    notes = []
    all_met = True

    for c in commands.values():
        t = timings[f"{S}/qz-pwr-mgmt {c.args}"]
        # The floor: the utility's own start (the minimal C++ program), each
        # program it must start, its reads (cat of the files, less cat's own
        # start) and its pauses.  Means add up; the spread of a sum of
        # independent parts is the root of the sum of their variances.
        reads = timings["cat " + " ".join(c.reads)]
        parts = [base] + [timings[r] for r in c.runs]
        floor_wall = floor_of(c, timings, base, empty_cat)
        floor_user = sum(p.user_mean for p in parts) + max(0.0, reads.user_mean - empty_cat.user_mean)
        floor_sys = sum(p.system_mean for p in parts) + max(0.0, reads.system_mean - empty_cat.system_mean)
        floor_sd = (sum(p.sd ** 2 for p in parts) + reads.sd ** 2) ** 0.5
        wall_ratio = t.mean / floor_wall
        wall_met = wall_ratio <= WALL_TARGET
        time_rows.append([
            c.id,
            f"{t.mean * 1e3:.1f} ± {t.sd * 1e3:.1f}",
            f"{floor_wall * 1e3:.1f} ± {floor_sd * 1e3:.1f}",
            f"{wall_ratio:.2f}",
            flag(wall_met),
            f"{t.user_mean * 1e3:.1f} / {t.system_mean * 1e3:.1f}",
            f"{floor_user * 1e3:.1f} / {floor_sys * 1e3:.1f}",
            f"{sum(c.pauses) / 1e3:.1f}",
            f"{len(t.times)}",
        ])

        rss = rss_kb(os.path.join(results, f"rss-{c.id}.txt"))
        own = probe(os.path.join(results, f"probe-{c.id}.txt"))
        started = spawned(os.path.join(results, f"procs-{c.id}.txt"))
        expected = [program_key(r) for r in c.runs]
        rss_met = rss / base_rss <= RSS_TARGET
        procs_met = sorted(started) == sorted(expected)
        memory_rows.append([
            c.id,
            f"{rss:.0f}",
            f"{rss / base_rss:.2f}",
            flag(rss_met),
            f"{own['RssAnon']:.0f}",
            f"{own['RssFile']:.0f}",
            f"{len(started)}",
            f"{len(expected)}",
            flag(procs_met),
            f"{syscalls(os.path.join(results, f'syscalls-{c.id}.txt'))}",
        ])
        all_met = all_met and wall_met and rss_met and procs_met
        if not procs_met:
            extra = [s for s in started if s not in expected]
            missing = [r for r in expected if r not in started]
            notes.append(f"{c.id}: the programs started are not the floor's; extra {extra}, missing {missing}")

    time_header = ["command", "wall ms", "floor ms", "ratio", "≤ 1.2", "user / sys ms",
                   "floor user / sys ms", "of it pauses ms", "runs"]
    memory_header = ["command", "peak KB", "ratio", "≤ 1.2", "exit anon KB", "exit file KB",
                     "processes", "floor", "equal", "syscalls"]
    lines = ["Wall time against the floor (mean ± sd; the floor is the minimal C++ program's",
             "start, each program the command must start, its file reads and its pauses):"]
    lines += table(time_header, time_rows)
    lines += ["",
              f"Peak resident memory (median of /usr/bin/time's) against the minimal C++ program's, "
              f"{base_rss:.0f} KB;",
              "its anonymous and file-backed parts at exit (with bench/peak_probe.c loaded; the minimal",
              f"program: {base_probe['RssAnon']:.0f} KB anon, {base_probe['RssFile']:.0f} KB file); "
              "the processes the utility starts against the programs it must start:"]
    lines += table(memory_header, memory_rows)
    lines.append(f"baseline start: {base.mean * 1e3:.2f} ± {base.sd * 1e3:.2f} ms over {len(base.times)} runs; "
                 f"floor parts: {min(len(timings[r].times) for c in commands.values() for r in c.runs)} runs each or more")

    compare_rows = []
    if previous_floors:
        previous = load_floors(previous_floors)
        compare_header, compare_rows = comparison(commands, previous, timings, base, empty_cat, results)
        lines += ["", f"The same runs against the previous floors ({os.path.basename(previous_floors)}) and "
                      f"the present ones ({os.path.basename(floors)}): the processes",
                  "the utility starts, the programs each floor lists, and the wall time against each floor:"]
        lines += table(compare_header, compare_rows)

    # Instructions: the production binary's own process in the sandbox, and
    # the simulated board's whole run, each against the minimal program.
    floor_ir = callgrind(os.path.join(results, "callgrind-floor.txt"))
    ir_header = ["run", "instructions", "minimal C++ program", "ratio"]
    ir_rows = []
    for name, label in (("callgrind-info.txt", "info, production binary (own process; qz-ver not counted)"),
                        ("callgrind-sim-info.txt", "info, qz-pwr-mgmt-sim (with the simulator's own work)")):
        path = os.path.join(results, name)
        if os.path.exists(path):
            ir = callgrind(path)
            ir_rows.append([label, f"{ir:,}", f"{floor_ir:,}", f"{ir / floor_ir:.2f}"])
    lines += ["", "Instructions executed (valgrind --tool=callgrind):"]
    lines += table(ir_header, ir_rows)

    size_lines = []
    for name, label in (("size-amd64.txt", "amd64 release"), ("size-arm64.txt", "arm64 (build/aarch64)")):
        path = os.path.join(results, name)
        text = open(path).read().strip() if os.path.exists(path) else ""
        if text.isdigit():
            size = int(text)
            verdict = ""
            if "arm64" in label:
                verdict = f", under {ARM64_SIZE_TARGET // 1024} KB: {flag(size < ARM64_SIZE_TARGET)}"
                all_met = all_met and size < ARM64_SIZE_TARGET
            size_lines.append(f"stripped {label}: {size} bytes ({size / 1024:.1f} KB{verdict})")
        elif text:
            size_lines.append(f"stripped {label}: {text}")
    note = os.path.join(results, "size-arm64-note.txt")
    if os.path.exists(note):
        size_lines.append(open(note).read().strip())
    lines += [""] + size_lines
    lines += [""] + notes if notes else []
    lines += ["", "all targets met" if all_met else "targets missed: see MISSED above"]

    text = "\n".join(lines) + "\n"
    sys.stdout.write(text)
    with open(os.path.join(results, "table.txt"), "w") as f:
        f.write(text)
    with open(os.path.join(results, "table.md"), "w") as f:
        tables = [markdown(time_header, time_rows), markdown(memory_header, memory_rows)]
        if compare_rows:
            tables.append(markdown(compare_header, compare_rows))
        f.write("\n".join(tables + [markdown(ir_header, ir_rows)] + size_lines) + "\n")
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
    if len(argv) in (4, 5) and argv[1] == "report":
        return report(argv[2], argv[3], argv[4] if len(argv) == 5 else None)
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
