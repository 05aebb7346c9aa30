#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# run.sh's own verdict on a SCRIPT it is given: it passes only when SCRIPT
# was reached inside the sandbox and ran to its end.  One that cannot be
# reached (missing, or in a folder the sandbox covers) or that ended early
# (an exit, a signal) fails, loudly, whatever it counted before.
#
#   tests/sandbox/harness_test.sh PATH-TO-qz-pwr-mgmt
#
# Needs what run.sh needs (root, namespaces).
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
checkout=$(cd "$here/../.." && pwd)
# shellcheck source=tests/lib.sh
. "$checkout/tests/lib.sh"

[ $# -eq 1 ] || { echo "usage: $0 PATH-TO-qz-pwr-mgmt" >&2; exit 2; }
bin=$(realpath -e "$1") || exit 2
work=$(mktemp -d) || exit 1
# The sandbox mounts its own tmpfs on /run: a folder of the machine's /run
# is not there inside.
covered=$(mktemp -d /run/qz-harness-test.XXXXXX) || exit 1
trap 'rm -rf "$work" "$covered"' EXIT
scratch=$work

# A checkout under /tmp with the script beside it, in its parent folder:
# what the sandbox's harness reads of a checkout, copied.
if ! { mkdir -p "$work/clone/checkout/tests" &&
	cp -r "$checkout/conf" "$checkout/schema" "$work/clone/checkout/" &&
	cp -r "$checkout/tests/sandbox" "$checkout/tests/standins" "$checkout/tests/stock" \
		"$checkout/tests/lib.sh" "$checkout/tests/stock_board.sh" "$work/clone/checkout/tests/"; }; then
	echo "cannot copy the checkout" >&2
	exit 1
fi

# The columns: the case; where the script lies (a folder under /tmp, beside
# a checkout under /tmp, under the machine's /run, nowhere); its lines, "\n"
# between them; run.sh's status ("0" or "non-zero"); a line its output
# holds, @SCRIPT@ for the script's path.
while IFS='|' read -r name where body want line; do
	scenario=$name
	run=$checkout/tests/sandbox/run.sh
	case $where in
	tmp) script=$work/script.sh ;;
	beside-checkout)
		script=$work/clone/script.sh
		run=$work/clone/checkout/tests/sandbox/run.sh
		;;
	covered) script=$covered/script.sh ;;
	nowhere) script=$work/missing/script.sh ;;
	esac
	[ "$where" = nowhere ] || printf '%b\n' "$body" >"$script" || { fail "cannot write the script"; continue; }
	"$run" "$bin" "$script" >"$work/out" 2>&1
	status=$?
	check "run.sh's status" "$want" "$([ "$status" = 0 ] && echo 0 || echo non-zero)"
	expect_line "run.sh says" "${line//@SCRIPT@/$script}" "$work/out"
	if [ "$want" = 0 ]; then
		expect_line "run.sh's last line" "3 passed, 0 failed" "$work/out"
	fi
	rm -f "$script"
done <<'CASES'
a script that runs to its end|tmp|pass one\npass two|0|ok   two
a script beside a checkout under /tmp|beside-checkout|pass one\npass two|0|ok   two
a script in a folder the sandbox covers|covered|pass one|non-zero|FAIL: cannot reach @SCRIPT@ inside the sandbox
a script that does not exist|nowhere||non-zero|FAIL: cannot reach @SCRIPT@ inside the sandbox
a script that exits early|tmp|pass one\nexit 0\npass two|non-zero|FAIL @SCRIPT@ did not run to its end
a script that is sent SIGTERM|tmp|pass one\nkill -s TERM $$\npass two|non-zero|FAIL @SCRIPT@ did not run to its end
CASES
scenario=
summary
