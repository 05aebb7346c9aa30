#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Run by qz-pwr-mgmt when the board leaves its low-power state: as the first
# step of the return to Active mode (before the systemd units are started
# again and the peripherals switched back on), and as the last step after
# the board wakes from Standby (once everything else is restored).
#
# Put here what your application needs once the board is back at full
# performance: reopen connections, restart what custom-suspend.sh stopped,
# tell a peer the board is awake.
#
# It runs as root through /bin/sh, with no arguments.  It must stay
# executable and exit 0: a non-zero exit status (or a missing or
# non-executable script) makes that transition fail.
# An upgrade of the package keeps your edits.
exit 0
