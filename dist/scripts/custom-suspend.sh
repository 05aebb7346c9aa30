#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Run by qz-pwr-mgmt as the first step when the board enters Conservation
# mode or starts a Standby cycle, before any systemd unit is stopped or any
# peripheral switched off.
#
# Put here what your application must do before the board saves power:
# flush or close its files, tell a peer it goes quiet, stop a service that
# is not listed in [spnd_systemd] of the model configuration.
#
# It runs as root through /bin/sh, with no arguments.  It must stay
# executable and exit 0: a non-zero exit status (or a missing or
# non-executable script) stops the transition before anything else is done.
# An upgrade of the package keeps your edits.
exit 0
