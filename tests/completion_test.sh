#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The bash completion of qz-pwr-mgmt, given the words typed so far (as bash
# splits them: "=" is a word of its own) and the word being completed.
set -euo pipefail
completion=$1
# shellcheck source=/dev/null
source "$completion"
complete -p qz-pwr-mgmt | grep -q -- "-F _qz_pwr_mgmt" || { echo "FAIL: not registered for qz-pwr-mgmt"; exit 1; }

# shellcheck source=tests/lib.sh
. "$(dirname "$0")/lib.sh"

# completes "WORDS..." "EXPECTED REPLIES (sorted)": the last word is completed.
completes() {
	read -r -a COMP_WORDS <<<"$1"
	[[ $1 == *" " ]] && COMP_WORDS+=("")
	COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
	_qz_pwr_mgmt
	check "'$1' completes" "$2" "$(printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ' | sed 's/ *$//')"
}

completes "qz-pwr-mgmt " "info set verify wakeupctl"
completes "qz-pwr-mgmt v" "verify"
completes "qz-pwr-mgmt verify --" "--help --json --version"
completes "qz-pwr-mgmt w" "wakeupctl"
completes "qz-pwr-mgmt s" "set"
completes "qz-pwr-mgmt --" "--help --version"
completes "qz-pwr-mgmt set --" "--dry-run --help --mode --seconds --version"
completes "qz-pwr-mgmt set -" "--dry-run --help --mode --seconds --version -h -m -n -s -v"
completes "qz-pwr-mgmt set --mode " "active conservation standby"
completes "qz-pwr-mgmt set -m c" "conservation"
completes "qz-pwr-mgmt set --mode =" "active conservation standby"
completes "qz-pwr-mgmt set --mode = st" "standby"
completes "qz-pwr-mgmt set --mode conservation --s" "--seconds"
completes "qz-pwr-mgmt set --seconds " ""
completes "qz-pwr-mgmt set info" ""
completes "qz-pwr-mgmt wakeupctl --" "--disable --enable --help --json --version"
completes "qz-pwr-mgmt wakeupctl --j" "--json"
completes "qz-pwr-mgmt wakeupctl --enable " "LAN1 LAN2 RTC0"
completes "qz-pwr-mgmt wakeupctl -d L" "LAN1 LAN2"
completes "qz-pwr-mgmt wakeupctl --disable = R" "RTC0"
completes "qz-pwr-mgmt info --" "--help --json --output --prometheus --version"
completes "qz-pwr-mgmt info --j" "--json"
completes "qz-pwr-mgmt info --p" "--prometheus"
completes "qz-pwr-mgmt info --prometheus --o" "--output"
completes "qz-pwr-mgmt info " ""

# After --output, the names of the files where it is typed (bash alone:
# the other shells' tests type in an empty folder).
folder=$(mktemp -d)
trap 'rm -rf "$folder"' EXIT
: >"$folder/node.prom"
mkdir "$folder/textfile"
# Cases of bash's alone, named apart from the shared table.
completes_here() { completes "$@"; }
cd "$folder"
completes_here "qz-pwr-mgmt info --prometheus --output " "node.prom textfile"
completes_here "qz-pwr-mgmt info --prometheus --output = n" "node.prom"
cd - >/dev/null

summary
