#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The production qz-pwr-mgmt, black-box, on a fake HV-7210E: as root, in a
# private mount and network namespace holding a tmpfs /sys with the
# attributes the utility uses, layers over /usr/bin, /usr/sbin and /etc with
# stand-in tools, the configuration and the user scripts, veth interfaces
# with the board's interface names, no RTC, and a recorder on /dev/log.  It
# proves what the simulated board cannot: the real paths, programs, ioctls
# and syslog of the built binary.
#
#   tests/sandbox/run.sh PATH-TO-qz-pwr-mgmt [SCRIPT [ARG...]]
#
# With SCRIPT, the same sandbox runs SCRIPT in place of the scenarios (see
# inside.sh), e.g. the Ansible collection's playbooks.
#
# Needs root, unshare, mount, ip (iproute2), timeout and python3.  Where
# namespaces are not permitted the run fails: it never passes untested.
# Prints "N passed, M failed" last, and exits non-zero on any failure.
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=tests/lib.sh
. "$here/../lib.sh"

cannot_run() {
	fail "$*"
	summary
	exit
}

[ $# -ge 1 ] || cannot_run "usage: $0 PATH-TO-qz-pwr-mgmt [SCRIPT [ARG...]]"
bin=$(realpath -e "$1" 2>/dev/null) && [ -x "$bin" ] || cannot_run "no executable at $1"
shift
[ "$(id -u)" = 0 ] || cannot_run "the sandbox must run as root: it mounts file systems and makes network interfaces"
for tool in unshare mount ip timeout python3 cmp diff; do
	command -v "$tool" >/dev/null || cannot_run "$tool is missing (packages: util-linux mount iproute2 coreutils python3 diffutils)"
done
if ! why=$(unshare --mount --net --propagation private true 2>&1); then
	cannot_run "private mount and network namespaces are not permitted here: $why"
fi

# What the machine looks like where the sandbox works; compared after the
# run, so a sandbox that leaked a mount, a file or an interface fails.
machine_state() {
	local p
	for p in /usr/bin/qz-ver /usr/bin/qz-interface-mgmt /usr/bin/systemctl /usr/bin/systemd-run /usr/bin/busctl \
		/usr/sbin/modprobe /usr/sbin/rmmod /etc/ollira /tmp/pwned /dev/log /dev/rtc0 /run/qz-sandbox; do
		if [ -e "$p" ] || [ -L "$p" ]; then
			stat -c '%n %F %s %Y' "$p"
		else
			echo "$p absent"
		fi
	done
	stat -f -c '%T' /sys /usr/bin /usr/sbin /etc /dev /tmp /run
	ip -o link show | cut -d: -f2
}
before=$(machine_state)

result=
while IFS= read -r line; do
	case $line in
	"RESULT "*) result=${line#RESULT } ;;
	*) printf '%s\n' "$line" ;;
	esac
done < <(unshare --mount --net --propagation private -- \
	bash "$here/inside.sh" "$bin" "$(readlink /proc/self/ns/mnt)" "$(readlink /proc/self/ns/net)" "$@" 2>&1)

if [ -n "$result" ]; then
	add_counts "$result"
else
	fail "the sandbox ended without a result"
fi

after=$(machine_state)
if [ "$before" = "$after" ]; then
	pass "the machine's /sys, /etc, /usr/bin, /usr/sbin, /dev, /tmp, /run and interfaces are as before"
else
	fail "the sandbox changed the machine:"
	diff <(printf '%s\n' "$before") <(printf '%s\n' "$after") | sed 's/^/     /'
fi
summary
