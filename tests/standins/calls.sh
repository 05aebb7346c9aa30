# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=sh
# Sourced by every stand-in of the sandbox, the virtual board and the
# package test: writes the program's name and its arguments as one line to
# $STATE/calls, the journal of programs run (the sandbox's recorder reads it
# as a FIFO, the virtual board keeps it as a file).  An argument holding
# anything but plain word characters is put in single quotes, so the journal
# shows where each argument begins and ends: a configured name that reached
# a shell would show up split, not quoted.
#
# A descriptor that the utility let its child inherit (a socket, a pipe, an
# attribute, the RTC) is added to the line, so any journal check catches the
# leak.  A layer starts the utility with descriptors 0 to 2 only, and the
# shell keeps its own at 10 and above, so 3 to 9 are the utility's.
#
# STATE is the layer's state directory (the sandbox's /run/qz-sandbox, the
# virtual board's /run/vm), written in by standins_render of tests/lib.sh:
# the utility runs its programs without an environment to pass it in.
STATE=@STATE@

log_call() {
	leaked=
	for fd in 3 4 5 6 7 8 9; do
		[ -e "/proc/$$/fd/$fd" ] && leaked="$leaked $fd"
	done
	line=${0##*/}
	for arg in "$@"; do
		case $arg in
		'' | *[!A-Za-z0-9._=/@:,+-]*) line="$line '$arg'" ;;
		*) line="$line $arg" ;;
		esac
	done
	for fd in $leaked; do
		line="$line [inherited fd $fd: $(readlink "/proc/$$/fd/$fd")]"
	done
	# A sandboxed service (the metrics') may write nothing outside its own
	# directory; the maker's tool writes nothing, so its stand-in says
	# nothing of a journal it cannot write (not even through /dev/null,
	# which a chroot may lack), and that run goes unjournaled.
	if [ -w "$STATE/calls" ] || [ ! -e "$STATE/calls" ]; then
		printf '%s\n' "$line" >>"$STATE/calls"
	fi
	hold_at_gate
	signal_at_call
	# A layer may take its own readings at a step: $STATE/after-PROGRAM,
	# when there is one, is sourced with the call's arguments.
	if [ -f "$STATE/after-${0##*/}" ]; then
		. "$STATE/after-${0##*/}"
	fi
}

# A stand-in can be held: while $STATE/gate holds the line of this call, it
# says so in $STATE/gate-reached and waits until the gate is removed.  This
# is a slow tool, caught in the middle of a run.
hold_at_gate() {
	[ -e "$STATE/gate" ] && [ "$(cat "$STATE/gate")" = "$line" ] || return 0
	: >"$STATE/gate-reached"
	while [ -e "$STATE/gate" ]; do
		sleep 0.05
	done
}

# The utility can be signalled at a numbered program call: while
# $STATE/signal-at holds "N SIGNAL", the calls are counted in
# $STATE/call-count and the Nth sends SIGNAL to the utility (this program's
# parent, or the parent of the shell that runs a user script), writes its
# own pid to $STATE/signalled-from, and then does its work, as a program
# does that outlives the run that started it.
#
# With "N SIGNAL group" the signal goes to the utility's whole process
# group, this program included, as a Ctrl-C at the terminal or a stop of a
# service that kills them all does: this program dies of it, its work not
# done.
#
# Or, while $STATE/signal-at-call holds a signal's name on its first line
# and a call's line on its second, that call sends it.
signal_at_call() {
	if [ -f "$STATE/signal-at-call" ]; then
		[ "$(sed -n 2p "$STATE/signal-at-call")" = "$line" ] || return 0
		signal=$(sed -n 1p "$STATE/signal-at-call")
		count="'$line'"
	else
		[ -f "$STATE/signal-at" ] || return 0
		count=$(($(cat "$STATE/call-count" 2>/dev/null || echo 0) + 1))
		echo "$count" >"$STATE/call-count"
		read -r at signal whom <"$STATE/signal-at"
		[ "$count" = "$at" ] || return 0
	fi
	echo $$ >"$STATE/signalled-from"
	target=$PPID
	[ "$(cat "/proc/$target/comm" 2>/dev/null)" = qz-pwr-mgmt ] ||
		target=$(cut -d' ' -f4 "/proc/$target/stat" 2>/dev/null)
	if [ "$(cat "/proc/$target/comm" 2>/dev/null)" = qz-pwr-mgmt ] && [ "${whom:-}" = group ]; then
		kill -s "$signal" -- "-$(cut -d' ' -f5 "/proc/$target/stat")"
	elif [ "$(cat "/proc/$target/comm" 2>/dev/null)" = qz-pwr-mgmt ]; then
		kill -s "$signal" "$target"
	else
		echo "no qz-pwr-mgmt above call $count to send SIG$signal to" >"$STATE/signal-missed"
	fi
}

# one_step COMMAND [ARG...]: runs COMMAND (a function of the stand-in) as
# the kernel makes a module's change, whole: a module is never seen loaded
# without its interfaces, nor its interfaces without it.  A stop signal
# (TERM, INT, HUP, as a Ctrl-C or a stop of the service sends to the whole
# group) that comes meanwhile takes effect once the change is made, as it
# does on a modprobe inside its system call: the change runs in a subshell
# that ignores them (its programs inherit that), and this shell notes the
# first and dies of it afterwards.  One that comes before the subshell has
# ignored it ends the subshell before its first change.  SIGKILL cannot
# wait: the layers send it to the utility alone.  The status is COMMAND's.
one_step() {
	deferred=
	trap 'deferred=${deferred:-TERM}' TERM
	trap 'deferred=${deferred:-INT}' INT
	trap 'deferred=${deferred:-HUP}' HUP
	(
		trap '' TERM INT HUP
		"$@"
	)
	step_status=$?
	trap - TERM INT HUP
	if [ -n "$deferred" ]; then
		kill -s "$deferred" $$
	fi
	return "$step_status"
}

# amid_step: inside a one_step, between two of its changes, sources
# $STATE/amid-PROGRAM when there is one: a layer's way to send a signal
# where no kernel would let one in.
amid_step() {
	if [ -f "$STATE/amid-${0##*/}" ]; then
		. "$STATE/amid-${0##*/}"
	fi
}
