# -*- coding: utf-8 -*-
# SPDX-License-Identifier: Apache-2.0
# What every module of the collection shares: finding qz-pwr-mgmt on the
# board, running it, and reading its JSON state.
from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json
import os

# The option every module takes, beside its own.  A path: "~/bin/..." is
# expanded as on the command line.
UTILITY_OPTION = dict(
    utility=dict(type='path', default='qz-pwr-mgmt'),
)

# The utility's own bounds of --seconds, both ends included; it refuses
# anything else with exit status 1.
SECONDS_MIN = 30
SECONDS_MAX = 864000

# The utility's messages are matched as English text: never let a locale of
# the board's change them.
ENVIRONMENT = dict(LC_ALL='C')

# The exit status of `set` when the board is already in the requested mode,
# with its warning on standard output.
STATUS_REFUSED = 255
ALREADY_IN = {
    'active': 'Warning: System is already in Active mode!',
    'conservation': 'Warning: System is already in Conservation mode!',
}


class Utility:
    """qz-pwr-mgmt on the managed board, as one module run sees it."""

    def __init__(self, module):
        self.module = module
        self.path = self._locate(module.params['utility'])

    def _locate(self, utility):
        # A missing or unusable utility fails this host with a message that
        # names what was looked for; the rest of the fleet goes on.
        if '/' not in utility:
            found = self.module.get_bin_path(utility)
            if found is None:
                self.module.fail_json(
                    msg='qz-pwr-mgmt utility not found: no executable "%s" in PATH (%s)'
                    % (utility, os.environ.get('PATH', '')),
                    utility=utility)
            return found
        if not os.path.exists(utility):
            self.module.fail_json(msg='qz-pwr-mgmt utility not found: %s does not exist' % utility,
                                  utility=utility)
        if os.path.isdir(utility) or not os.access(utility, os.X_OK):
            self.module.fail_json(msg='qz-pwr-mgmt utility not usable: %s is not an executable file' % utility,
                                  utility=utility)
        return utility

    def run(self, *args):
        """Runs the utility with `args`; (argv, status, stdout, stderr)."""
        argv = [self.path] + list(args)
        # No shell: the arguments reach the utility as they are.
        rc, out, err = self.module.run_command(argv, check_rc=False, environ_update=ENVIRONMENT)
        return argv, rc, out, err

    def fail(self, argv, rc, out, err, msg=None):
        """Fails the host with the utility's own status and streams."""
        self.module.fail_json(
            msg=msg or '%s failed with exit status %d: %s'
            % (' '.join(argv[1:]), rc, err.strip() or out.strip() or '(no output)'),
            cmd=argv, rc=rc, stdout=out, stderr=err,
            stdout_lines=out.splitlines(), stderr_lines=err.splitlines())

    def json(self, *args):
        """Runs `args` with --json and returns the object it printed."""
        argv, rc, out, err = self.run(*(list(args) + ['--json']))
        if rc != 0:
            self.fail(argv, rc, out, err)
        return self.json_of(argv, rc, out, err)

    def json_of(self, argv, rc, out, err):
        """The JSON object a run of `argv` printed; anything else fails the
        host with the run's status and streams."""
        try:
            data = json.loads(out)
        except ValueError as e:
            self.fail(argv, rc, out, err,
                      msg='%s printed no JSON object (%s); does %s know "%s"?'
                      % (' '.join(argv[1:]), e, self.path, ' '.join(argv[1:])))
        if not isinstance(data, dict):
            self.fail(argv, rc, out, err, msg='%s printed JSON that is not an object' % ' '.join(argv[1:]))
        return data

    def info(self):
        return self.json('info')


def module_options(**options):
    merged = dict(UTILITY_OPTION)
    merged.update(options)
    return merged


def check_seconds(module, name='seconds'):
    """Refuses, as the utility would, seconds outside its bounds, before the
    board is asked: check mode then predicts the real run."""
    value = module.params.get(name)
    if value is not None and not SECONDS_MIN <= value <= SECONDS_MAX:
        module.fail_json(msg='value of %s must be from %d to %d, got: %d' % (name, SECONDS_MIN, SECONDS_MAX, value))


def enabled_wakeup_sources(info):
    """The names of the wake-up sources that info --json reports enabled."""
    return [s.get('name') for s in info.get('wakeup_sources', []) if s.get('enabled') is True]
