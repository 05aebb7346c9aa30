# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=bash
# The measurements on the sandbox's fake HV-7210E, sourced by
# tests/sandbox/inside.sh in place of its scenarios, so the production binary
# runs as it does in the sandbox test: as root, on a clean environment, with
# the stand-in tools, the fake /sys and the syslog recorder.
#
#   tests/sandbox/run.sh BINARY bench/in-sandbox.sh RESULTS BENCH_BUILD ROUNDS
#
# BENCH_BUILD is the build of bench/: the minimal C++ program "floor" and
# the memory probe "peak_probe.so".
#
# Every figure is taken in ROUNDS rounds that each measure everything once
# (the commands, then the parts of their floors), so a change of the
# machine's load during the run falls on both sides of a ratio.  Writes
# hyperfine's JSON, /usr/bin/time's, strace's and valgrind's output to
# RESULTS, which bench.py turns into the table.
results=$1
bench_build=$2
rounds=$3
bench_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# The name that inside.sh's fatal and the result line give.
scenario=benchmark

# Runs per round: the quick commands and the floor's parts get more, the
# transitions (with their 40 to 80 ms of pauses) fewer.
QUICK_RUNS=25
SLOW_RUNS=8
PART_RUNS=15
WARMUP=2
PEAK_RUNS=9

cp "$bench_build/floor" "$bench_build/peak_probe.so" "$S/" || fatal "cannot copy the minimal C++ program"
# What prepare.sh needs from this shell.
{
	declare -p S POLICY WAKE_RTC WAKE_LAN1 WAKE_LAN2 CONF PY RUN_PATH UNITS BOARD_MODULES WIFI_IFACES TOOL_PORTS TOOL_POWERED
	declare -f board_reset standins_stock
} >"$S/bench-env.sh" || fatal "cannot write the environment of prepare.sh"
prepare="bash $bench_dir/prepare.sh"

commands=()  # "ID STATE RESET ARGUMENTS..."
parts=()     # "PROGRAM ARGUMENTS..."
read_sets=() # "PATH..."
while read -r kind rest; do
	case $kind in
	command) commands+=("$rest") ;;
	part) parts+=("$rest") ;;
	reads) read_sets+=("$rest") ;;
	esac
