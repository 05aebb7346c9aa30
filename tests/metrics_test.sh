#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# `info --prometheus` as Prometheus' own tools read it: promtool's check in
# every state of the board, and a real node_exporter serving what the
# shipped service's command wrote into its textfile directory.
# Arguments: the source tree, then the command that runs qz-pwr-mgmt-sim.
set -euo pipefail
src=$1
shift
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/lib.sh
. "$here/lib.sh"
work=$(mktemp -d)
exporter=
cleanup() {
	if [ -n "$exporter" ]; then
		kill "$exporter" 2>/dev/null || true
		wait "$exporter" 2>/dev/null || true
	fi
	rm -rf "$work"
}
trap cleanup EXIT

# The utility the service runs, on a simulated board kept in the work
# directory.
mkdir "$work/bin" "$work/textfile"
{
	echo '#!/bin/sh'
	printf 'QZ_SIM_BOARD=%q exec' "$work/board"
	printf ' %q' "$@"
	echo ' "$@" 2>/dev/null'
} >"$work/bin/qz-pwr-mgmt"
chmod +x "$work/bin/qz-pwr-mgmt"
export PATH="$work/bin:$PATH"

# checked STATE: the metrics in this state pass promtool's check.
checked() {
	local text
	text=$(qz-pwr-mgmt info --prometheus)
	if problems=$(printf '%s\n' "$text" | promtool check metrics 2>&1); then
		pass "promtool: $1"
	else
		fail "promtool: $1: $problems"
	fi
}

# Kept files a board must not trust (the table the simulated board's suite
# reads too), each on an otherwise stock board: the metrics stay valid.
# A text that is not UTF-8 cannot be kept in the simulator's own state; the
# suite holds those cases' output equal to the others'.
mkdir "$work/odd"
python3 - "$here/odd_kept_files.json" "$work/odd" <<'PY'
import json, os, sys
paths = {"counts": "/var/lib/qz-pwr-mgmt/transitions.json",
         "last_standby": "/var/lib/qz-pwr-mgmt/last-standby.json"}
for case in json.load(open(sys.argv[1], encoding="utf-8"))["cases"]:
    if case.get("bytes") == "latin1":
        continue
    depth = case.get("depth")
    text = "[" * depth + "]" * depth if depth else case["text"]
    folder = os.path.join(sys.argv[2], case["name"])
    os.mkdir(folder)
    open(os.path.join(folder, "path"), "w").write(paths[case["file"]])
    open(os.path.join(folder, "text"), "w").write(text + "\n")
PY
odd_cases=0
for case in "$work"/odd/*/; do
	qz-pwr-mgmt board reset >/dev/null
	qz-pwr-mgmt board write "$(cat "$case/path")" - <"$case/text"
	checked "kept file $(basename "$case")"
	odd_cases=$((odd_cases + 1))
done
# A table read as nothing would pass every case above.
[ "$odd_cases" -ge 20 ] && pass "odd kept files: $odd_cases cases" || fail "odd kept files: only $odd_cases cases"
qz-pwr-mgmt board reset >/dev/null

checked "stock board"
qz-pwr-mgmt set --mode conservation >/dev/null
checked "Conservation"
qz-pwr-mgmt board write /run/qz-pwr-mgmt.transition "$(printf '%s\n' 'qz-pwr-mgmt transition 1' \
	'mode conservation' 'seconds 0' 'dry-run 0' 'governor performance' 'did off WiFi1' 'end')"
checked "interrupted"
qz-pwr-mgmt set --mode active >/dev/null || true
qz-pwr-mgmt set --mode standby --seconds 30 >/dev/null
checked "after a Standby"
qz-pwr-mgmt info --prometheus >"$work/after-standby"
expect_line "what woke the board" 'qz_pwr_mgmt_last_standby_woken_by{source="RTC0"} 1' "$work/after-standby"
# Every family, the pending timer's, the last Standby's and the counters
# included, as the man page's METRICS names them: the families are written
# in the info report's code alone, and the page is held to them here.
qz-pwr-mgmt set --mode conservation --seconds 600 >/dev/null
qz-pwr-mgmt info --prometheus >"$work/every-family"
checked "Conservation with its timer after a Standby"
check "the man page's METRICS names each family printed, in its order" \
	"$(sed -n 's/^# TYPE \([^ ]*\) .*/\1/p' "$work/every-family")" \
	"$(sed -n '/^\.SH METRICS$/,/^\.SH /{/^\.B qz_pwr_mgmt_/{s/^\.B //;s/\\-/-/g;p;};}' "$src/dist/qz-pwr-mgmt.8.in")"
qz-pwr-mgmt set --mode active >/dev/null

# node_exporter is the test's own, started here and stopped at its end: it
# listens on this machine's loopback interface only, on a free port as the
# kernel hands one out.  No other host is ever asked.
loopback=127.0.0.1
port=$(python3 -c 'import socket, sys; s = socket.socket(); s.bind((sys.argv[1], 0)); print(s.getsockname()[1])' "$loopback")
prometheus-node-exporter --web.listen-address="$loopback:$port" --collector.disable-defaults \
	--collector.textfile --collector.textfile.directory="$work/textfile" >"$work/exporter.log" 2>&1 &
exporter=$!

# The shipped service's command as systemd runs it, the utility on the
# simulated board: the file it writes there, over the last run's, is the one
# node_exporter reads from the test's directory.
textfile_dir=/var/lib/prometheus/node-exporter
qz-pwr-mgmt board write "$textfile_dir/qz-pwr-mgmt.prom" "the last run's"
command=$(sed -n 's/^ExecStart=//p' "$src/dist/systemd/qz-pwr-mgmt-metrics.service.in")
command=${command/@QZ_UTILITY@/qz-pwr-mgmt}
command=${command/@QZ_TEXTFILE@/$textfile_dir/qz-pwr-mgmt.prom}
# shellcheck disable=SC2086 # the unit's words, as systemd splits them
timeout 20 $command
qz-pwr-mgmt board show | python3 -c '
import json, os, sys
files = json.load(sys.stdin)["files"]
folder, out = sys.argv[1], sys.argv[2]
for path, f in files.items():
    if os.path.dirname(path) == folder:
        with open(os.path.join(out, os.path.basename(path)), "w") as copy:
            copy.write(f["data"])
' "$textfile_dir" "$work/textfile"
check "the service left only its file" "qz-pwr-mgmt.prom" "$(ls -A "$work/textfile")"
check "the file is what info --prometheus prints" "$(qz-pwr-mgmt info --prometheus)" \
	"$(cat "$work/textfile/qz-pwr-mgmt.prom")"

served=
for _ in $(seq 50); do
	if served=$(curl -fsS --max-time 2 "http://$loopback:$port/metrics" 2>/dev/null) &&
		printf '%s\n' "$served" | grep -q '^qz_pwr_mgmt_mode'; then
		break
	fi
	sleep 0.1
done
printf '%s\n' "$served" >"$work/served"
expect_line "node_exporter serves the mode" 'qz_pwr_mgmt_mode{mode="active"} 1' "$work/served"
expect_line "node_exporter serves the last Standby" 'qz_pwr_mgmt_last_standby_asked_seconds 30' "$work/served"
expect_line "node_exporter read the file without error" 'node_textfile_scrape_error 0' "$work/served"

kill "$exporter"
wait "$exporter" 2>/dev/null || true
exporter=
summary
