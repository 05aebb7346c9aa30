#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
#
# The Debian packages as Debian's own checker sees them: lintian --pedantic
# with the informational and experimental tags shown.  An error, a warning
# or an informational tag fails (the hardening tags are informational:
# hardening-no-bindnow, hardening-no-fortify-functions); the pedantic and
# experimental ones are printed, so that they are seen.  The packages carry
# no overrides.
#
#   tests/lintian_test.sh DEB...
set -euo pipefail
[ $# -gt 0 ] || { echo "usage: $0 DEB..." >&2; exit 2; }
command -v lintian >/dev/null || { echo "FAIL: lintian is not installed (Debian package lintian)"; exit 1; }

# lintian's own complaint about running as root is not about the packages.
out=$(lintian --pedantic --display-info --display-experimental --show-overrides \
	--tag-display-limit 0 --fail-on error,warning,info "$@" 2> >(grep -v '^running with root privileges' >&2)) && rc=0 || rc=$?
[ -z "$out" ] || printf '%s\n' "$out"
for deb in "$@"; do
	echo "lintian --pedantic: $(basename "$deb")"
done
if [ "$rc" -ne 0 ]; then
	echo "lintian: FAILED (exit status $rc)"
	exit 1
fi
echo "lintian: no error, warning or informational tag in $# package(s)${out:+ (other tags above)}"
