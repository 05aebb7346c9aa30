# Sourced by every stand-in: writes the program's name and its arguments as
# one line to the recorder's FIFO of programs run.  An argument holding
# anything but plain word characters is put in single quotes, so the journal
# shows where each argument begins and ends: a configured name that reached
# a shell would show up split, not quoted.
#
# A descriptor that the utility let its child inherit (a socket, a pipe, an
# attribute, the RTC) is added to the line, so any journal check catches the
# leak.  The sandbox starts the utility with descriptors 0 to 2 only, and
# the shell keeps its own at 10 and above, so 3 to 9 are the utility's.
SANDBOX=/run/qz-sandbox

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
	printf '%s\n' "$line" >>"$SANDBOX/calls"
	hold_at_gate
}

# A stand-in can be held: while $SANDBOX/gate holds the line of this call, it
# says so in $SANDBOX/gate-reached and waits until the gate is removed.  This
# is a slow tool, caught in the middle of a run.
hold_at_gate() {
	[ -e "$SANDBOX/gate" ] && [ "$(cat "$SANDBOX/gate")" = "$line" ] || return 0
	: >"$SANDBOX/gate-reached"
	while [ -e "$SANDBOX/gate" ]; do
		sleep 0.05
	done
}
