#!/usr/bin/env bash
# The bash completion of qz-pwr-mgmt, given the words typed so far (as bash
# splits them: "=" is a word of its own) and the word being completed.
set -euo pipefail
completion=$1
# shellcheck source=/dev/null
source "$completion"
complete -p qz-pwr-mgmt | grep -q -- "-F _qz_pwr_mgmt" || { echo "FAIL: not registered for qz-pwr-mgmt"; exit 1; }

failed=0
# check "WORDS..." "EXPECTED REPLIES (sorted)": the last word is completed.
check() {
	read -r -a COMP_WORDS <<<"$1"
	[[ $1 == *" " ]] && COMP_WORDS+=("")
	COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
	_qz_pwr_mgmt
	local got
	got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ' | sed 's/ *$//')
	if [ "$got" != "$2" ]; then
		echo "FAIL: '$1' completes to '$got', expected '$2'"
		failed=1
	fi
}

check "qz-pwr-mgmt " "info set wakeupctl"
check "qz-pwr-mgmt w" "wakeupctl"
check "qz-pwr-mgmt s" "set"
check "qz-pwr-mgmt --" "--help --version"
check "qz-pwr-mgmt set --" "--dry-run --help --mode --seconds --version"
check "qz-pwr-mgmt set -" "--dry-run --help --mode --seconds --version -h -m -n -s -v"
check "qz-pwr-mgmt set --mode " "active conservation standby"
check "qz-pwr-mgmt set -m c" "conservation"
check "qz-pwr-mgmt set --mode =" "active conservation standby"
check "qz-pwr-mgmt set --mode = st" "standby"
check "qz-pwr-mgmt set --mode conservation --s" "--seconds"
check "qz-pwr-mgmt set --seconds " ""
check "qz-pwr-mgmt set info" ""
check "qz-pwr-mgmt wakeupctl --" "--disable --enable --help --json --version"
check "qz-pwr-mgmt wakeupctl --j" "--json"
check "qz-pwr-mgmt wakeupctl --enable " "LAN1 LAN2 RTC0"
check "qz-pwr-mgmt wakeupctl -d L" "LAN1 LAN2"
check "qz-pwr-mgmt wakeupctl --disable = R" "RTC0"
check "qz-pwr-mgmt info --" "--help --json --version"
check "qz-pwr-mgmt info --j" "--json"
check "qz-pwr-mgmt info " ""

[ "$failed" = 0 ] || exit 1
echo "bash completion: all checks passed"
