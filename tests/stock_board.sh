# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=sh disable=SC2034 # the names are for the layers
# The stock HV-7210E as the shell test layers expect it: the board's paths,
# the info report, the units' lines on standard output, the steps of each
# peripheral with the sample configuration and the board's objects they
# name.  Sourced by the sandbox, the virtual board (its guest too: POSIX
# sh), the package test and the simulated board's executable test.
#
# The expectations themselves are written once, in the files of
# tests/stock/ that the C++ and Python tests read too; $STOCK names that
# folder (bash finds it beside this file; a POSIX sh sets it before
# sourcing).
#
# A step is one line, "run PROGRAM ARGS..." for a program started or
# "write PATH: TEXT" for an attribute written: the sandbox's journal as its
# recorder writes it.  calls_of and sim_journal_of render steps into the
# journals of the virtual board and the simulated board.
if [ -z "${STOCK:-}" ] && [ -n "${BASH_VERSION:-}" ]; then
	eval 'STOCK=$(cd "$(dirname "${BASH_SOURCE[0]}")/stock" && pwd)'
fi
if [ -z "${STOCK:-}" ] || [ ! -f "$STOCK/steps" ]; then
	echo "stock_board.sh: no tests/stock folder in STOCK (${STOCK:-unset})" >&2
	return 1
fi

# stock_section FILE NAME: the lines of the sections NAME and NAME.* of
# tests/stock/FILE, in the file's order, without headers, comments or blank
# lines, a line "@SECTION" standing for that section's lines; no such
# section is an error.
stock_section() {
	awk -v want="$2" '
		# emit(NAME): prints the lines of NAME; 0 when a section is missing.
		function emit(wanted,   i, name, on, found) {
			on = 0
			found = 0
			for (i = 1; i <= n; i++) {
				if (line[i] ~ /^\[.*\]$/) {
					name = substr(line[i], 2, length(line[i]) - 2)
					on = name == wanted || index(name, wanted ".") == 1
					found += on
				} else if (on && line[i] ~ /^@/) {
					if (!emit(substr(line[i], 2)))
						return 0
				} else if (on && line[i] !~ /^#/ && line[i] != "") {
					print line[i]
				}
			}
			if (!found)
				print "no section [" wanted "] in " FILENAME > "/dev/stderr"
			return found > 0
		}
		{ line[++n] = $0 }
		END { if (!emit(want)) exit 1 }' "$STOCK/$1"
}

# steps NAME...: the steps of the sections NAME as the sandbox journals
# them: the programs run and the attributes written.
steps() (
	for section in "$@"; do
		stock_section steps "$section" || exit 1
	done | grep -E '^(run|write) '
)

# ---- the board's paths
POLICY=/sys/devices/system/cpu/cpufreq/policy0
WAKE_RTC=/sys/devices/platform/bus@f0000/20010000.i2c/i2c-1/1-0068/power/wakeup
WAKE_LAN1=/sys/devices/platform/lan-wakeup1/power/wakeup
WAKE_LAN2=/sys/devices/platform/lan-wakeup2/power/wakeup
CONF=/etc/ollira/ollira-power-manager/model.conf.d/HV-7210E.conf
SCRIPTS=/etc/ollira/ollira-power-manager/scripts
gpio=/sys/class/gpio
# What the utility writes itself: the record of a transition under way, and
# what it keeps across boots (the transitions' counts, the last Standby),
# each written whole through the temporary name PATH.new.
RECORD=/run/qz-pwr-mgmt.transition
KEPT_DIR=/var/lib/qz-pwr-mgmt
COUNTS_FILE=$KEPT_DIR/transitions.json
LAST_STANDBY_FILE=$KEPT_DIR/last-standby.json
sdhci=/sys/bus/platform/drivers/sdhci-am654
qspi=/sys/bus/platform/drivers/cadence-qspi

# report_of MODE GOVERNOR: the info report of the stock board in MODE with
# GOVERNOR.
report_of() {
	sed -e "s/@MODE@/$1/" -e "s/@GOVERNOR@/$2/" "$STOCK/info.txt"
}

