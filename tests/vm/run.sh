# SPDX-License-Identifier: Apache-2.0
# The virtual HV-7210E's run, after board.sh built the board: what the
# first line of /vm/command says, the scenarios ("test"), a shell ("shell"),
# or the utility ("run") with the arguments on the following lines, one a
# line.  Run by /init (busybox) or by vm-run.service (systemd); the guest
# powers off after it.
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
case $(head -n 1 /vm/command) in
test)
	sh /vm/scenarios.sh
	;;
powercut)
	sh /vm/powercut.sh
	;;
shell)
	echo "The virtual HV-7210E: qz-pwr-mgmt is on PATH; 'exit' powers off."
	setsid cttyhack sh -l
	;;
run)
	set --
	while IFS= read -r arg; do
		set -- "$@" "$arg"
	done <<ARGS
$(tail -n +2 /vm/command)
ARGS
	echo "# qz-pwr-mgmt $*"
	dmesg -n 7
	qz-pwr-mgmt "$@" </dev/console
	echo "# exit status $?"
	echo "# syslog:"
	if [ "$(cat /vm/init-kind)" = systemd ]; then
		journalctl --sync
		journalctl -q --no-pager -b -t ollira-power-manager
	else
		cat /var/log/messages 2>/dev/null
	fi
	;;
esac
echo "VM-HOST poweroff"
sync
# Under systemd the power-off is the run's own, as busybox's "poweroff -f"
# is under /init: nothing in a RAM root needs stopping or unmounting.
[ "$(cat /vm/init-kind)" != systemd ] || systemctl poweroff -ff
