# SPDX-License-Identifier: Apache-2.0
# The HV-7210E around the real kernel, sourced by /init.  What the virt
# machine lacks is made here, and nothing else:
# - the board's GPIO chip (the WiFi and USB power lines driven high as the
#   firmware leaves them), its QSPI and MMC hosts bound to their drivers,
#   and the maker's modules (the WiFi driver's makes its interfaces): the
#   kernel objects of the module fixture (tests/vm/fixture), loaded with
#   Debian's modprobe after its depmod; the numbers and names are those of
#   the stock board's steps (tests/stock, through stock_board.sh);
# - the board's wake-up attribute paths, bind mounts of real attributes:
#   RTC0 is the pl031's power/wakeup, LAN1 and LAN2 the NICs' own where the
#   kernel gives them one, a plain file otherwise; LAN1 is the rtl8139 port
#   (eth0), LAN2 the e1000 port (eth1);
# - the maker's tools, the stand-ins of tests/standins with their state in
#   /run/vm (the journal of programs run is /run/vm/calls).
# Under systemd ($VM_INIT "systemd", vm.sh's default) systemctl,
# systemd-run, the units and the journal on /dev/log are systemd's own;
# under busybox's init (vm.sh --busybox), systemctl and systemd-run are stand-ins too and
# busybox syslogd listens on /dev/log.
# The governor, the sleep states, /dev/rtc0, the PHYs, Wake-on-LAN, the GPIO
# sysfs, the driver core's bind and unbind, and the module loader are the
# kernel's own.

# The shared checks and stand-in installer, and the board's paths and
# objects (tests/stock, copied in by scripts/vm.sh).
. /vm/lib.sh
# shellcheck disable=SC2034 # read by stock_board.sh
STOCK=/vm/stock
. /vm/stock_board.sh

board_error() {
	echo "VM-FATAL $*"
	return 1
}

# kmod's tools by their paths: busybox sh runs its own applets of those
# names before it looks at PATH.
MODPROBE=/sbin/modprobe
# The lines the board's firmware leaves high: the WiFi and USB power, in
# the fixture's order (by number).
POWER_UP_HIGH=$(echo "$GPIOS" | tr ' ' '\n' | sort -n | tr '\n' ',' | sed 's/,$//')

load_modules() {
	local m
	/sbin/depmod -a || board_error "depmod failed" || return 1
	while read -r m; do
		$MODPROBE "$m" || board_error "modprobe $m failed" || return 1
	done </vm/modules
	# The board's own objects: the GPIO chip and hosts, then the modules a
	# stock board has loaded, in load order.
	$MODPROBE hv7210e_board high=$POWER_UP_HIGH || board_error "the module fixture did not load" || return 1
	for m in $BOARD_MODULES; do
		$MODPROBE "$m" || board_error "the module fixture's $m did not load" || return 1
	done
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
	local i
	ip link set lo up
	name_nic 8139cp eth0 && name_nic e1000 eth1 || return 1
	for i in eth0 eth1 $WIFI_IFACES; do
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
		# The device's kernel wake-up source (wakeup/wakeupN), whose event
		# count tells what woke the board, goes along with its attribute.
		if [ -d "${real%/power/wakeup}/wakeup" ]; then
			mkdir -p "/run/vm/wakeup/$name.source" &&
				mount -o bind "${real%/power/wakeup}/wakeup" "/run/vm/wakeup/$name.source" ||
				board_error "cannot bind the wake-up source of $real" || return 1
		fi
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
	# Staged, so a tmpfs can take the board's wake-up paths beside the
	# platform devices: each real entry is bound back in place, so that the
	# PCI bus (the NICs), the RTC, the UART and the fixture's hosts (loaded
	# before: one registered later would not show here) stay where
	# /sys/class and /sys/bus point.
	# The staging copy is private: under systemd every mount is shared, and
	# the tmpfs would otherwise show through it too.
	mkdir -p /run/vm/platform && mount -o bind /sys/devices/platform /run/vm/platform &&
		mount --make-private /run/vm/platform || return 1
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
	for n in rtc:"$WAKE_RTC" lan1:"$WAKE_LAN1" lan2:"$WAKE_LAN2"; do
		d=${n#*:}
		d=${d%/power/wakeup}/wakeup
		n=${n%%:*}
		[ -d "/run/vm/wakeup/$n.source" ] || continue
		mkdir -p "$d" && mount -o bind "/run/vm/wakeup/$n.source" "$d" ||
			board_error "cannot bind the wake-up source of $n" || return 1
	done
}

VM_INIT=$(cat /vm/init-kind)

install_standins() {
	local tools="qz-ver qz-interface-mgmt"
	[ "$VM_INIT" = systemd ] || tools="$tools systemctl systemd-run"
	# shellcheck disable=SC2086 # the tools' names
	standins_render /vm/standins /run/vm && standins_install /run/vm "" $tools && standins_stock /run/vm &&
		cp /vm/after-qz-interface-mgmt /run/vm/ || return 1
	: >/run/vm/calls
	: >/run/vm/io-disabled
}

board_setup() {
	# Under systemd the host waits for this line (busybox's /init says it).
	[ "$VM_INIT" != systemd ] || echo "VM-HOST booted $(cut -d' ' -f1 /proc/uptime)"
	install_standins || board_error "cannot install the stand-ins" || return 1
	load_modules || return 1
	[ -e "$POLICY/scaling_governor" ] || board_error "cpufreq-dt registered no policy0" || return 1
	make_network || return 1
	make_board_paths || board_error "cannot make the board's sysfs paths" || return 1
	if [ "$VM_INIT" != systemd ]; then
		hostname hv-7210e
		syslogd -O /var/log/messages || board_error "syslogd did not start" || return 1
	fi
	# The package's configuration as shipped, for the scenarios' resets.
	cp "$CONF" /vm/HV-7210E.conf || board_error "the package installed no $CONF" || return 1
	# A stock board is in Active mode.
	echo performance >"$POLICY/scaling_governor"
	echo "VM-HOST board-ready $(cut -d' ' -f1 /proc/uptime)"
}
