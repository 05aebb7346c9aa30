#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The installed metrics service as systemd rates its sandbox: `systemd-analyze
# security` offline, on the unit in an install tree (or a package's root),
# at an exposure of 2.0 ("OK") or less.  Every setting that was not made
# is listed, so a failure says which one is missing.
#
#   tests/metrics_security_test.sh ROOT
set -uo pipefail
root=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/lib.sh
. "$here/lib.sh"
unit=qz-pwr-mgmt-metrics.service
LIMIT=2.0

if [ ! -f "$root/lib/systemd/system/$unit" ]; then
	fail "no $unit installed in $root"
	summary
	exit
fi
report=$(systemd-analyze security --offline=true --root="$root" --no-pager "$unit" 2>&1)
status=$?
level=$(printf '%s\n' "$report" | sed -n "s/^→ Overall exposure level for $unit: \([0-9.]*\) .*/\1/p")
if [ -z "$level" ]; then
	fail "systemd-analyze gave no exposure level (status $status): $report"
elif awk -v level="$level" -v limit="$LIMIT" 'BEGIN { exit !(level <= limit) }'; then
	pass "$unit: exposure $level, at most $LIMIT"
else
	fail "$unit: exposure $level, above $LIMIT; not set: $(printf '%s\n' "$report" | sed -n 's/^✗ \([^ ]*\) .*/\1/p' | xargs)"
fi
# The user the service runs as is the package's, never root.
user=$(sed -n 's/^User=//p' "$root/lib/systemd/system/$unit")
check "$unit runs as the package's user" "$user" \
	"$(sed -n 's/^u \([^ ]*\) .*/\1/p' "$root/usr/lib/sysusers.d/qz-pwr-mgmt.conf")"
summary
