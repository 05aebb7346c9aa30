# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=sh disable=SC2034 # the names are for the layers
# The stock HV-7210E as the shell test layers expect it, written once: the
# board's paths, the info report, the units' lines on standard output and
# the steps of each peripheral with the sample configuration.  Sourced by
# the sandbox, the virtual board (its guest too: POSIX sh), the package test
# and the simulated board's executable test.
#
# A step is one line, "run PROGRAM ARGS..." for a program started or
# "write PATH: TEXT" for an attribute written: the sandbox's journal as its
# recorder writes it.  calls_of and sim_journal_of render steps into the
# journals of the virtual board and the simulated board.

# ---- the board's paths
POLICY=/sys/devices/system/cpu/cpufreq/policy0
WAKE_RTC=/sys/devices/platform/bus@f0000/20010000.i2c/i2c-1/1-0068/power/wakeup
WAKE_LAN1=/sys/devices/platform/lan-wakeup1/power/wakeup
WAKE_LAN2=/sys/devices/platform/lan-wakeup2/power/wakeup
CONF=/etc/ollira/ollira-power-manager/model.conf.d/HV-7210E.conf
SCRIPTS=/etc/ollira/ollira-power-manager/scripts
GPIOS="322 323 454 457 364"
gpio=/sys/class/gpio
sdhci=/sys/bus/platform/drivers/sdhci-am654
qspi=/sys/bus/platform/drivers/cadence-qspi

# report_of MODE GOVERNOR: the info report of the stock board in MODE with
# GOVERNOR.
report_of() {
	sed 's/\$$//' <<EOF
Current Power Mode:
  $1
Current CPU Frequency:
  1400000
Current Scaling Governor:
  $2

Supported Power Mode:
  Active Conservation Standby

Peripherals are turned off in Conservation mode:
  WiFi1 Cellular1 USB SD \$
Peripherals are turned off in Standby mode:
  WiFi1 Cellular1 LAN1 LAN2 USB SD LEDs \$
LEDs are Turned off in Conservation or Standby modes:
  status wwan \$

EOF
}

# ---- the sample configuration's units, on standard output and as steps
STOP_OUT="Stop ModemManager.service systemd.
Stop avahi-daemon.service systemd."
START_OUT="Start avahi-daemon.service systemd.
Start ModemManager.service systemd."
# The one query of the units' state before a transition leaves Active.
UNITS_QUERY="run systemctl is-active ModemManager.service avahi-daemon.service"
UNITS_STOP="run systemctl stop ModemManager.service
run systemctl stop avahi-daemon.service"
UNITS_START="run systemctl start avahi-daemon.service
run systemctl start ModemManager.service"

# ---- the wake-up timer of Conservation
# timer_on SECONDS: the step that makes the timer back to Active.
timer_on() {
	echo "run systemd-run --unit=qz-pwr-wakeup --quiet --collect --on-active=$1 qz-pwr-mgmt set -m active"
}
TIMER_QUERY="run systemctl is-active --quiet qz-pwr-wakeup.timer"
TIMER_STOP="run systemctl stop qz-pwr-wakeup.timer"

# ---- the peripherals, in the order the transitions switch them
WIFI_OFF="run qz-interface-mgmt wifi WiFi1
run rmmod moal
run rmmod mlan
write $sdhci/unbind: fa20000.mmc
write $gpio/gpio323/direction: low
write $gpio/gpio322/direction: low"
WIFI_ON="run qz-interface-mgmt wifi WiFi1
write $gpio/gpio322/direction: high
write $gpio/gpio323/direction: high
write $sdhci/bind: fa20000.mmc
run modprobe mlan
run modprobe moal"
CELLULAR_OFF="run qz-interface-mgmt cellular Cellular1
run qz-interface-mgmt cellular Cellular1 set_power off"
CELLULAR_ON="run qz-interface-mgmt cellular Cellular1
run qz-interface-mgmt cellular Cellular1 set_power on"
USB_OFF="run qz-interface-mgmt disk USB
write $gpio/gpio364/direction: low
write $gpio/gpio457/direction: low
write $gpio/gpio454/direction: low"
USB_ON="run qz-interface-mgmt disk USB
write $gpio/gpio454/direction: high
write $gpio/gpio457/direction: high
write $gpio/gpio364/direction: high"
SD_OFF="run qz-interface-mgmt disk SD
write $sdhci/unbind: fa00000.mmc"
SD_ON="run qz-interface-mgmt disk SD
write $sdhci/bind: fa00000.mmc"
PERIPHERALS_OFF="$WIFI_OFF
$CELLULAR_OFF
$USB_OFF
$SD_OFF"
PERIPHERALS_ON="$WIFI_ON
$CELLULAR_ON
$USB_ON
$SD_ON"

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
