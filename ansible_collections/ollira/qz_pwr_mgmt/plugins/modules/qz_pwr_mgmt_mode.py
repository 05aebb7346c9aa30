#!/usr/bin/python
# -*- coding: utf-8 -*-
# SPDX-License-Identifier: Apache-2.0
from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
module: qz_pwr_mgmt_mode
short_description: Put an HV-7210E board into Active or Conservation mode
description:
  - Reads the board's mode with C(qz-pwr-mgmt info --json) and, when it differs from C(mode), runs
    C(qz-pwr-mgmt set --mode MODE).
  - A board already in C(mode) is left alone and reported unchanged.
  - Another run of the utility that changes the board (the Conservation wake-up timer, an operator) is waited for by the
    utility itself; when it has meanwhile put the board into C(mode), the task is unchanged too.
  - For a Standby cycle use M(ollira.qz_pwr_mgmt.qz_pwr_mgmt_standby).
version_added: 0.6.5
author:
  - Ollira qz-pwr-mgmt maintainers (!UNKNOWN)
extends_documentation_fragment:
  - ollira.qz_pwr_mgmt.utility
  - ansible.builtin.action_common_attributes
  - ansible.builtin.action_common_attributes.flow
  - ansible.builtin.action_common_attributes.actiongroups
options:
  mode:
    description:
      - The power mode the board is to be in.
    type: str
    required: true
    choices: [active, conservation]
  seconds:
    description:
      - With C(mode=conservation), the board returns to Active by itself this many seconds after entering Conservation
        (a transient systemd timer).
      - From 30 to 864000, as the utility takes it; any other value fails the task before the board is asked, in check
        mode too.
      - Only used when the board changes mode. With C(mode=active) the utility ignores it, and the task warns.
    type: int
attributes:
  check_mode:
    support: full
    details:
      - Reads the mode and checks the options as the utility does, and reports what would change without running C(set).
  diff_mode:
    support: full
    details: The mode before and after.
  async:
    support: full
seealso:
  - module: ollira.qz_pwr_mgmt.qz_pwr_mgmt_standby
    description: One Standby cycle, which is not a mode the board stays in.
  - module: ollira.qz_pwr_mgmt.qz_pwr_mgmt_facts
    description: The mode and the rest of the power state, as facts.
notes:
  - The task fails with the utility's standard error, standard output and exit status when C(set) fails; nothing the
    utility did before the failing step is undone.
'''

EXAMPLES = r'''
- name: Conservation until 06:00 (here, 8 hours)
  ollira.qz_pwr_mgmt.qz_pwr_mgmt_mode:
    mode: conservation
    seconds: 28800
  become: true

- name: Back to full performance
  ollira.qz_pwr_mgmt.qz_pwr_mgmt_mode:
    mode: active
  become: true
'''

RETURN = r'''
mode:
  description: The board's mode after the task (in check mode, the mode it would be in).
  returned: always
  type: str
  sample: conservation
previous_mode:
  description: The board's mode when the task acted; when another run put it into I(mode) while the task waited for the run lock, that mode.
  returned: always
  type: str
  sample: active
cmd:
  description: The command run, when one was run.
  returned: when the utility was run
  type: list
  elements: str
  sample: [/usr/bin/qz-pwr-mgmt, set, --mode, conservation, --seconds, '600']
rc:
  description: The exit status of C(set).
  returned: when the utility was run
  type: int
  sample: 0
stdout:
  description: What C(set) printed on standard output.
  returned: when the utility was run
  type: str
  sample: "Stop ModemManager.service systemd.\nSystem goes into Conservation mode\n"
stderr:
  description: What C(set) printed on standard error.
  returned: when the utility was run
  type: str
  sample: ""
'''

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.ollira.qz_pwr_mgmt.plugins.module_utils.qz_pwr_mgmt import (
    ALREADY_IN, STATUS_REFUSED, Utility, check_seconds, module_options)


def main():
    module = AnsibleModule(
        argument_spec=module_options(
            mode=dict(type='str', required=True, choices=['active', 'conservation']),
            seconds=dict(type='int'),
        ),
        supports_check_mode=True,
    )
    wanted = module.params['mode']
    seconds = module.params['seconds']
    check_seconds(module)
    if wanted == 'active' and seconds is not None:
        module.warn('seconds is ignored with mode=active: only Conservation has a timer back to Active')
    utility = Utility(module)

    current = utility.info().get('mode')
    result = dict(changed=False, mode=current, previous_mode=current)
    if current == wanted:
        module.exit_json(**result)

    result.update(changed=True, mode=wanted)
    if module._diff:
        result['diff'] = dict(before='mode: %s\n' % current, after='mode: %s\n' % wanted)
    if module.check_mode:
        result['msg'] = 'would switch from %s to %s' % (current, wanted)
        module.exit_json(**result)

    args = ['set', '--mode', wanted]
    if wanted == 'conservation' and seconds is not None:
        args += ['--seconds', str(seconds)]
    argv, rc, out, err = utility.run(*args)
    result.update(cmd=argv, rc=rc, stdout=out, stderr=err)
    if rc == STATUS_REFUSED and ALREADY_IN[wanted] in out.splitlines():
        # Another run got there while this one waited for the lock: the
        # board was already in the mode when this task could act.  The
        # engine takes a result with a non-zero rc for a failure unless it
        # says otherwise.
        result.update(changed=False, failed=False, previous_mode=wanted)
        result.pop('diff', None)
        module.exit_json(**result)
    if rc != 0:
        utility.fail(argv, rc, out, err)
    module.exit_json(**result)


if __name__ == '__main__':
    main()
