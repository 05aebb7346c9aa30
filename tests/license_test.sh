#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
#
# Every tracked source, script and module says its licence in its first
# lines, so that a file copied out of the tree (a module onto a controller,
# a script onto a board) still carries it.
#
#   tests/license_test.sh [--list | --fix]
#
# Covered: C and C++ sources and headers, their templates (*.in: the man
# pages, the device tree, generated sources), Python, shell and every other
# file that starts with "#!", CMake files, YAML (the collection, its tests,
# the playbooks, tool configuration), the model configuration and the bash
# completion.  Left out, because they have no comment syntax or their bytes
# are the data a test feeds in: fuzz/corpus/ (fuzzer inputs), JSON
# (CMakePresets.json), bench/floors*.txt (the benchmark's tables), the
# documents (Markdown, LICENSE, .gitignore), and empty __init__.py files
# (ansible-test's empty-init test wants the collection's empty).
#
# With --list, prints the files that lack the line and nothing else; with
# --fix, adds it to each in the file's own comment syntax, after a "#!"
# line, a YAML "---", a Python coding line or a man page's .TH line.
set -euo pipefail
cd "$(dirname "$0")/.."

LINE='SPDX-License-Identifier: Apache-2.0'
# Room for a "#!" line, a YAML "---", a coding line or a man page's .TH
# before it.
NEAR_TOP=4

covered() {
	case $1 in
	fuzz/corpus/* | *.json | *.md | LICENSE | .gitignore | bench/floors*.txt) return 1 ;;
	*.c | *.h | *.cpp | *.in | *.sh | *.cmake | */CMakeLists.txt | CMakeLists.txt) return 0 ;;
	*.py) [ -s "$1" ] || [ "${1##*/}" != __init__.py ] ;;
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
if [ "${1:-}" = --fix ]; then
	[ ${#missing[@]} -eq 0 ] && exit 0
	python3 - "$LINE" "${missing[@]}" <<'PY'
import re, sys
line, paths = sys.argv[1], sys.argv[2:]
for path in paths:
    with open(path, encoding='utf-8') as f:
        lines = f.read().split('\n')
    if path.endswith(('.cpp', '.h', '.c', '.cpp.in', '.dtsi.in')):
        comment = '// ' + line
    elif re.search(r'\.[1-8]\.in$', path):
        comment = '.\\" ' + line
    elif path.endswith('.conf'):
        comment = '; ' + line
    else:
        comment = '# ' + line
    at = 0
    while at < min(2, len(lines)) and ((at == 0 and lines[0].startswith('#!')) or lines[at] == '---' or
                                       re.match(r'^#.*coding[:=]', lines[at]) or lines[at].startswith('.TH ')):
        at += 1
    lines.insert(at, comment)
    with open(path, 'w', encoding='utf-8') as f:
        f.write('\n'.join(lines))
    print('added to ' + path)
PY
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
