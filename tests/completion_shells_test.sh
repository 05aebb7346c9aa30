#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The zsh and fish completions of qz-pwr-mgmt in a real zsh or fish (Debian's
# packages), on the cases of the bash completion's test: one table, read
# from tests/completion_test.sh, for the three shells.  Each case is typed
# as a user types it ("--mode=st", which bash splits into "--mode", "=" and
# "st"), and the shell finds the completion where it looks for a package's
# completions: DIR, given first on zsh's fpath or fish's
# fish_complete_path, by the file's name.  The directory the package
# installs it in must be one that the shell searches of itself.
#
#   tests/completion_shells_test.sh zsh|fish COMPLETION_FILE INSTALL_DIR
set -euo pipefail
shell=$1
file=$(realpath "$2")
install_dir=$3
here=$(cd "$(dirname "$0")" && pwd)

# shellcheck source=tests/lib.sh disable=SC1091
. "$here/lib.sh"
command -v "$shell" >/dev/null || { fail "$shell is not installed (Debian package $shell)"; summary; exit 1; }

# The cases, as bash's test gives them: "WORDS..." "EXPECTED REPLIES
# (sorted)", bash's "=" a word of its own.
typed=()
expected=()
completes() {
	local line=${1// = /=}
	line=${line% =}
	[[ $1 == *" =" ]] && line+="="
	typed+=("$line")
	expected+=("$2")
}
while IFS= read -r line; do
	eval "$line"
done < <(grep '^completes "' "$here/completion_test.sh")
[ ${#typed[@]} -gt 10 ] || { fail "only ${#typed[@]} cases in tests/completion_test.sh"; summary; exit 1; }

dir=$(dirname "$file")
case $shell in
zsh)
	check "the completion is named as zsh looks it up" _qz-pwr-mgmt "$(basename "$file")"
	search=$(zsh -fc 'print -l $fpath')
	mapfile -t offered < <(zsh -f "$here/zsh_complete.zsh" "$dir" "${typed[@]}")
	;;
fish)
	check "the completion is named as fish looks it up" qz-pwr-mgmt.fish "$(basename "$file")"
	# fish's own search path is set by its configuration (which
	# --no-config leaves out), read here with a home of no configuration.
	home=$(mktemp -d)
	trap 'rm -rf "$home"' EXIT
	# shellcheck disable=SC2016 # fish's own variables
	search=$(HOME=$home XDG_CONFIG_HOME=$home/.config XDG_DATA_HOME=$home/.local/share \
		fish -c 'string join \n $fish_complete_path')
	# fish loads a command's completion only once it finds the command:
	# a stand-in that is never run, in an empty folder that offers no
	# file names either.
	mkdir "$home/bin" "$home/cwd"
	printf '#!/bin/sh\nexit 1\n' >"$home/bin/qz-pwr-mgmt"
	chmod +x "$home/bin/qz-pwr-mgmt"
	offered=()
	for line in "${typed[@]}"; do
		# What fish offers, without its descriptions; an option's
		# argument after "=" is offered with the option before it.
		word=${line##* }
		option=
		[[ $word != *=* ]] || option=${word%%=*}=
		# shellcheck disable=SC2016 # fish's own variables
		offered+=("$(cd "$home/cwd" && PATH=$home/bin:$PATH fish --no-config \
			-c 'set fish_complete_path $argv[1]; complete -C -- $argv[2]' "$dir" "$line" |
			cut -f1 | sed "s/^$option//" | xargs)")
	done
	;;
*)
	fail "no shell '$shell' (zsh, fish)"
	summary
	exit 1
	;;
esac
if printf '%s\n' "$search" | grep -qxF -- "$install_dir"; then
	pass "$shell searches $install_dir"
else
	fail "$shell does not search $install_dir: $(printf '%s ' "$search")"
fi

for i in "${!typed[@]}"; do
	read -r -a words <<<"${offered[i]:-}"
	check "'${typed[i]}' completes" "${expected[i]}" \
		"$(printf '%s\n' "${words[@]}" | sort | tr '\n' ' ' | sed 's/ *$//')"
done
summary