done < <("$PY" "$bench_dir/bench.py" plan "$bench_dir/floors.txt")
[ ${#commands[@]} -gt 0 ] || fatal "no plan"

# The way the sandbox runs the utility: as root on a clean environment.
clean() {
	env -i PATH="$RUN_PATH" "$@"
}

# The same, with the probe that records what the peak memory is made of.
probed() {
	local record=$1
	shift
	env -i PATH="$RUN_PATH" LD_PRELOAD="$S/peak_probe.so" QZ_PEAK_PROBE="$record" "$@"
}

# Runs a measured command: its status 0, or for the Standby dry run 255 (the
# sandbox has no RTC, so it restores the board and says it could not sleep).
command_ran() {
	local id=$1 rc=0
	shift
	"$@" || rc=$?
	[ "$rc" = 0 ] || { [ "$id" = standby ] && [ "$rc" = 255 ]; }
}

# hyperfine -N: no shell between hyperfine and the program, none counted.
measure() {
	local name=$1
	shift
	clean hyperfine -N --style none --export-json "$results/hyperfine/$name.json" "$@" \
		>>"$results/hyperfine.log" 2>&1 || fatal "hyperfine failed on $name: see $results/hyperfine.log"
}

mkdir -p "$results/hyperfine" || fatal "cannot make $results"
board_reset
$prepare drain || fatal "prepare.sh does not work"

for ((round = 1; round <= rounds; round++)); do
	echo "round $round of $rounds: the commands"
	for c in "${commands[@]}"; do
		read -r id state reset args <<<"$c"
		# The sandbox has no RTC: the Standby dry run restores the board and
		# ends with 255, since it could not have slept.  Its cost is the same.
		ignore=()
		[ "$id" = standby ] && ignore=(--ignore-failure)
		if [ "$reset" = each ]; then
			measure "cmd-$id-r$round" --warmup "$WARMUP" --runs "$SLOW_RUNS" "${ignore[@]}" \
				--prepare "$prepare $state" "$S/qz-pwr-mgmt $args"
		else
			$prepare "$state" || fatal "cannot prepare $state"
			measure "cmd-$id-r$round" --warmup "$WARMUP" --runs "$QUICK_RUNS" "$S/qz-pwr-mgmt $args"
		fi
	done
	echo "round $round of $rounds: the floors"
	measure "floor-r$round" --warmup "$WARMUP" --runs "$QUICK_RUNS" "$S/floor"
	measure "cat-empty-r$round" --warmup "$WARMUP" --runs "$QUICK_RUNS" "cat /dev/null"
	n=0
	for r in "${read_sets[@]}"; do
		n=$((n + 1))
		measure "reads-$n-r$round" --warmup "$WARMUP" --runs "$QUICK_RUNS" "cat $r"
	done
	# The programs alone, each on a board where it does its work, as it
	# finds the board in the command (the module it removes loaded, the
	# timer it stops pending).
	n=0
	for part in "${parts[@]}"; do
		n=$((n + 1))
		measure "part-$n-r$round" --warmup "$WARMUP" --runs "$PART_RUNS" --prepare "$prepare part $part" "$part"
	done
done

echo "peak memory, processes, system calls, instructions"
for c in "${commands[@]}"; do
	read -r id state reset args <<<"$c"
	read -ra words <<<"$args"
	: >"$results/rss-$id.txt"
	for ((i = 0; i < PEAK_RUNS; i++)); do
		$prepare "$state" || fatal "cannot prepare $state"
		command_ran "$id" clean /usr/bin/time -a -o "$results/rss-$id.txt" -f "%e %U %S %M" "$S/qz-pwr-mgmt" \
			"${words[@]}" >/dev/null 2>&1 </dev/null || fatal "$id failed under /usr/bin/time"
	done
	: >"$results/probe-$id.txt"
	for ((i = 0; i < PEAK_RUNS; i++)); do
		$prepare "$state" || fatal "cannot prepare $state"
		command_ran "$id" probed "$results/probe-$id.txt" "$S/qz-pwr-mgmt" "${words[@]}" >/dev/null 2>&1 </dev/null ||
			fatal "$id failed with the memory probe"
	done
	# Every process the run creates, and the program each one runs.
	$prepare "$state" || fatal "cannot prepare $state"
	command_ran "$id" clean strace -f -qq -s 512 -e trace=execve,clone,clone3,fork,vfork -o "$results/procs-$id.txt" \
		"$S/qz-pwr-mgmt" "${words[@]}" >/dev/null 2>&1 </dev/null || fatal "$id failed under strace -f"
	# The utility's own system calls with the wall time spent in each, for
	# a profile when a figure is off.
	$prepare "$state" || fatal "cannot prepare $state"
	command_ran "$id" clean strace -c -w -o "$results/syscalls-$id.txt" "$S/qz-pwr-mgmt" "${words[@]}" \
		>/dev/null 2>&1 </dev/null || fatal "$id failed under strace -c"
done
: >"$results/rss-floor.txt"
: >"$results/probe-floor.txt"
for ((i = 0; i < PEAK_RUNS; i++)); do
	clean /usr/bin/time -a -o "$results/rss-floor.txt" -f "%e %U %S %M" "$S/floor" ||
		fatal "the minimal program failed under /usr/bin/time"
	probed "$results/probe-floor.txt" "$S/floor" || fatal "the minimal program failed with the memory probe"
done

# Instructions of `info`'s own process (qz-ver, its child, runs untraced)
# and of the minimal program, on the same board.
$prepare active || fatal "cannot prepare active"
clean valgrind --tool=callgrind --callgrind-out-file=/dev/null "$S/qz-pwr-mgmt" info \
	>/dev/null 2>"$results/callgrind-info.txt" </dev/null || fatal "info failed under callgrind"
clean valgrind --tool=callgrind --callgrind-out-file=/dev/null "$S/floor" \
	>/dev/null 2>"$results/callgrind-floor.txt" </dev/null || fatal "the minimal program failed under callgrind"
$prepare drain || fatal "the recorder stopped answering"
# The one result of this run: the measurements are all there.
pass "measured"