# The CPU frequency the stock board's cpufreq reports, in kHz, as the report
# shows it.
FREQUENCY=$(sed -n '/^Current CPU Frequency:$/{n;s/^  //p;}' "$STOCK/info.txt")

# ---- the sample configuration's units, on standard output and as steps
STOP_OUT=$(stock_section output units.stop)
START_OUT=$(stock_section output units.start)
# The one query of the units' state before a transition leaves Active.
UNITS_QUERY=$(steps units.query)
UNITS_STOP=$(steps units.stop)
UNITS_START=$(steps units.start)
# The units by name, as the query asks for them.
UNITS=${UNITS_QUERY#run systemctl is-active }

# ---- the wake-up timer of Conservation
# timer_on SECONDS: the step that makes the timer back to Active.
timer_on() {
	steps timer.make | sed "s/@SECONDS@/$1/"
}
TIMER_QUERY=$(steps timer.query)
TIMER_STOP=$(steps timer.stop)

# ---- the peripherals, in the order the transitions switch them
# Each low-power mode's, as the sample configuration names them: the
# layers take a mode's peripherals from these sections alone, never one
# by one, so a peripheral added to the stock steps reaches every layer.
PERIPHERALS_OFF=$(steps conservation.peripherals.off)
PERIPHERALS_ON=$(steps conservation.peripherals.on)
STANDBY_OFF=$(steps standby.peripherals.off)
STANDBY_ON=$(steps standby.peripherals.on)
QSPI_OFF=$(steps qspi.off)
QSPI_ON=$(steps qspi.on)
# The few that a scenario takes on its own: WiFi's modules, the USB hook's
# lines, the LAN ports' queries (the wake-up sources' listing asks them).
WIFI_OFF=$(steps wifi.query wifi.off)
WIFI_ON=$(steps wifi.query wifi.on)
USB_OFF=$(steps usb.query usb.off)
LAN_QUERIES=$(steps lan1.query lan2.query)

# ---- the board's objects, as the steps that switch them on name them
# words: the lines of standard input as one line of words.
words() {
	tr '\n' ' ' | sed 's/ $//'
}
# The power lines in power-up order: WiFi's, then USB's.
GPIOS=$(steps wifi.on usb.on | sed -n 's|^write .*/gpio\([0-9]*\)/direction: high$|\1|p' | words)
# The platform hosts, "DEVICE:DRIVER" each: QSPI, WiFi's SDIO, SD.
BOARD_HOSTS=$(steps qspi.on wifi.on sd.on |
	sed -n 's|^write /sys/bus/platform/drivers/\([^/]*\)/bind: \(.*\)$|\2:\1|p' | words)
# The maker's modules in load order: the crypto module, then WiFi's.
BOARD_MODULES=$(steps qspi.on wifi.on | sed -n 's/^run modprobe //p' | words)
# The interfaces that WiFi's driver makes.
WIFI_IFACES=$(stock_section steps wifi.off.interfaces | sed -n 's/^down //p' | words)
# The interface manager's ports and devices, "KIND NAME" one a line, as the
# steps of every peripheral ask for them, and those whose power it switches.
tool_steps=$(steps all.peripherals.off)
TOOL_PORTS=$(printf '%s\n' "$tool_steps" | sed -n 's/^run qz-interface-mgmt \([^ ]*\) \([^ ]*\)$/\1 \2/p')
TOOL_POWERED=$(printf '%s\n' "$tool_steps" |
	sed -n 's/^run qz-interface-mgmt \([^ ]*\) \([^ ]*\) set_power off$/\1 \2/p')
unset tool_steps

# ---- the other layers' journals

# calls_of STEPS: the programs among STEPS as the virtual board's stand-ins
# journal them, "PROGRAM ARGS...", one a line (it journals no attribute
# writes: the kernel's own state is read back instead).
calls_of() {
	printf '%s\n' "$1" | sed -n 's/^run //p'
}

# sim_journal_of STEPS: STEPS as qz-pwr-mgmt-sim prints them on standard
# error, indented, with the text written in C's quotes.
sim_journal_of() {
	printf '%s\n' "$1" | sed -e 's/^write \([^:]*\): \(.*\)$/write \1 "\2\\n"/' -e 's/^/  /'
}
