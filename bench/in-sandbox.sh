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
# Every command is measured beside its floor in ROUNDS rounds: in each, one
# hyperfine run takes the floor and the command on the same board, with the
# same warm-up, runs and preparation, one after the other (the floor first in
# odd rounds, the command first in even ones), so a change of the machine's
# load falls on both sides of a ratio.  The floor is bench/floor-run taking
# the command's steps, from bench/floors.txt and tests/stock/steps, written
# to RESULTS/plan.txt for bench.py.  Writes hyperfine's JSON, /usr/bin/time's,
# strace's and valgrind's output to RESULTS, which bench.py turns into the
# table.
results=$1
bench_build=$2
rounds=$3
bench_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# The name that inside.sh's fatal and the result line give.
scenario=benchmark

# Runs per round and side: the quick commands get more, the transitions
# (with their 40 to 80 ms of pauses) fewer.
QUICK_RUNS=15
SLOW_RUNS=5
WARMUP=2
PEAK_RUNS=9

cp "$bench_build/floor" "$bench_build/floor-run" "$bench_build/peak_probe.so" "$S/" ||
	fatal "cannot copy the minimal C++ program and the floor's"
# What prepare.sh needs from this shell: the board's paths and facts (its
# names in capitals, less bash's own) and the functions that reset the board.
{
	# shellcheck disable=SC2046 # one name a word
	declare -p $(compgen -v | grep -E '^[A-Z][A-Z0-9_]*$' |
		grep -vxE 'BASH.*|PATH|HOME|PWD|OLDPWD|SHELLOPTS|IFS|PS[0-9]|PPID|UID|EUID|GROUPS|HOSTNAME|HOSTTYPE|MACHTYPE|OSTYPE|SHLVL|LINENO|RANDOM|SRANDOM|SECONDS|EPOCHSECONDS|EPOCHREALTIME|COLUMNS|LINES|OPTIND|OPTERR|OPTARG|HISTCMD|FUNCNAME|PIPESTATUS|DIRSTACK|COMP_.*|TERM|LANG|LC_.*')
	declare -f
} >"$S/bench-env.sh" || fatal "cannot write the environment of prepare.sh"
prepare="bash $bench_dir/prepare.sh"

# expand TEXT: TEXT with each $NAME replaced by that board fact of
# tests/stock_board.sh; a name it does not set is an error.
expand() {
	local text=$1 name
	while [[ $text =~ \$([A-Z_][A-Z0-9_]*) ]]; do
		name=${BASH_REMATCH[1]}
		[ -n "${!name+set}" ] || fatal "floors.txt names \$$name, which tests/stock_board.sh does not set"
		text=${text//"\$$name"/${!name}}
	done
	printf '%s\n' "$text"
}

# The plan: the commands, and the floor's steps of each, "*" first.
declare -A floor_of=()
commands=() # "ID STATE RESET ARGUMENTS..."
while read -r kind id rest; do
	case $kind in
	'' | '#'*) continue ;;
	command)
		commands+=("$id $rest")
		continue
		;;
	read) step="read:$(expand "$rest")" || exit 1 ;;
	run) step="run:$(expand "$rest")" || exit 1 ;;
	steps) step="steps:$rest" ;;
	*) fatal "floors.txt: unknown line '$kind $id $rest'" ;;
	esac
	floor_of[$id]+="$step"$'\n'
done < <(sed 's/#.*//' "$bench_dir/floors.txt")
[ ${#commands[@]} -gt 0 ] || fatal "floors.txt lists no command"
# A step of a command that is not listed would be a floor missing a step.
for id in "${!floor_of[@]}"; do
	[ "$id" = "*" ] || printf '%s\n' "${commands[@]}" | grep -q "^$id " ||
		fatal "floors.txt gives steps to '$id', which is no command"
done

# floor_steps ID SECONDS: the floor's steps of command ID, one a line, as
# floor-run takes them: the sections' programs and settle times, @SECONDS@
# given; their writes, interface changes and ioctls are left out.  A
# failure's line goes to descriptor 3, the caller's standard output.
floor_steps() {
	local step kind line section
	while IFS= read -r step; do
		case $step in
		steps:*)
			for section in ${step#steps:}; do
				stock_section steps "$section" >"$S/section" || fatal "floors.txt: no section [$section]" >&3
				while read -r kind line; do
					case $kind in
					run) echo "run:${line//@SECONDS@/$2}" ;;
					usleep) echo "pause:$line" ;;
					esac
				done <"$S/section"
			done
			;;
		?*) echo "$step" ;;
		esac
	done <<<"${floor_of["*"]-}${floor_of[$1]-}"
}

: >"$results/plan.txt" || fatal "cannot write the plan"
declare -A floor_cmd=()
for c in "${commands[@]}"; do
	read -r id state reset args <<<"$c"
	seconds=$(sed -n 's/.*--seconds \([0-9]*\).*/\1/p' <<<"$args")
	echo "command $id $state $reset $args" >>"$results/plan.txt"
	cmd="$S/floor-run"
	# In this shell, not a subshell, so that a missing section ends the run.
	floor_steps "$id" "$seconds" 3>&1 >"$S/floor-steps"
	while IFS= read -r step; do
		case $step in *"'"*) fatal "a step with a quote: $step" ;; esac
		echo "step $id $step" >>"$results/plan.txt"
		cmd+=" '$step'"
	done <"$S/floor-steps"
	floor_cmd[$id]=$cmd
done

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
	echo "round $round of $rounds"
	for c in "${commands[@]}"; do
		read -r id state reset args <<<"$c"
		# The floor and the command, in turns first.
		pair=(-n floor "${floor_cmd[$id]}" -n utility "$S/qz-pwr-mgmt $args")
		((round % 2)) || pair=("${pair[@]:3:3}" "${pair[@]:0:3}")
		# The sandbox has no RTC: the Standby dry run restores the board and
		# ends with 255, since it could not have slept.  Its cost is the same.
		# The failure is then ignored for both sides: bench.py checks each
		# run's status (the floor's 0, as floor-run fails on any step that
		# fails).
		ignore=()
		[ "$id" = standby ] && ignore=(--ignore-failure)
		if [ "$reset" = each ]; then
			measure "pair-$id-r$round" --warmup "$WARMUP" --runs "$SLOW_RUNS" "${ignore[@]}" \
				--prepare "$prepare $state" "${pair[@]}"
		else
			$prepare "$state" || fatal "cannot prepare $state"
			measure "pair-$id-r$round" --warmup "$WARMUP" --runs "$QUICK_RUNS" "${pair[@]}"
		fi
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
	# The paths its own process opens, each open a line, against the
	# floor's reads.
	$prepare "$state" || fatal "cannot prepare $state"
	command_ran "$id" clean strace -qq -e trace=open,openat,openat2 -o "$results/opens-$id.txt" "$S/qz-pwr-mgmt" \
		"${words[@]}" >/dev/null 2>&1 </dev/null || fatal "$id failed under strace -e trace=openat"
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
