#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""The sanity tests of ansible-test that need the network, run offline.

  ansible_sanity.py COLLECTION_DIR

`ansible-test sanity` runs pep8, pylint, yamllint, validate-modules and
runtime-metadata in virtual environments that it fills with pip from the
network.  Here the same checkers run from Debian's packages (pycodestyle,
pylint, yamllint, python3-voluptuous) with ansible-test's own settings,
plugins and checker scripts, on the collection's tracked files.  (Of the
others that need the network, ansible-doc is run by the fleet test, on
every module; import, mypy, changelog and integration-aliases are not run.)
The collection's ignore
file (tests/sanity/ignore-X.Y.txt) is applied as ansible-test applies it:
an entry that matches nothing is an error too.
"""
import glob
import json
import os
import re
import subprocess
import sys

import ansible
import ansible_test

PYTHON = '/usr/bin/python3'
SANITY = os.path.join(os.path.dirname(ansible_test.__file__), '_util', 'controller', 'sanity')
ANSIBLE_VERSION = '.'.join(ansible.__version__.split('.')[:2])


def tracked_files():
    run = subprocess.run(['git', 'ls-files', '-z', '.'], stdout=subprocess.PIPE, check=True)
    return sorted(f for f in run.stdout.decode().split('\0') if f and os.path.isfile(f))


def run(argv, env=None, stdin=None):
    full_env = dict(os.environ)
    full_env.update(env or {})
    result = subprocess.run(argv, env=full_env, input=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            universal_newlines=True)
    return result.returncode, result.stdout, result.stderr


class Checks:
    def __init__(self, collection, files):
        self.files = files
        self.python = [f for f in files if f.endswith('.py')]
        self.modules = [f for f in self.python if f.startswith('plugins/modules/') and not f.endswith('__init__.py')]
        # The directory that holds ansible_collections/, so that the
        # collection imports as ansible_collections.NAMESPACE.NAME.
        self.root = os.path.dirname(os.path.dirname(os.path.dirname(collection)))
        self.env = dict(ANSIBLE_COLLECTIONS_PATH=self.root, PYTHONPATH=self.root)
        with open('galaxy.yml') as f:
            text = f.read()
        self.name = '%s.%s' % (re.search(r'^namespace: (\S+)$', text, re.M).group(1),
                               re.search(r'^name: (\S+)$', text, re.M).group(1))
        self.version = re.search(r'^version: (\S+)$', text, re.M).group(1)
        self.problems = []  # (test, path, line, column, code, message)
        self.crashed = []

    def tool_failed(self, test, rc, out, err):
        self.crashed.append('%s: exit status %d\n%s%s' % (test, rc, out[-3000:], err[-3000:]))

    def pep8(self):
        with open(os.path.join(SANITY, 'pep8', 'current-ignore.txt')) as f:
            ignore = sorted(line.strip() for line in f if line.strip() and not line.startswith('#'))
        rc, out, err = run([PYTHON, '-m', 'pycodestyle', '--max-line-length', '160', '--config', '/dev/null',
                            '--ignore', ','.join(ignore)] + self.python)
        for line in out.splitlines():
            m = re.match(r'^(.*):(\d+):(\d+): (\S+) (.*)$', line)
            if m:
                self.problems.append(('pep8', m.group(1), int(m.group(2)), int(m.group(3)), m.group(4), m.group(5)))
            else:
                self.tool_failed('pep8', rc, out, err)
        if rc not in (0, 1) or err:
            self.tool_failed('pep8', rc, out, err)

    @staticmethod
    def plugin_paths():
        """ANSIBLE_TEST_<TYPE>_PATH for each plugin type, as ansible-test
        gives them to its pylint plugins."""
        types = ('action', 'become', 'cache', 'callback', 'cliconf', 'connection', 'doc_fragments', 'filter',
                 'httpapi', 'inventory', 'lookup', 'module_utils', 'modules', 'netconf', 'shell', 'strategy',
                 'terminal', 'test', 'vars')
        return dict(('ANSIBLE_TEST_%s_PATH' % t.upper(), os.path.abspath(os.path.join('plugins', t)) + os.path.sep)
                    for t in types)

    def pylint(self):
        plugins = os.path.join(SANITY, 'pylint', 'plugins')
        names = sorted(os.path.splitext(os.path.basename(p))[0] for p in glob.glob(os.path.join(plugins, '*.py')))
        home = os.path.join('tests', 'output', '.tmp', 'pylint')
        os.makedirs(home, exist_ok=True)
        rc, out, err = run([PYTHON, '-m', 'pylint', '--jobs', '0', '--reports', 'n', '--max-line-length', '160',
                            '--max-complexity', '20', '--rcfile', os.path.join(SANITY, 'pylint', 'config', 'collection.cfg'),
                            '--output-format', 'json', '--load-plugins', ','.join(names + ['pylint.extensions.mccabe']),
                            '--collection-name', self.name, '--collection-version', self.version] + self.python,
                           env=dict(self.env, PYTHONPATH=plugins + os.pathsep + self.root, PYLINTHOME=home,
                                    **self.plugin_paths()))
        try:
            messages = json.loads(out) if out.strip() else []
        except ValueError:
            messages = None
        if messages is None or rc >= 32 or (err and not messages):
            self.tool_failed('pylint', rc, out, err)
            return
        for m in messages:
            self.problems.append(('pylint', m['path'], m['line'], m['column'] + 1, m['symbol'], m['message']))

    def yamllint(self):
        paths = [f for f in self.files if f.endswith(('.yml', '.yaml'))]
        paths += [f for f in self.python if f.startswith('plugins/') and not f.startswith('plugins/module_utils/')
                  and not f.endswith('__init__.py')]
        rc, out, err = run([PYTHON, os.path.join(SANITY, 'yamllint', 'yamllinter.py')], env=self.env,
                           stdin='\n'.join(paths))
        try:
            messages = json.loads(out)['messages']
        except (ValueError, KeyError):
            self.tool_failed('yamllint', rc, out, err)
            return
        if err:
            self.tool_failed('yamllint', rc, out, err)
        for m in messages:
            self.problems.append(('yamllint', m['path'], m['line'], m['column'], m['code'], m['message']))

    def validate_modules(self):
        tool = os.path.join(SANITY, 'validate-modules')
        rc, out, err = run([PYTHON, os.path.join(tool, 'validate.py'), '--format', 'json', '--arg-spec',
                            '--collection', os.path.relpath(os.getcwd(), self.root),
                            '--collection-version', self.version] + self.modules,
                           env=dict(self.env, PYTHONPATH=tool + os.pathsep + self.root))
        try:
            results = json.loads(out)
        except ValueError:
            self.tool_failed('validate-modules', rc, out, err)
            return
        for path, result in sorted(results.items()):
            for m in result.get('errors', []):
                self.problems.append(('validate-modules', path, m['line'], m['column'], m['code'], m['msg']))
            for trace in result.get('traces', []):
                self.crashed.append('validate-modules: %s: %s' % (path, trace))


    def runtime_metadata(self):
        rc, out, err = run([PYTHON, os.path.join(SANITY, 'code-smell', 'runtime-metadata.py'), 'meta/runtime.yml'],
                           env=self.env)
        if rc != 0 or err:
            self.tool_failed('runtime-metadata', rc, out, err)
        for line in out.splitlines():
            m = re.match(r'^(.*?):(\d+):(\d+): (.*)$', line)
            if m:
                self.problems.append(('runtime-metadata', m.group(1), int(m.group(2)), int(m.group(3)), '',
                                      m.group(4)))
            else:
                self.tool_failed('runtime-metadata', rc, out, err)


def read_ignores():
    """[(line number, path, test, code)] from the ignore file of this
    ansible-core, comments dropped as ansible-test drops them."""
    path = os.path.join('tests', 'sanity', 'ignore-%s.txt' % ANSIBLE_VERSION)
    entries = []
    if os.path.exists(path):
        with open(path) as f:
            for number, line in enumerate(f, start=1):
                line = re.sub(r' *#.*$', '', line.rstrip('\n'))
                file, _, what = line.partition(' ')
                test, _, code = what.partition(':')
                entries.append((number, file, test, code))
    return path, entries


def main(argv):
    if len(argv) != 2:
        print('usage: ansible_sanity.py COLLECTION_DIR', file=sys.stderr)
        return 2
    collection = os.path.abspath(argv[1])
    os.chdir(collection)
    checks = Checks(collection, tracked_files())
    for test in (checks.pep8, checks.pylint, checks.yamllint, checks.validate_modules, checks.runtime_metadata):
        test()

    ignore_file, ignores = read_ignores()
    used = set()
    failures = []
    for test, path, line, column, code, message in checks.problems:
        match = [e for e in ignores if e[1] == path and e[2] == test and e[3] in (code, '')]
        if match:
            used.update(e[0] for e in match)
            print('ignored  %s: %s:%d:%d: %s: %s (%s:%d)' % (test, path, line, column, code, message,
                                                            ignore_file, match[0][0]))
        else:
            failures.append('%s: %s:%d:%d: %s%s' % (test, path, line, column, code + ': ' if code else '', message))
    for number, path, test, code in ignores:
        if number not in used:
            failures.append('%s:%d: the entry "%s %s:%s" matches no problem' % (ignore_file, number, path, test, code))
    failures += checks.crashed

    counts = (len(checks.python), len(checks.modules), len([f for f in checks.files if f.endswith(('.yml', '.yaml'))]))
    for line in failures:
        print('FAIL ' + line)
    print('sanity (pep8, pylint, yamllint, validate-modules, runtime-metadata) on %d Python files, %d modules, %d YAML files: %s'
          % (counts + ('%d FAILED' % len(failures) if failures else 'passed',)))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
