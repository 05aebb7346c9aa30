#!/usr/bin/python
# -*- coding: utf-8 -*-
# SPDX-License-Identifier: Apache-2.0
from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
module: qz_pwr_mgmt_verify
short_description: Check that an HV-7210E board can enter and leave every mode, and wake up
description:
  - Runs C(qz-pwr-mgmt verify --json) on the board and returns its checks; the man page of qz-pwr-mgmt (section VERIFY)
    says what each one reads and what its failure means.
  - The utility's checks only ask questions; it takes no lock, writes nothing and starts only programs that answer them,
    so the task never reports changed.
  - The task fails when one check fails (warnings and skipped checks allowed), with a message that gives the failing
    checks' details; the checks are returned either way.
  - A utility that prints no verify report, or exits with a status other than 0 (no check failed) or 1 (one did), fails
    the task with its exit status, standard output and standard error.
version_added: 1.1.0
author:
  - Ollira qz-pwr-mgmt maintainers (!UNKNOWN)
extends_documentation_fragment:
  - ollira.qz_pwr_mgmt.utility
  - ansible.builtin.action_common_attributes
  - ansible.builtin.action_common_attributes.flow
  - ansible.builtin.action_common_attributes.actiongroups
attributes:
  check_mode:
    support: full
    details: Changes nothing; the checks run in check mode too.
  diff_mode:
    support: none
  async:
    support: full
seealso:
  - module: ollira.qz_pwr_mgmt.qz_pwr_mgmt_standby
    description: The Standby cycle a board that passes can be trusted with.
  - module: ollira.qz_pwr_mgmt.qz_pwr_mgmt_mode
    description: Keep a board that fails in Active (C(mode=active) also ends an interrupted transition).
  - module: ollira.qz_pwr_mgmt.qz_pwr_mgmt_wakeup
    description: Enable a wake-up source, or disable one whose port cannot wake the board.
notes:
  - Run it as root (C(become)); as another user the utility skips the checks that need root (the RTC, Wake-on-LAN,
    the state directory) and reports them as C(skipped).
'''

EXAMPLES = r'''
- name: Check the board
  ollira.qz_pwr_mgmt.qz_pwr_mgmt_verify:
  become: true

- name: Check every board, and keep going with those that failed
  ollira.qz_pwr_mgmt.qz_pwr_mgmt_verify:
  register: verified
  ignore_errors: true
  become: true

- name: The boards that failed stay in Active
  ollira.qz_pwr_mgmt.qz_pwr_mgmt_mode:
    mode: active
  when: verified is failed
  become: true

- name: Show the warnings
  ansible.builtin.debug:
    msg: "{{ verified.checks | selectattr('status', 'eq', 'warn') | map(attribute='detail') | list }}"
  when: verified.checks is defined
'''

RETURN = r'''
ok:
  description: Whether no check failed (warnings and skipped checks allowed), as C(verify --json) says it.
  returned: when the utility printed its report
  type: bool
  sample: true
checks:
  description: Every check, in the order the utility ran them, as C(verify --json) prints them.
  returned: when the utility printed its report
  type: list
  elements: dict
  contains:
    check:
      description:
        - What kind of thing was checked (C(governor), C(unit), C(wakeup), C(wake-on-lan), ...); several checks may
          share a name, one per unit, peripheral or GPIO line.
      type: str
      sample: governor
    status:
      description: C(ok), C(warn), C(fail), or C(skipped) (not checked, as a user other than root or without what it needs).
      type: str
      sample: ok
    detail:
      description: What was checked, by name, and for a failure what to do.
      type: str
      sample: "governor: Conservation's \"powersave\" offered by the kernel (policy0)"
  sample:
    - {check: model, status: ok, detail: 'model: HV-7210E (/usr/bin/qz-ver)'}
    - {check: wakeup, status: ok, detail: 'wakeup: enabled: RTC0 LAN1 LAN2'}
cmd:
  description: The command run.
  returned: when the utility was run
  type: list
  elements: str
  sample: [/usr/bin/qz-pwr-mgmt, verify, --json]
rc:
  description: The utility's exit status, 0 when no check failed and 1 when one did.
  returned: when the utility was run
  type: int
  sample: 0
'''

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.ollira.qz_pwr_mgmt.plugins.module_utils.qz_pwr_mgmt import Utility, module_options

# The utility's exit status when no check failed, and when one did; any
# other means it could not check.
STATUS_PASSED = 0
STATUS_FAILED = 1


def report(utility, argv, rc, out, err):
    """The checks and whether they passed, as the run printed them; a
    report that contradicts itself or its exit status is not one."""
    data = utility.json_of(argv, rc, out, err)
    checks = data.get('checks')
    if (not isinstance(data.get('ok'), bool) or not isinstance(checks, list) or not checks or
            not all(isinstance(c, dict) and isinstance(c.get('status'), str) for c in checks)):
        utility.fail(argv, rc, out, err, msg='%s printed no verify report' % ' '.join(argv[1:]))
    failing = [c for c in checks if c['status'] == 'fail']
    if data['ok'] == bool(failing) or rc != (STATUS_PASSED if data['ok'] else STATUS_FAILED):
        utility.fail(argv, rc, out, err,
                     msg='%s contradicts itself: ok is %s with %d failing check(s) and exit status %d'
                     % (' '.join(argv[1:]), str(data['ok']).lower(), len(failing), rc))
    return data['ok'], checks, failing


def main():
    module = AnsibleModule(argument_spec=module_options(), supports_check_mode=True)
    utility = Utility(module)
    argv, rc, out, err = utility.run('verify', '--json')
    if rc not in (STATUS_PASSED, STATUS_FAILED):
        utility.fail(argv, rc, out, err)
    ok, checks, failing = report(utility, argv, rc, out, err)
    if not ok:
        module.fail_json(msg='%d of %d checks failed: %s'
                         % (len(failing), len(checks), ' | '.join(str(c.get('detail')) for c in failing)),
                         ok=ok, checks=checks, cmd=argv, rc=rc)
    module.exit_json(changed=False, ok=ok, checks=checks, cmd=argv, rc=rc)


if __name__ == '__main__':
    main()
