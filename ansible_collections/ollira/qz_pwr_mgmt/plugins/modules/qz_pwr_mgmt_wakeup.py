#!/usr/bin/python
# -*- coding: utf-8 -*-
# SPDX-License-Identifier: Apache-2.0
from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
module: qz_pwr_mgmt_wakeup
short_description: Allow or forbid one wake-up source of an HV-7210E board
description:
  - Reads the wake-up sources with C(qz-pwr-mgmt info --json) and, when the source C(name) is not in the state asked
    for, runs C(qz-pwr-mgmt wakeupctl --enable NAME) or C(--disable NAME).
  - A source already in that state is left alone and reported unchanged.
  - A LAN port can be allowed or forbidden whether or not the interface manager reports it enabled, as with the utility
    itself.
version_added: 0.6.5
author:
  - Ollira qz-pwr-mgmt maintainers (!UNKNOWN)
extends_documentation_fragment:
  - ollira.qz_pwr_mgmt.utility
  - ansible.builtin.action_common_attributes
  - ansible.builtin.action_common_attributes.flow
  - ansible.builtin.action_common_attributes.actiongroups
options:
  name:
    description:
      - The wake-up source.
    type: str
    required: true
    choices: [RTC0, LAN1, LAN2]
  enabled:
    description:
      - Whether the source may wake the board from Standby.
    type: bool
    required: true
attributes:
  check_mode:
    support: full
    details: Reads the source's state and reports what would change without writing it.
  diff_mode:
    support: full
    details: The source's state before and after.
  async:
    support: full
seealso:
  - module: ollira.qz_pwr_mgmt.qz_pwr_mgmt_standby
    description: The Standby cycle that the enabled sources may end.
  - module: ollira.qz_pwr_mgmt.qz_pwr_mgmt_facts
    description: Every wake-up source and its state, as facts.
notes:
  - Forbidding the last source that may wake the board is allowed; the utility's warning is passed on as a task
    warning.
  - The task fails with the utility's standard error, standard output and exit status when the kernel refuses the
    change.
'''

EXAMPLES = r'''
- name: Let a magic packet on LAN1 wake the board
  ollira.qz_pwr_mgmt.qz_pwr_mgmt_wakeup:
    name: LAN1
    enabled: true
  become: true

- name: Only the RTC alarm wakes the board
  ollira.qz_pwr_mgmt.qz_pwr_mgmt_wakeup:
    name: "{{ item }}"
    enabled: false
  loop: [LAN1, LAN2]
  become: true
'''

RETURN = r'''
name:
  description: The wake-up source.
  returned: always
  type: str
  sample: LAN1
enabled:
  description: Whether the source is enabled after the task (in check mode, whether it would be).
  returned: always
  type: bool
  sample: true
previous_enabled:
  description: Whether the source was enabled before the task.
  returned: always
  type: bool
  sample: false
cmd:
  description: The command run, when one was run.
  returned: when the utility was run
  type: list
  elements: str
  sample: [/usr/bin/qz-pwr-mgmt, wakeupctl, --enable, LAN1]
rc:
  description: The exit status of C(wakeupctl).
  returned: when the utility was run
  type: int
  sample: 0
stdout:
  description: What C(wakeupctl) printed on standard output.
  returned: when the utility was run
  type: str
  sample: ""
stderr:
  description: What C(wakeupctl) printed on standard error.
  returned: when the utility was run
  type: str
  sample: ""
'''

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.ollira.qz_pwr_mgmt.plugins.module_utils.qz_pwr_mgmt import Utility, module_options

STATE = {True: 'enabled', False: 'disabled'}


def main():
    module = AnsibleModule(
        argument_spec=module_options(
            name=dict(type='str', required=True, choices=['RTC0', 'LAN1', 'LAN2']),
            enabled=dict(type='bool', required=True),
        ),
        supports_check_mode=True,
    )
    name = module.params['name']
    wanted = module.params['enabled']
    utility = Utility(module)

    sources = utility.info().get('wakeup_sources', [])
    found = [s for s in sources if s.get('name') == name]
    if not found:
        # The utility itself would do nothing and succeed: say so instead.
        module.fail_json(msg='the board has no wake-up source %s (it has: %s)'
                         % (name, ', '.join(s.get('name', '?') for s in sources) or 'none'))
    current = bool(found[0].get('enabled'))
    result = dict(changed=False, name=name, enabled=current, previous_enabled=current)
    if current == wanted:
        module.exit_json(**result)

    result.update(changed=True, enabled=wanted)
    if module._diff:
        result['diff'] = dict(before='%s: %s\n' % (name, STATE[current]), after='%s: %s\n' % (name, STATE[wanted]))
    if module.check_mode:
        result['msg'] = 'would change %s from %s to %s' % (name, STATE[current], STATE[wanted])
        module.exit_json(**result)

    argv, rc, out, err = utility.run('wakeupctl', '--enable' if wanted else '--disable', name)
    result.update(cmd=argv, rc=rc, stdout=out, stderr=err)
    if rc != 0:
        utility.fail(argv, rc, out, err)
    for line in out.splitlines():
        if line.startswith('Warning: '):
            module.warn(line[len('Warning: '):])
    module.exit_json(**result)


if __name__ == '__main__':
    main()
