#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
#
# Every tracked source, script and module says its licence in its first
# lines, so that a file copied out of the tree (a module onto a controller,
# a script onto a board) still carries it.
#
#   tests/license_test.sh [--list]
#
# Covered: C and C++ sources and headers, their templates (*.in: the man
# pages, the device tree, generated sources), Python, shell and every other
# file that starts with "#!", CMake files, YAML (the collection, its tests,
# the playbooks, tool configuration), the model configuration and the bash
# completion.  Left out, because they have no comment syntax or their bytes
# are the data a test feeds in: fuzz/corpus/ (fuzzer inputs), JSON
# (CMakePresets.json), bench/floors*.txt (the benchmark's tables), and the
# documents (Markdown, LICENSE, .gitignore).
#
# With --list, prints the files that lack the line and nothing else.
set -euo pipefail
cd "$(dirname "$0")/.."

LINE='SPDX-License-Identifier: Apache-2.0'
# Room for a "#!" line, a YAML "---", a coding line or a man page's .TH
# before it.
NEAR_TOP=4

covered() {
	case $1 in
	fuzz/corpus/* | *.json | *.md | LICENSE | .gitignore | bench/floors*.txt) return 1 ;;
	*.c | *.h | *.cpp | *.in | *.py | *.sh | *.cmake | */CMakeLists.txt | CMakeLists.txt) return 0 ;;
	*.yml | *.yaml | .clang-tidy | *.conf | dist/bash-completion/*) return 0 ;;
	esac
	[ "$(head -c 2 "$1")" = '#!' ]
}

missing=()
count=0
while IFS= read -r -d '' file; do
	[ -f "$file" ] || continue # deleted in the work tree, not yet committed
	covered "$file" || continue
	count=$((count + 1))
	head -n "$NEAR_TOP" "$file" | grep -qF "$LINE" || missing+=("$file")
done < <(git ls-files -z)

if [ "${1:-}" = --list ]; then
	[ ${#missing[@]} -eq 0 ] || printf '%s\n' "${missing[@]}"
	exit 0
fi
if [ "$count" -eq 0 ]; then
	echo "FAIL: no tracked file found (not a git work tree?)"
	exit 1
fi
if [ ${#missing[@]} -ne 0 ]; then
	for file in "${missing[@]}"; do
		printf 'FAIL: %s: no "%s" in its first %d lines\n' "$file" "$LINE" "$NEAR_TOP"
	done
	echo "licence lines: ${#missing[@]} of $count files FAILED"
	exit 1
fi
echo "licence lines: all $count files carry \"$LINE\""
