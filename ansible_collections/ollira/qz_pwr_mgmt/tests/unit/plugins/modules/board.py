# -*- coding: utf-8 -*-
# SPDX-License-Identifier: Apache-2.0
"""A module run in-process against a recorded board: the arguments go in as
the engine passes them, the utility's answers come from a table, and every
command the module runs is kept with its environment."""
from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json
import os

from ansible.module_utils import basic
from ansible.module_utils.common import warnings
from ansible.module_utils.common.text.converters import to_bytes


class Exit(Exception):
    """exit_json or fail_json: the module's result."""

    def __init__(self, result, failed):
        super(Exit, self).__init__(result)
        self.result = result
        self.failed = failed


# The stock board's info --json, written once for every test layer in the
# source tree's tests/stock.
STOCK_INFO = os.path.join(os.path.dirname(os.path.abspath(__file__)), *(['..'] * 7 + ['tests', 'stock', 'info.json']))


def stock_info(mode='active', enabled=(True, True, False)):
    """The stock board's report in `mode` (the sample configuration's
    governor), with RTC0, LAN1 and LAN2 enabled as given."""
    with open(STOCK_INFO) as f:
        info = json.load(f)
    info['mode'] = mode
    if mode != 'active':
        info['governor'] = 'powersave'
    for source, on in zip(info['wakeup_sources'], enabled):
        source['enabled'] = on
    return info


class Board:
    """The answers of qz-pwr-mgmt, and the runs the module asked for."""

    def __init__(self, monkeypatch, tmp_path, info=None, answers=None):
        self.info = info or stock_info()
        # (first words of the command) -> (rc, stdout, stderr)
        self.answers = answers or {}
        self.runs = []
        self.utility = str(tmp_path / 'qz-pwr-mgmt')
        with open(self.utility, 'w') as f:
            f.write('#!/bin/sh\nexit 99\n')
        os.chmod(self.utility, 0o755)
        monkeypatch.setattr(basic.AnsibleModule, 'run_command', lambda m, *a, **k: self._run(*a, **k))
        monkeypatch.setattr(basic.AnsibleModule, 'exit_json', lambda m, **r: self._exit(r, False))
        monkeypatch.setattr(basic.AnsibleModule, 'fail_json', lambda m, **r: self._exit(r, True))

    def _exit(self, result, failed):
        # As exit_json does: the warnings the run gave.
        if warnings.get_warning_messages():
            result['warnings'] = list(warnings.get_warning_messages())
        raise Exit(result, failed)

    def _run(self, argv, check_rc=False, environ_update=None, **kwargs):
        self.runs.append(dict(argv=list(argv), env=dict(environ_update or {})))
        words = tuple(argv[1:])
        if words == ('info', '--json'):
            return 0, json.dumps(self.info), ''
        if words == ('wakeupctl', '--json'):
            return 0, json.dumps({'wakeup_sources': self.info['wakeup_sources']}), ''
        for prefix, answer in self.answers.items():
            if words[:len(prefix)] == prefix:
                return answer
        return 0, '', ''

    def commands(self):
        """The utility's arguments of every run, in order."""
        return [r['argv'][1:] for r in self.runs]

    def run(self, module, args, check_mode=False):
        """Runs `module`'s main() with `args` (utility defaults to this
        board's); returns (failed, result)."""
        args = dict(args)
        args.setdefault('utility', self.utility)
        args['_ansible_check_mode'] = check_mode
        del warnings._global_warnings[:]
        basic._ANSIBLE_ARGS = to_bytes(json.dumps({'ANSIBLE_MODULE_ARGS': args}))
        try:
            module.main()
        except Exit as e:
            return e.failed, e.result
        finally:
            basic._ANSIBLE_ARGS = None
        raise AssertionError('the module returned without exit_json or fail_json')
