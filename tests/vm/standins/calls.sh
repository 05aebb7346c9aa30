# Sourced by every stand-in: appends the program's name and its arguments as
# one line to the guest's journal of programs run.
log_call() {
	printf '%s\n' "${0##*/} $*" >>/run/vm/calls.log
}
