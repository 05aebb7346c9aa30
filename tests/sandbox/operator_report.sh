# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=bash disable=SC2154
# (the sandbox's names: $S, $PY, $status, $scenario, the board's paths.)
# Sourced by inside.sh, before /tmp may be hidden: what an operator and a
# script see of the utility's reports, on the production binary.
#
# Every run of pwr that prints JSON is checked against the schema of its
# command (schema/*.schema.json, by Debian's python3-jsonschema), so each
# JSON output of the sandbox, the scenarios' and these, is validated.  The
# scenarios below (operator_report) are run after scenarios.sh: an unknown
# wake-up source, a wake-up change the kernel refuses and its syslog, a
# Standby that nothing could wake, a frequency the kernel cannot give.

SCHEMA_INFO=$(cat "$checkout/schema/info.schema.json") &&
	SCHEMA_WAKEUPCTL=$(cat "$checkout/schema/wakeupctl.schema.json") ||
	fatal "cannot read the JSON schemas"

# schema_check ARG...: after a run with these arguments, standard output
# against the schema of the command, when the run printed JSON.
schema_check() {
	local word schema=
	for word in "$@"; do
		[ "$word" = --json ] && schema=${1}
	done
	[ -n "$schema" ] && [ -s "$S/out" ] || return 0
	case $schema in
	info) schema=$SCHEMA_INFO ;;
	wakeupctl) schema=$SCHEMA_WAKEUPCTL ;;
	*) return 0 ;;
	esac
	if "$PY" -c '
import json, sys
from jsonschema import Draft202012Validator
schema = json.loads(sys.argv[1])
Draft202012Validator.check_schema(schema)
doc = json.load(open(sys.argv[2], encoding="utf-8"))
found = [e.message for e in Draft202012Validator(schema).iter_errors(doc)]
print("\n".join(found))
sys.exit(1 if found else 0)
' "$schema" "$S/out" >"$S/schema-errors" 2>&1; then
		pass "$1 --json valid against schema/$1.schema.json"
	else
		fail "$1 --json valid against schema/$1.schema.json"
		sed 's/^/     /' "$S/schema-errors"
	fi
}

eval "pwr_unchecked() $(declare -f pwr | tail -n +2)"
pwr() {
	pwr_unchecked "$@"
	schema_check "$@"
}

operator_report() {
	local none="No wake-up source is enabled, so nothing could wake the board from Standby: enable one first, e.g. \"qz-pwr-mgmt wakeupctl --enable RTC0\""

	# A typo is an error before the run lock: the lock file is not even
	# made, and the attribute, syslog and the tools are left alone.
	scenario="wakeupctl --enable lan1 (a typo)"
	board_reset disabled enabled
	rm -f /run/qz-pwr-mgmt.lock
	pwr wakeupctl --enable lan1
	expect_status 1
	expect "standard output" "$S/out" </dev/null
	expect "standard error" "$S/err" <<<"unknown wakeup source 'lan1': valid names are RTC0, LAN1, LAN2"
	expect "effects" "$S/effects.log" <<<"run qz-ver -s"
	expect "syslog" "$S/syslog" </dev/null
	expect "LAN1 untouched" "$WAKE_LAN1" <<<"disabled"
	check "no run lock taken" absent "$([ -e /run/qz-pwr-mgmt.lock ] && echo present || echo absent)"

	# The kernel refuses the text (a full device in place of the
	# attribute): the failure is logged, not the change.
	scenario="wakeupctl --enable LAN1 refused by the kernel"
	board_reset disabled enabled
	mount --bind /dev/full "$WAKE_LAN1" || fatal "cannot bind /dev/full over LAN1's attribute"
	pwr wakeupctl --enable LAN1
	umount "$WAKE_LAN1" || fatal "cannot unbind LAN1's attribute"
	expect_status 1
	expect "standard error" "$S/err" <<<"write error: $WAKE_LAN1: No space left on device"
	expect "syslog" "$S/syslog" \
		<<<"<11> ollira-power-manager[PID]: Enable Wakeup Source failed: $WAKE_LAN1: No space left on device"
	expect "LAN1 unchanged" "$WAKE_LAN1" <<<"disabled"

	# Every source disabled: refused before the suspend script; a dry run
	# says the same and goes through the cycle.
	scenario="Standby with every wake-up source disabled"
	board_reset disabled disabled
	printf 'disabled\n' >"$WAKE_RTC" || fatal "cannot disable RTC0"
	sync_records || fatal "the recorder stopped answering"
	pwr set --mode standby --seconds 60
	expect_status 255
	expect "standard output" "$S/out" </dev/null
	expect "standard error" "$S/err" <<<"$none"
	expect "effects: nothing changed" "$S/effects.log" <<<"run qz-ver -s"
	pwr set --mode standby --dry-run --seconds 60
	# The sandbox has no RTC: the cycle goes through and ends saying the
	# board did not sleep.
	expect_status 255
	head -n 1 "$S/err" >"$S/first"
	expect "dry run: the same line first" "$S/first" <<<"$none"
	expect_line "dry run: the suspend script runs" "run custom-suspend.sh" "$S/effects.log"
	expect_line "dry run: the resume script runs" "run custom-resume.sh" "$S/effects.log"

	# cpufreq that cannot tell the frequency prints "<unknown>".
	scenario="info --json with a frequency the kernel cannot give"
	board_reset
	printf '<unknown>\n' >"$POLICY/cpuinfo_cur_freq" || fatal "cannot write the frequency"
	pwr info --json
	printf '%s\n' "$FREQUENCY" >"$POLICY/cpuinfo_cur_freq" || fatal "cannot restore the frequency"
	expect_status 0
	expect "standard error" "$S/err" </dev/null
	parse_json "$S/out" | grep '^cpu_frequency_khz' >"$S/parsed"
	expect "null, not 0" "$S/parsed" <<<"cpu_frequency_khz None"
}
