#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs qz-pwr-mgmt on the simulated HV-7210E (default: info); any arguments
# are passed through.  The board is kept in .board/ of the working directory.
# Installs what the build needs first (scripts/setup.sh), so it runs on a
# fresh machine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" >&2
cmake --preset debug -S "$root" >/dev/null
cmake --build "$root/build/debug" --target qz-pwr-mgmt-sim >/dev/null
[ $# -gt 0 ] || set -- info
exec "$root/build/debug/qz-pwr-mgmt-sim" "$@"
