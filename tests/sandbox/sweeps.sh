# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=bash disable=SC2016,SC2034,SC2154
# (wait_until evaluates its test later; $scenario is read by tests/lib.sh;
# the board's names and $status are stock_board.sh's and inside.sh's.)
# The interrupted transitions of the sandbox, sourced by inside.sh after the
# scenarios: each transition of the production binary (Conservation with and
# without --seconds, Active from Conservation, a Standby dry run) has the
# utility sent SIGKILL, then SIGTERM, at each program it runs in turn (the
# stand-ins' signal-at hook of tests/standins/calls.sh).  After each:
#
# - SIGKILL: either a transition record is left and `info` reports the
#   interruption with the command that recovers, or the board is exactly as
#   before the run (killed before its first change);
# - SIGTERM: the utility finishes the step, undoes the transition (or, on
#   the way back to Active, finishes it, and says so) and exits 128 + 15,
#   leaving the board exactly as before (or as the clean run leaves it) and
#   no record;
# - then one `set --mode active` gives exactly the stock Active board.
#
# "Exactly" is a snapshot of the fake board: the governor and wake-up
# attributes, the stand-ins' units, modules and timer, moal's interfaces and
# the LAN ports, and the last level written to each GPIO line, the last bind
# or unbind of each host, the power of each device the maker's tool powers
# (the cellular modem) and each LED, from the journal of every run since the
# board was reset.

RECOVER="  Run \"qz-pwr-mgmt set --mode active\" to bring the board back."

# The signals a sweep sends at each call, and to whom: the utility alone,
# or (with "group") its whole process group, the program it runs included.
SWEEP_SIGNALS="KILL TERM"
SWEEP_WHOM=

# pwr, with the run's effects kept in $S/history since the last sweep_reset;
# for a sweep that signals the process group, the utility leads a group of
# its own.
sweep_pwr() {
	if [ -n "$SWEEP_WHOM" ]; then
		pwr_env PATH="$RUN_PATH" -- "$@"
	else
		pwr "$@"
	fi
	cat "$S/effects.log" >>"$S/history"
}

# sweep_reset [LAN1 LAN2]: board_reset, no record, an empty history.
sweep_reset() {
	rm -f "$RECORD" "$S/signal-at" "$S/call-count" "$S/signalled-from" "$S/signal-missed"
	board_reset "$@"
	: >"$S/history"
}

board_snapshot() {
	local f
	echo "governor $(cat "$POLICY/scaling_governor")"
	echo "wake-up $(cat "$WAKE_RTC") $(cat "$WAKE_LAN1") $(cat "$WAKE_LAN2")"
	for f in "$S"/units/*; do
		case $f in
		*.transient) ;;
		*) echo "unit ${f##*/} $(cat "$f")" ;;
		esac
	done
	echo "modules $(cd "$S/modules" && echo *)"
	# Whether moal's interfaces are up is the network's business after the
	# driver makes them: only that they are there counts.
	links | awk -v wifi=" $WIFI_IFACES " 'index(wifi, " " $1 " ") && $2 != "absent" { $2 = "present" } 1'
	# The write-only attributes and the maker's tool: the last step of each
	# in the history, the stock value when none.
	awk -v gpios="$GPIOS" -v gpio="$gpio" -v hosts="$BOARD_HOSTS" -v powered="$TOOL_POWERED" '
		BEGIN {
			n = split(gpios, g, " ")
			for (i = 1; i <= n; i++) state["gpio " g[i]] = "high"
			# "DEVICE:DRIVER" each; a write to the (un)bind of the driver
			# names the device.
			n = split(hosts, h, " ")
			for (i = 1; i <= n; i++) {
				split(h[i], dd, ":")
				host["/sys/bus/platform/drivers/" dd[2] " " dd[1]] = "host " dd[1]
			}
			for (d in host) state[host[d]] = "bound"
			# "KIND NAME" a line: the devices the interface manager powers.
			n = split(powered, pw, "\n")
			for (i = 1; i <= n; i++) state["power " pw[i]] = "on"
			state["led status"] = "on"; state["led wwan"] = "on"
		}
		$1 == "write" && $2 ~ ("^" gpio "/gpio[0-9]+/direction:$") {
			split($2, p, "/"); state["gpio " substr(p[5], 5)] = $3
		}
		$1 == "write" && $2 ~ /\/(un)?bind:$/ {
			d = $2; sub(/\/(un)?bind:$/, "", d)
			if ((d " " $3) in host) state[host[d " " $3]] = ($2 ~ /unbind:$/) ? "unbound" : "bound"
		}
		$1 == "run" && $2 == "qz-interface-mgmt" && $5 == "set_power" { state["power " $3 " " $4] = $6 }
		$1 == "run" && $2 == "qz-interface-mgmt" && $3 == "led" && $5 == "set_state" { state["led " $4] = $6 }
		END { for (k in state) print k, state[k] | "sort" }
	' "$S/history"
}

