# SPDX-License-Identifier: Apache-2.0
# One board of the fleet over SSH (ssh_fleet_test.py), the production
# qz-pwr-mgmt: sourced by tests/sandbox/inside.sh once the fake board is
# built, as
#
#   tests/sandbox/run.sh PATH-TO-qz-pwr-mgmt tests/ansible/ssh_board.sh DIR
#
# It installs the utility where an operator's package puts it, leaves the
# pid of this shell in DIR/pid (the fleet's wrapper runs the utility in its
# namespaces), waits until DIR/done appears, and checks what the fleet left
# on the board's own attributes.
scenario="the production binary in the fleet over SSH"
fleet_dir=$1

cp "$S/qz-pwr-mgmt" /usr/bin/qz-pwr-mgmt || fatal "cannot install the utility in /usr/bin"
board_reset
echo "$$" >"$fleet_dir/pid.new" && mv "$fleet_dir/pid.new" "$fleet_dir/pid" || fatal "cannot leave the pid in $fleet_dir"

# The fleet's plays take minutes, not ten.
for _ in $(seq 6000); do
	[ -e "$fleet_dir/done" ] && break
	sleep 0.1
done
[ -e "$fleet_dir/done" ] || fatal "the fleet never finished"

# The last plays: back to Active, LAN1 toggled off, the night, whose
# verify this board fails (its veth LAN ports answer no Wake-on-LAN query),
# so that it stays in Active.
check "the board is back in Active (its governor)" performance "$(cat "$POLICY/scaling_governor")"
check "LAN1 may no longer wake the board" disabled "$(cat "$WAKE_LAN1")"
check "RTC0 still may" enabled "$(cat "$WAKE_RTC")"
