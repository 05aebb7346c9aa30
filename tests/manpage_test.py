#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""The man pages as a reader gets them, and the links that lead to them.

  manpage_test.py QZ-PWR-MGMT.8 QZ-PWR-MGMT-SIM.1

Each page is rendered by man as lintian renders it (UTF-8, 80 columns) with
every troff warning on, and fails on any; mandoc's own checker (mandoc -T
lint, every level) must find nothing either.  The SYNOPSIS must show every
command word of COMMANDS and every long option of OPTIONS.  The examples are checked as a
reader copies them from the terminal: plain ASCII (no hyphen turned into
U+2010 or U+2212, nothing hyphenated or filled), and every JSON object shown
parses; qz-pwr-mgmt.8 must show the object of `info --json`, with the keys
its JSON OUTPUT section lists, in that order.

The README and the pages of docs/ keep each reference fact once and link to
it (most of them to the man page's source): every relative link of theirs
must name a file of the source tree and, with "#", one of its headings.
"""
import glob
import json
import os
import re
import subprocess
import sys

failures = 0


def check(what, good, detail=''):
    global failures
    print('%s %s' % ('ok  ' if good else 'FAIL', what))
    if not good:
        failures += 1
        if detail:
            print('     ' + str(detail).replace('\n', '\n     '))
    return good


def render(page):
    env = dict(os.environ, LC_ALL='C.UTF-8', MANWIDTH='80', MAN_KEEP_FORMATTING='', MANROFFSEQ='')
    env.pop('MANPAGER', None)
    run = subprocess.run(['man', '--warnings=w', '-E', 'UTF-8', '-l', '-Tutf8', page],
                         env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True)
    # -Tutf8 draws bold and underline with backspaces; a terminal shows the
    # text alone.
    text = re.sub(r'.\x08', '', run.stdout)
    return run.returncode, text, run.stderr


def mandoc_lint(page):
    """What mandoc -T lint says of a page: its messages, or why it did not
    run."""
    try:
        run = subprocess.run(['mandoc', '-T', 'lint', page], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             universal_newlines=True)
    except FileNotFoundError:
        return 'mandoc is not installed (Debian package mandoc)'
    if run.returncode != 0 and not run.stdout:
        return 'mandoc exited with %d' % run.returncode
    return run.stdout


def source_tags(page):
    """Section name -> the tags of its lists, from the page's source: the
    line after each .TP or .TQ, its font escapes and macros dropped."""
    result, name, after_tp = {}, None, False
    with open(page, encoding='utf-8') as f:
        for line in f:
            line = line.rstrip('\n')
            if line.startswith('.SH '):
                name = line[4:].strip('"')
                result[name] = []
            elif line in ('.TP', '.TQ'):
                after_tp = True
            elif after_tp and name:
                after_tp = False
                text = re.sub(r'^\.[A-Z]+ ', '', line)
                text = re.sub(r'\\f[BIRP]', '', text).replace('\\-', '-').replace('"', '')
                result[name].append(text)
    return result


def check_synopsis(name, page, parts):
    synopsis = ' '.join(parts.get('SYNOPSIS', []))
    tagged = source_tags(page)
    commands = sorted(set(t.split()[0] for t in tagged.get('COMMANDS', [])))
    options = sorted(set(o for t in tagged.get('OPTIONS', []) for o in re.findall(r'--[a-z][a-z-]*', t)))
    shown = set(re.findall(r'(?<![\w-])(--[a-z][a-z-]*|[a-z]+)', synopsis))
    missing = [w for w in commands + options if w not in shown]
    check('%s: the SYNOPSIS shows every command and long option' % name,
          len(commands) > 1 and len(options) > 1 and not missing,
          'commands %s, options %s; missing %s from\n%s' % (commands, options, missing, synopsis))


def sections(text):
    """Section name -> its lines, from the rendered page."""
    result, name = {}, None
    for line in text.splitlines():
        if re.match(r'^[A-Z][A-Z ]+$', line):
            name = line
            result[name] = []
        elif name:
            result[name].append(line)
    return result


def examples(lines):
    """The example blocks of a section: runs of lines indented deeper than
    its prose."""
    blocks, block = [], []
    for line in lines + ['']:
        if line.startswith(' ' * 11) and line.strip():
            block.append(line)
        elif block:
            blocks.append(block)
            block = []
    return blocks


def json_objects(block):
    """Every JSON object in an example block, as the text a reader would
    select: from a line that is "{" or starts with "{" to the line that
    closes it."""
    objects, start = [], None
    for i, line in enumerate(block):
        text = line.strip()
        if start is None and text.startswith('{'):
            start = i
        if start is not None and text.endswith('}') and \
                line[:len(line) - len(line.lstrip())] == block[start][:len(block[start]) - len(block[start].lstrip())]:
            objects.append('\n'.join(block[start:i + 1]))
            start = None
    return objects


def parsed(text):
    try:
        return json.loads(text)
    except ValueError:
        return None


def check_page(page):
    name = os.path.basename(page)
    rc, text, warnings = render(page)
    check('%s: man renders it (exit status %d)' % (name, rc), rc == 0 and text.strip() != '', warnings)
    check('%s: no troff warning' % name, warnings == '', warnings)
    lint = mandoc_lint(page)
    check('%s: mandoc -T lint finds nothing' % name, lint == '', lint)
    parts = sections(text)
    if name.startswith('qz-pwr-mgmt.'):
        check_synopsis(name, page, parts)
    blocks = examples(parts.get('EXAMPLES', []))
    if not check('%s: has examples' % name, len(blocks) > 0, text[-2000:]):
        return
    shown = '\n'.join('\n'.join(b) for b in blocks)
    odd = sorted(set(c for c in shown if ord(c) > 126))
    check('%s: the examples are plain ASCII, as typed' % name, not odd,
          'characters %s in\n%s' % (', '.join('U+%04X' % ord(c) for c in odd), shown))
    objects = [o for b in blocks for o in json_objects(b)]
    for text_object in objects:
        check('%s: a JSON example parses as copied' % name, parsed(text_object) is not None, text_object)
    if name.startswith('qz-pwr-mgmt.'):
        # The keys are the tags of the section's list, at its indentation
        # (a tag shorter than the indentation shares its line with the
        # description, which then starts at column 14).
        lines = parts.get('JSON OUTPUT', []) + ['']
        keys = [m.group(1) for i, m in enumerate(re.match(r'^ {7}([a-z_]+)( *)', line) for line in lines)
                if m and (len(m.group(0)) == 14 if m.group(2) else lines[i + 1].startswith(' ' * 14))]
        info = [o for o in map(parsed, objects) if isinstance(o, dict) and 'mode' in o]
        check('%s: the info --json example has the keys of JSON OUTPUT, in order' % name,
              len(info) == 1 and list(info[0]) == keys and len(keys) > 1,
              'documented %s\nexample    %s' % (keys, [list(o) for o in info]))


def anchors(markdown):
    """The anchors a Markdown renderer gives the headings of a page: lower
    case, punctuation dropped, blanks turned into "-"."""
    with open(markdown, encoding='utf-8') as f:
        return {re.sub(r'[^\w\- ]', '', m.group(1).strip().lower()).replace(' ', '-')
                for m in re.finditer(r'^#+ +(.*)$', f.read(), re.M)}


def broken_links(markdown):
    """The relative links of a page (outside code) that lead nowhere."""
    broken = []
    with open(markdown, encoding='utf-8') as f:
        prose = [re.sub(r'`[^`]*`', '', line) for line in f if not line.startswith('    ')]
    for target in re.findall(r'\]\(([^)\s]+)\)', ''.join(prose)):
        if re.match(r'^[a-z]+:', target):
            continue
        path, _, anchor = target.partition('#')
        path = os.path.normpath(os.path.join(os.path.dirname(markdown), path)) if path else markdown
        if not os.path.exists(path):
            broken.append(target)
        elif anchor and (not path.endswith('.md') or anchor not in anchors(path)):
            broken.append(target)
    return broken


def check_links(root):
    pages = [os.path.join(root, 'README.md')] + sorted(glob.glob(os.path.join(root, 'docs', '*.md')))
    for page in pages:
        broken = broken_links(page)
        check('%s: every relative link resolves' % os.path.relpath(page, root), not broken,
              '\n'.join(broken))


def main(pages):
    if not pages:
        print('usage: manpage_test.py PAGE...', file=sys.stderr)
        return 2
    for page in pages:
        check_page(page)
    check_links(os.path.join(os.path.dirname(os.path.abspath(__file__)), '..'))
    print('man pages: %d check(s) FAILED' % failures if failures else 'man pages: all checks passed')
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