# Waits until the stand-in that sent the signal has done its work (the
# utility may be gone before its program).  Orphaned, it is a zombie until
# the machine's init reaps it, which may take its time: a zombie is done.
wait_signalled() {
	local signaller state
	wait_until '[ -s "$S/signalled-from" ]' || return 1
	signaller=/proc/$(cat "$S/signalled-from")/stat
	wait_until '! state=$(cut -d" " -f3 "$signaller" 2>/dev/null) || [ "$state" = Z ]'
}

# sweep NAME TO LAN1 LAN2 SETUP -- ARGS...: sweeps the transition that
# `set ARGS` makes to mode TO, from a board reset with the wake-up states
# LAN1 and LAN2 and then brought by `set SETUP` (none when "-").
sweep() {
	local name=$1 to=$2 lan1=$3 lan2=$4 setup=$5 start end calls n sig problems mode status_signalled had_record expected
	local interrupted signals=0 finished
	shift 6
	start=$(date +%s%N)

	# The clean run: how many programs it runs, and the boards around it.
	scenario="sweep $name"
	sweep_reset "$lan1" "$lan2"
	board_snapshot >"$S/stock"
	# shellcheck disable=SC2086 # SETUP is words
	[ "$setup" = - ] || sweep_pwr set $setup
	board_snapshot >"$S/before"
	sweep_pwr set "$@"
	board_snapshot >"$S/clean-after"
	grep '^run ' "$S/effects.log" >"$S/clean-calls"
	calls=$(wc -l <"$S/clean-calls")
	if [ "$calls" -lt 2 ]; then
		fail "the clean run ran $calls programs"
		return
	fi

	for sig in $SWEEP_SIGNALS; do
		signals=$((signals + 1))
		for ((n = 1; n <= calls; n++)); do
			scenario="sweep $name: SIG$sig${SWEEP_WHOM:+ to the $SWEEP_WHOM} at call $n ($(sed -n "${n}s/^run //p" "$S/clean-calls"))"
			problems=
			sweep_reset "$lan1" "$lan2"
			# shellcheck disable=SC2086
			[ "$setup" = - ] || sweep_pwr set $setup
			echo "$n $sig $SWEEP_WHOM" >"$S/signal-at"
			# (Without bash's own line on the signal that ended the run.)
			{ sweep_pwr set "$@"; } 2>/dev/null
			status_signalled=$status
			wait_signalled || problems+="no program of the run sent the signal; "
			rm -f "$S/signal-at"
			[ ! -e "$S/signal-missed" ] || problems+="$(cat "$S/signal-missed"); "
			board_snapshot >"$S/after-signal"
			cp "$S/err" "$S/err-signalled"

			sweep_pwr info
			mode=$(sed -n 2p "$S/out")
			# A record that holds is a clean mode's (Conservation's before
			# the way to Active): nothing was interrupted.
			interrupted=
			[ -e "$RECORD" ] && ! grep -qx holds "$RECORD" && interrupted=1
			[ "$sig" = KILL ] || [ "$status_signalled" = $((128 + $(kill -l "$sig"))) ] ||
				problems+="exit status $status_signalled, not 128 + SIG$sig; "
			# A signal to the group may kill the program of a step whose
			# retry fails too: the record names what is still off.
			if [ -n "$interrupted" ] && { [ "$sig" = KILL ] || [ -n "$SWEEP_WHOM" ]; }; then
				[ "$mode" = "  Interrupted (a transition to $to mode did not finish)" ] ||
					problems+="info says '$mode' with a record; "
				[ "$(sed -n 3p "$S/out")" = "$RECOVER" ] || problems+="info does not say how to recover; "
			else
				[ -z "$interrupted" ] || problems+="a record is left after SIG$sig; "
				# A stop signal undoes the transition, or finishes one back
				# to Active, saying which; before the first change it ends
				# the run as it is.
				expected=$S/before
				if [ "$sig" != KILL ] && [ "$to" = Active ] &&
					grep -qxF "Interrupted by SIG$sig: the transition was finished first." "$S/err-signalled"; then
					expected=$S/clean-after
				elif [ "$sig" != KILL ] && [ -s "$S/err-signalled" ] &&
					! grep -qxF "Interrupted by SIG$sig: the transition was undone." "$S/err-signalled"; then
					problems+="stderr after SIG$sig: $(tr '\n' '|' <"$S/err-signalled"); "
				fi
				cmp -s "$expected" "$S/after-signal" ||
					problems+="the board is not as ${expected##*/} and nothing says so: $(diff "$expected" "$S/after-signal" | grep '^[<>]' | tr '\n' ' '); "
			fi
			had_record=$interrupted
			sweep_pwr set --mode active
			if [ -n "$had_record" ] && ! grep -qx "Rolled back an interrupted transition to $to mode." "$S/out"; then
				problems+="set --mode active does not say that it rolled back; "
			fi
			[ ! -e "$RECORD" ] || problems+="a record is left after set --mode active; "
			board_snapshot >"$S/recovered"
			cmp -s "$S/stock" "$S/recovered" ||
				problems+="not the stock Active board after set --mode active: $(diff "$S/stock" "$S/recovered" | grep '^[<>]' | tr '\n' ' ')"
			if [ -z "$problems" ]; then
				pass "recovered"
			else
				fail "$problems"
			fi
		done
	done
	end=$(date +%s%N)
	scenario="sweep $name"
	pass "swept $((signals * calls)) points ($calls calls, SIG${SWEEP_SIGNALS// /, SIG}${SWEEP_WHOM:+ to the $SWEEP_WHOM}) in $(((end - start) / 1000000)) ms"
}

