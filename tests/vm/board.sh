# SPDX-License-Identifier: Apache-2.0
# The HV-7210E around the real kernel, sourced by /init.  What the virt
# machine lacks is made here, and nothing else:
# - the board's wake-up attribute paths, bind mounts of real attributes:
#   RTC0 is the pl031's power/wakeup, LAN1 and LAN2 the NICs' own where the
#   kernel gives them one, a plain file otherwise;
# - the GPIO and platform driver bind files, a small tmpfs;
# - the WiFi interfaces, dummy devices with the board's names; LAN1 is the
#   rtl8139 port (eth0), LAN2 the e1000 port (eth1);
# - the maker's tools, systemctl, systemd-run, modprobe and rmmod, the
#   stand-ins of tests/standins with their state in /run/vm (the journal of
#   programs run is /run/vm/calls); busybox syslogd on /dev/log.
# The governor, the sleep states, /dev/rtc0, the PHYs and Wake-on-LAN are the
# kernel's own.

# The shared checks and stand-in installer, and the board's paths.
. /vm/lib.sh
. /vm/stock_board.sh

board_error() {
	echo "VM-FATAL $*"
	return 1
}

load_modules() {
	local m
	# In dependency order, worked out on the host from each module's
	# "depends=": this kernel tree has no modules.dep.
	while read -r m args; do
		[ -n "$m" ] || continue
		busybox insmod "/vm/modules/$m.ko" $args || board_error "insmod $m failed" || return 1
	done </vm/modules.order
}

# The NIC whose driver is $1, renamed $2.
name_nic() {
	local i driver
	for i in /sys/class/net/*; do
		[ -e "$i/device/driver" ] || continue
		driver=$(basename "$(readlink "$i/device/driver")")
		if [ "$driver" = "$1" ]; then
			ip link set "${i##*/}" name "$2-tmp" && ip link set "$2-tmp" name "$2" && return 0
			board_error "cannot rename ${i##*/} to $2"
			return 1
		fi
	done
	board_error "no network interface driven by $1"
}

make_network() {
	local i n
	ip link set lo up
	name_nic 8139cp eth0 && name_nic e1000 eth1 || return 1
	n=0
	for i in mlan0 p2p0 uap0; do
		ip link set "dummy$n" name "$i" || board_error "cannot name dummy$n $i" || return 1
		n=$((n + 1))
	done
	for i in eth0 eth1 mlan0 p2p0 uap0; do
		ip link set "$i" up || board_error "cannot bring $i up" || return 1
	done
}

# Binds the real attribute $1 (if it exists) onto the staging file $2 under
# /run, which stays valid once /sys/devices/platform is covered; without a
# real one, the staging file is a plain file holding $3.
stage_wakeup() {
	local real=$1 name=$2
	: >"/run/vm/wakeup/$name"
	if [ -n "$real" ] && [ -e "$real" ]; then
		mount -o bind "$real" "/run/vm/wakeup/$name" || board_error "cannot bind $real" || return 1
		echo "$name real $real" >>/run/vm/wakeup/sources
	else
		echo "$3" >"/run/vm/wakeup/$name"
		echo "$name file" >>/run/vm/wakeup/sources
	fi
}

make_board_paths() {
	local rtc lan1 lan2 n d
	mkdir -p /run/vm/wakeup
	rtc=$(readlink -f /sys/class/rtc/rtc0/device)/power/wakeup
	[ -e "$rtc" ] || board_error "the RTC has no power/wakeup" || return 1
	lan1=$(readlink -f /sys/class/net/eth0/device)/power/wakeup
	lan2=$(readlink -f /sys/class/net/eth1/device)/power/wakeup
	# LAN2 starts disabled: QEMU's e1000 refuses Wake-on-LAN, so a Standby
	# with it enabled ends before the sleep (a scenario shows that).
	stage_wakeup "$rtc" rtc && stage_wakeup "$lan1" lan1 enabled && stage_wakeup "$lan2" lan2 disabled || return 1
	# Staged, so a tmpfs can take the board's platform devices beside the
	# virt machine's: each real entry is bound back in place, so that the
	# PCI bus (the NICs), the RTC and the UART stay where /sys/class points.
	mkdir -p /run/vm/platform && mount -o bind /sys/devices/platform /run/vm/platform || return 1
	mount -t tmpfs -o mode=0755 board-platform /sys/devices/platform || return 1
	for d in /run/vm/platform/*; do
		n=${d##*/}
		if [ -d "$d" ]; then
			mkdir "/sys/devices/platform/$n"
		else
			: >"/sys/devices/platform/$n"
		fi
		mount -o bind "$d" "/sys/devices/platform/$n" || board_error "cannot bind back $n" || return 1
	done
	for d in "$WAKE_RTC" "$WAKE_LAN1" "$WAKE_LAN2"; do
		mkdir -p "${d%/*}" && : >"$d" || return 1
	done
	mount -o bind /run/vm/wakeup/rtc "$WAKE_RTC" &&
		mount -o bind /run/vm/wakeup/lan1 "$WAKE_LAN1" &&
		mount -o bind /run/vm/wakeup/lan2 "$WAKE_LAN2" || board_error "cannot bind the wake-up attributes" || return 1

	mount -t tmpfs -o mode=0755 board-gpio /sys/class/gpio || return 1
	: >/sys/class/gpio/export
	: >/sys/class/gpio/unexport
	for n in $GPIOS; do
		mkdir -p "/sys/class/gpio/gpio$n" && echo in >"/sys/class/gpio/gpio$n/direction" || return 1
	done
	mount -t tmpfs -o mode=0755 board-drivers /sys/bus/platform/drivers || return 1
	for d in cadence-qspi sdhci-am654; do
		mkdir -p "/sys/bus/platform/drivers/$d" && : >"/sys/bus/platform/drivers/$d/bind" &&
			: >"/sys/bus/platform/drivers/$d/unbind" || return 1
	done
}

install_standins() {
	standins_render /vm/standins /run/vm && standins_install /run/vm &&
		cp /vm/after-rmmod /run/vm/after-rmmod || return 1
	: >/run/vm/calls
	: >/run/vm/io-disabled
}

board_setup() {
	install_standins || board_error "cannot install the stand-ins" || return 1
	load_modules || return 1
	[ -e "$POLICY/scaling_governor" ] || board_error "cpufreq-dt registered no policy0" || return 1
	make_network || return 1
	make_board_paths || board_error "cannot make the board's sysfs paths" || return 1
	hostname hv-7210e
	syslogd -O /var/log/messages || board_error "syslogd did not start" || return 1
	# The package's configuration as shipped, for the scenarios' resets.
	cp "$CONF" /vm/HV-7210E.conf || board_error "the package installed no $CONF" || return 1
	# A stock board is in Active mode.
	echo performance >"$POLICY/scaling_governor"
	echo "VM-HOST board-ready $(cut -d' ' -f1 /proc/uptime)"
}
