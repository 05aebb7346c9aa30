# SPDX-License-Identifier: Apache-2.0
# The Ansible collection against the production qz-pwr-mgmt: sourced by
# tests/sandbox/inside.sh once the fake board is built, as
#
#   tests/sandbox/run.sh PATH-TO-qz-pwr-mgmt tests/ansible/in_sandbox.sh
#
# The board is this namespace itself, reached with the local connection; the
# utility is found where an operator's package puts it, on PATH.
ansible_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
scenario="Ansible on the production binary"

cp "$S/qz-pwr-mgmt" /usr/bin/qz-pwr-mgmt || fatal "cannot install the utility in /usr/bin"
# The engine's worker processes share semaphores, which live in /dev/shm;
# the sandbox's /dev is a fresh tmpfs without it.
mkdir -p -m 1777 /dev/shm || fatal "cannot make /dev/shm"
board_reset

tally < <(env -i PATH="$RUN_PATH" "$PY" "$ansible_here/fleet_test.py" sandbox "$SCRIPTS/custom-suspend.sh" 2>&1)