# One failure of a query on the way to Active from a clean Conservation:
# the query's line, the first run's status and the line that names the
# failure ("-" for none), and what `info` names as still off ("-" when the
# first run gets the board back).  A recorded timer is stopped whatever its
# query answered.
failed_query_on_the_way_to_active() {
	local query first named off
	# Sourced by the stand-ins after they journal a call.
	cat >"$S/fail-once.sh" <<HOOK || fatal "cannot write the fail-once hook"
if [ "\$(cat $S/fail-once 2>/dev/null)" = "\$line" ]; then
	rm -f $S/fail-once
	exit 1
fi
HOOK
	cp "$S/fail-once.sh" "$S/after-qz-interface-mgmt" && cp "$S/fail-once.sh" "$S/after-systemctl" ||
		fatal "cannot install the fail-once hook"
	while IFS='|' read -r query first named off; do
		scenario="set --mode active with one failure of '$query'"
		sweep_reset
		board_snapshot >"$S/stock"
		sweep_pwr set --mode conservation --seconds 600
		expect_status 0
		echo "$query" >"$S/fail-once"
		sweep_pwr set --mode active
		expect_status "$first"
		check "the query was made and failed" absent "$([ -e "$S/fail-once" ] && echo present || echo absent)"
		[ "$named" = - ] || expect_line "the failure named" "$named" "$S/err"
		sweep_pwr info
		if [ "$off" = - ]; then
			check "info: the board is back" "  Active" "$(sed -n 2p "$S/out")"
		else
			expect_line "info names what is still off" "  Still off: $off" "$S/out"
			sweep_pwr set --mode active
			expect_status 0
		fi
		check "no record" absent "$([ -e "$RECORD" ] && echo present || echo absent)"
		board_snapshot >"$S/recovered"
		expect "exactly the stock board" "$S/recovered" <"$S/stock"
	done < <(
		# Each peripheral's query, as Conservation's peripherals are asked
		# for on the way back ...
		printf '%s\n' "$PERIPHERALS_ON" |
			sed -n 's/^run \(qz-interface-mgmt [^ ]* \([^ ]*\)\)$/\1|255|Failed to switch on \2.|\2/p'
		# ... and the timer's.
		echo "systemctl is-active --quiet qz-pwr-wakeup.timer|0|-|-"
	)
	rm -f "$S/fail-once" "$S/fail-once.sh" "$S/after-qz-interface-mgmt" "$S/after-systemctl"
}

