#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Puts the sandbox's board in a known state before a measured run, so every
# repetition of a command starts from the same board.  hyperfine runs it as
# its --prepare step, outside the timed part.
#
#   prepare.sh STATE
#
#   active        a stock board in Active mode (the sandbox's board_reset)
#   lan-wake-off  the same with LAN1 and LAN2 not allowed to wake the board
#   conservation  a stock board taken to Conservation by the utility itself,
#                 `set --mode conservation --seconds 600`, timer pending
#   drain         nothing changed; the recorder catches up
#
# Every state ends with the recorder's barrier: the stand-ins' FIFO of
# programs run and the attribute FIFOs are emptied, so they never fill up
# and block a measured run.
set -uo pipefail

# The sandbox's paths and board facts and its board_reset, written out by
# in-sandbox.sh.
# shellcheck source=/dev/null
. /run/qz-sandbox/bench-env.sh

fatal() {
	echo "prepare.sh: $*" >&2
	exit 1
}

# A token of its own per call: a repeated one would find its answer
# already there and not wait.
sync_records() {
	"$PY" "$S/recorder.py" barrier /dev/log "$S/ack" "prepare-$$-$EPOCHREALTIME"
}

case ${1-} in
active) board_reset ;;
lan-wake-off) board_reset disabled disabled ;;
conservation)
	board_reset
	env -i PATH="$RUN_PATH" "$S/qz-pwr-mgmt" set --mode conservation --seconds 600 >/dev/null ||
		fatal "the utility did not take the board to Conservation"
	[ -e "$S/units/qz-pwr-wakeup.timer" ] || fatal "no wake-up timer after Conservation"
	sync_records || fatal "the recorder stopped answering"
	;;
drain) sync_records || fatal "the recorder stopped answering" ;;
*) fatal "unknown state '${1-}'" ;;
esac
# The journals are the test's, not ours: keep the tmpfs small.
: >"$S/effects.log"
: >"$S/syslog.log"
