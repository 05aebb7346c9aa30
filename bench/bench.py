#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The benchmark's report.

  bench.py report RESULTS          the table of figures and ratios, printed
                                   and written to RESULTS/table.txt and
                                   RESULTS/table.md; the status 1 when a
                                   figure is a measurement fault

RESULTS is the directory the measurements went to: the plan that
bench/in-sandbox.sh wrote from bench/floors.txt and tests/stock/steps
(plan.txt), hyperfine's JSON of each round (the floor and the command side
by side), /usr/bin/time's lines, strace's and valgrind's logs.
"""
import glob
import json
import os
import re
import statistics
import sys

# The targets: wall time and peak memory within these ratios.  A command
# measured faster than its floor by more than the noise is a fault of the
# measurement (the floor does less than the command must), not a result.
WALL_TARGET = 1.15
WALL_FAULT = 0.95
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


def load_plan(path):
    """The commands and their floors' steps, as bench/in-sandbox.sh wrote
    them: "command ID STATE RESET ARGUMENTS..." and "step ID KIND:TEXT"."""
    commands = {}
    for number, raw in enumerate(open(path), 1):
        kind, _, rest = raw.rstrip("\n").partition(" ")
        if kind == "command":
            cid, state, reset, args = rest.split(None, 3)
            commands[cid] = Command(cid, state, reset, args)
            continue
        cid, _, step = rest.partition(" ")
        what, _, text = step.partition(":")
        c = commands.get(cid)
        if kind != "step" or c is None or not text:
            sys.exit(f"{path}:{number}: not a step of a command")
        {"run": c.runs, "read": c.reads, "pause": c.pauses}[what].append(int(text) if what == "pause" else text)
    return commands


# ---- the report

class Side:
    """One side of a command's rounds, the floor or the utility: wall, user
    and system seconds and exit codes over every round, and each round's
    median."""

    def __init__(self):
        self.times = []
        self.user = 0.0
        self.system = 0.0
        self.exit_codes = []
        self.round_medians = []

    def add(self, result):
        n = len(result["times"])
        # hyperfine gives user and system as means: weight them by runs.
        self.user += result["user"] * n
        self.system += result["system"] * n
        self.times += result["times"]
        self.exit_codes += result["exit_codes"]
        self.round_medians.append(statistics.median(result["times"]))

    @property
    def median(self):
        return statistics.median(self.times)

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


def load_pairs(results, commands):
    """The floor and the utility of each command over its rounds, from
    hyperfine/pair-ID-rN.json, each round holding both sides."""
    pairs = {}
    for c in commands.values():
        floor, utility = Side(), Side()
        paths = glob.glob(os.path.join(results, "hyperfine", f"pair-{c.id}-r*.json"))
        for path in sorted(paths, key=lambda p: int(re.search(r"-r(\d+)\.json$", p).group(1))):
            sides = {r["command"]: r for r in json.load(open(path))["results"]}
            floor.add(sides["floor"])
            utility.add(sides["utility"])
        if not floor.times:
            sys.exit(f"bench.py: no rounds of {c.id} in {results}")
        pairs[c.id] = (floor, utility)
    return pairs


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


def report(results):
    commands = load_plan(os.path.join(results, "plan.txt"))
    pairs = load_pairs(results, commands)
    base_rss = rss_kb(os.path.join(results, "rss-floor.txt"))
    base_probe = probe(os.path.join(results, "probe-floor.txt"))
    time_rows = []
    memory_rows = []
    notes = []
    all_met = True
    faults = []

    for c in commands.values():
        floor, t = pairs[c.id]
        # Each round's ratio of medians, the two sides measured one after the
        # other on the same board; their median is the command's figure, so
        # neither a slow round nor a few slow runs move it.
        round_ratios = [u / f for u, f in zip(t.round_medians, floor.round_medians)]
        wall_ratio = statistics.median(round_ratios)
        wall_met = WALL_FAULT <= wall_ratio <= WALL_TARGET
        # The floor's every step must have been taken: floor-run ends with
        # 1 on any that failed.  The utility ends with 0, the Standby dry run
        # with 255 (the sandbox cannot sleep).
        allowed = {0, 255} if c.id == "standby" else {0}
        if any(code != 0 for code in floor.exit_codes):
            faults.append(f"{c.id}: the floor failed a step in {sum(x != 0 for x in floor.exit_codes)} runs "
                          "(floor-run names it on standard error, which hyperfine drops): its figure is no floor")
        if any(code not in allowed for code in t.exit_codes):
            faults.append(f"{c.id}: the utility ended with {sorted(set(t.exit_codes) - allowed)}")
        if wall_ratio < WALL_FAULT:
            faults.append(f"{c.id}: the utility measured at {wall_ratio:.2f} of its floor, below {WALL_FAULT}: "
                          "a fault of the measurement (the floor does more than the command must, or the "
                          "machine's load fell on one side), not a result")
        time_rows.append([
            c.id,
            f"{t.median * 1e3:.1f}",
            f"{floor.median * 1e3:.1f}",
            f"{wall_ratio:.2f}" if wall_ratio >= WALL_FAULT else f"({wall_ratio:.2f})",
            f"{min(round_ratios):.2f}-{max(round_ratios):.2f}",
            "FAULT" if wall_ratio < WALL_FAULT else flag(wall_met),
            f"{t.mean * 1e3:.1f} ± {t.sd * 1e3:.1f}",
            f"{floor.mean * 1e3:.1f} ± {floor.sd * 1e3:.1f}",
            f"{t.user_mean * 1e3:.1f} / {t.system_mean * 1e3:.1f}",
            f"{floor.user_mean * 1e3:.1f} / {floor.system_mean * 1e3:.1f}",
            f"{sum(c.pauses) / 1e3:.1f}",
            f"{len(round_ratios)} x {len(t.times) // len(round_ratios)}",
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

    time_header = ["command", "median ms", "floor median ms", "ratio", "rounds' ratios", f"≤ {WALL_TARGET}",
                   "mean ± sd ms", "floor mean ± sd ms", "user / sys ms", "floor user / sys ms",
                   "of it pauses ms", "rounds x runs"]
    memory_header = ["command", "peak KB", "ratio", "≤ 1.2", "exit anon KB", "exit file KB",
                     "processes", "floor", "equal", "syscalls"]
    lines = ["Wall time against the floor, by medians: the floor (bench/floor-run: the minimal C++",
             "program's start, then each program the command must start, each file it must read and",
             "each pause, in its order) and the command measured in turns on the same board, round by",
             "round; the ratio is the median of the rounds' ratios of medians, the means beside them:"]
    lines += table(time_header, time_rows)
    lines += ["",
              f"Peak resident memory (median of /usr/bin/time's) against the minimal C++ program's, "
              f"{base_rss:.0f} KB;",
              "its anonymous and file-backed parts at exit (with bench/peak_probe.c loaded; the minimal",
              f"program: {base_probe['RssAnon']:.0f} KB anon, {base_probe['RssFile']:.0f} KB file); "
              "the processes the utility starts against the programs it must start:"]
    lines += table(memory_header, memory_rows)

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
    lines += [""] + [f"MEASUREMENT FAULT: {f}" for f in faults] if faults else []
    lines += ["", "all targets met" if all_met and not faults else
              "measurement faults: see above" if faults else "targets missed: see MISSED above"]

    text = "\n".join(lines) + "\n"
    sys.stdout.write(text)
    with open(os.path.join(results, "table.txt"), "w") as f:
        f.write(text)
    with open(os.path.join(results, "table.md"), "w") as f:
        tables = [markdown(time_header, time_rows), markdown(memory_header, memory_rows)]
        f.write("\n".join(tables + [markdown(ir_header, ir_rows)] + size_lines) + "\n")
    return 1 if faults else 0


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
    if len(argv) == 3 and argv[1] == "report":
        return report(argv[2])
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