# Whether moal and its interfaces agree: "loaded" with every interface,
# "out" with none, anything else as it stands, a state no kernel shows.
moal_state() {
	local i have=0 n=0
	for i in $WIFI_IFACES; do
		n=$((n + 1))
		! ip link show "$i" >/dev/null 2>&1 || have=$((have + 1))
	done
	if [ -d "$S/modules/moal" ] && [ "$have" = "$n" ]; then
		echo loaded
	elif [ ! -e "$S/modules/moal" ] && [ "$have" = 0 ]; then
		echo out
	else
		echo "moal $([ -d "$S/modules/moal" ] && echo loaded || echo out) with $have of $n interfaces"
	fi
}

# A stop signal to the whole group while a module stand-in is between its
# changes (its amid_step hook sends it), where a kernel lets none in: the
# module's change is made whole and the stand-in dies of the signal after
# it, as a modprobe does after its system call.  The columns: the stand-in,
# the board's setup ("-" for none), the run, where moal is after it, the
# line the utility ends with.
signal_amid_module_change() {
	local tool setup args moal line
	while IFS='|' read -r tool setup args moal line; do
		scenario="SIGTERM to the group in the middle of $tool moal"
		sweep_reset
		board_snapshot >"$S/stock"
		# shellcheck disable=SC2086 # SETUP and ARGS are words
		[ "$setup" = - ] || sweep_pwr set $setup
		cat >"$S/amid-$tool" <<HOOK || fatal "cannot write the hook"
rm -f "$S/amid-$tool"
kill -s TERM -- "-\$(cut -d' ' -f5 /proc/\$\$/stat)"
HOOK
		# shellcheck disable=SC2086
		SWEEP_WHOM=group sweep_pwr set $args
		check "the hook sent the signal" absent "$([ -e "$S/amid-$tool" ] && echo present || echo absent)"
		rm -f "$S/amid-$tool"
		expect_status 143
		expect_line "the utility's last line" "$line" "$S/err"
		check "moal and its interfaces right after the run" "$moal" "$(moal_state)"
		sweep_pwr set --mode active
		check "no record" absent "$([ -e "$RECORD" ] && echo present || echo absent)"
		board_snapshot >"$S/recovered"
		expect "the stock board after set --mode active" "$S/recovered" <"$S/stock"
	done <<'CASES'
rmmod|-|--mode conservation|loaded|Interrupted by SIGTERM: the transition was undone.
modprobe|--mode conservation --seconds 600|--mode active|loaded|Interrupted by SIGTERM: the transition was finished first.
CASES
}

signal_amid_module_change
failed_query_on_the_way_to_active
sweep "Conservation" Conservation enabled enabled - -- --mode conservation
sweep "Conservation --seconds 600" Conservation enabled enabled - -- --mode conservation --seconds 600
sweep "Active from Conservation" Active enabled enabled "--mode conservation --seconds 600" -- --mode active
# The sandbox has no RTC and its veths no Wake-on-LAN: the Standby cycle is
# a dry run with LAN wake-up disabled, every other step of it real.
sweep "Standby dry run" Standby disabled disabled - -- --mode standby --dry-run --seconds 60
# A dropped SSH session or a Ctrl-C reaches the program being run as well:
# the way to Active is finished all the same, at once or by the next run.
SWEEP_SIGNALS="TERM INT" SWEEP_WHOM=group
sweep "Active from Conservation" Active enabled enabled "--mode conservation --seconds 600" -- --mode active
SWEEP_SIGNALS="KILL TERM" SWEEP_WHOM=
rm -f "$S/history"
