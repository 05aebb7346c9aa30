# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=sh disable=SC3043,SC2154
# (local is in every shell that runs this; $scratch and $status are the
# layer's.)
# The checks that every shell test layer shares: the sandbox (bash), the
# virtual board's guest (busybox sh) and host, its faults test, the package
# test, the simulated board's executable and the completion.  POSIX sh, since
# the guest sources it too (with "local", which dash, busybox and bash
# all have).
#
# A layer sources this file, sets $scenario as it goes (the prefix of each
# result line, none when empty) and $scratch, a folder for expect's files,
# and ends with summary.  Each check prints one line, "ok   SCENARIO: WHAT"
# or "FAIL SCENARIO: WHAT", and counts it in $passed or $failed.

passed=0
failed=0
scenario=

pass() {
	passed=$((passed + 1))
	echo "ok   ${scenario:+$scenario: }$1"
}

fail() {
	failed=$((failed + 1))
	echo "FAIL ${scenario:+$scenario: }$1"
}

# check WHAT EXPECTED ACTUAL: two short texts are equal.
check() {
	if [ "$2" = "$3" ]; then
		pass "$1"
	else
		fail "$1: expected '$2', got '$3'"
	fi
}

# expect WHAT FILE: FILE holds exactly the text on standard input.  A line
# written with a "$" after its last blank has the "$" taken off, so that
# lines ending in blanks can be written where an editor would trim them.
# Not the last part of a bash pipeline, which runs in a subshell: the counts
# must reach the layer's shell.
expect() {
	sed 's/\$$//' >"$scratch/expected"
	if cmp -s "$scratch/expected" "$2"; then
		pass "$1"
	else
		fail "$1"
		diff -u -L expected -L actual "$scratch/expected" "$2" | sed 's/^/     /'
	fi
}

# expect_line WHAT LINE FILE: FILE has LINE as one of its lines.
expect_line() {
	if grep -qxF -- "$2" "$3"; then
		pass "$1"
	else
		fail "$1"
		sed 's/^/     /' "$3"
	fi
}

# expect_status STATUS: the last run (its status in $status) ended so.
expect_status() {
	if [ "$status" = "$1" ]; then
		pass "exit status $1"
	else
		fail "exit status $status, expected $1"
	fi
}

# tally: copies the result lines of another test on standard input and
# counts its "ok" and "FAIL" lines as this layer's own.
tally() {
	local line
	while IFS= read -r line; do
		case $line in
		"ok   "*) passed=$((passed + 1)) ;;
		"FAIL"*) failed=$((failed + 1)) ;;
		esac
		printf '%s\n' "$line"
	done
}

# add_counts "PASSED FAILED": the counts another part of the layer reported
# (a namespace, a guest) added to this shell's.
add_counts() {
	passed=$((passed + ${1% *}))
	failed=$((failed + ${1#* }))
}

# summary: the last line, "N passed, M failed"; fails when a check failed.
summary() {
	echo "$passed passed, $failed failed"
	[ "$failed" -eq 0 ]
}

# ---- the stand-ins of tests/standins

# standins_render FROM STATE [ROOT]: the stand-ins of FROM, each with the
# state directory STATE written in where it says @STATE@, into
# ROOT/STATE/standins.  STATE is the path the stand-ins see when they run
# (inside ROOT when the layer is a chroot).  They get it written in, not
# from the environment, because the utility runs its programs with the
# environment it was given, which is none.
standins_render() {
	local dest f
	dest=${3:-}$2/standins
	mkdir -p "$dest" || return 1
	for f in "$1"/*; do
		sed "s|@STATE@|$2|g" "$f" >"$dest/${f##*/}" && chmod 0755 "$dest/${f##*/}" || return 1
	done
}

# standins_install STATE [ROOT [TOOL...]]: the board's tools from
# STATE/standins (as rendered) into ROOT's /usr/bin and /usr/sbin, where the
# board has them: the TOOLs given, or all of them.  The virtual board leaves
# out those its guest has for real.
standins_install() {
	local state=$1 root=${2:-} t
	shift
	[ $# -eq 0 ] || shift
	[ $# -gt 0 ] || set -- qz-ver qz-interface-mgmt systemctl systemd-run busctl modprobe rmmod
	mkdir -p "$root/usr/bin" "$root/usr/sbin" || return 1
	for t in "$@"; do
		case $t in
		modprobe | rmmod) cp "$root$state/standins/$t" "$root/usr/sbin/" || return 1 ;;
		*) cp "$root$state/standins/$t" "$root/usr/bin/" || return 1 ;;
		esac
	done
}

# standins_stock STATE [ROOT]: the stand-ins' state of a stock board in
# Active mode: the configured units of the sample configuration loaded and
# active, the maker's modules loaded, no wake-up timer, no sleep lock held
# in systemd-logind, the interface manager's ports and the devices it powers
# (the units, the modules and the ports are stock_board.sh's $UNITS,
# $BOARD_MODULES, $TOOL_PORTS and $TOOL_POWERED).
standins_stock() {
	local dir=${2:-}$1 u m
	# Emptied, not made anew: a layer may have mounted them elsewhere.
	mkdir -p "$dir/units" "$dir/modules" && rm -rf "$dir/units/"* "$dir/modules/"* || return 1
	printf '%s\n' "$TOOL_PORTS" >"$dir/ports" && printf '%s\n' "$TOOL_POWERED" >"$dir/powered" &&
		rm -f "$dir/inhibitors" || return 1
	for u in $UNITS; do
		echo active >"$dir/units/$u" || return 1
	done
	for m in $BOARD_MODULES; do
		mkdir "$dir/modules/$m" || return 1
	done
}
