#!/usr/bin/python
# -*- coding: utf-8 -*-
# SPDX-License-Identifier: Apache-2.0
from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
module: qz_pwr_mgmt_standby
short_description: Run one Standby cycle on an HV-7210E board
description:
  - Runs C(qz-pwr-mgmt set --mode standby --seconds SECONDS), one whole cycle. The board is prepared, Wake-on-LAN is armed on the enabled
    LAN ports, the RTC alarm is set C(seconds) ahead, the board suspends to idle and, after it wakes, everything is
    restored.
  - Standby is a cycle, not a state, so the task always reports changed.
  - The task returns after the board wakes up and the utility has restored it; the connection to the board must outlast
    the sleep (with SSH, keep C(seconds) well inside its timeouts, or run the task with C(async) and C(poll)).
  - The cycle starts only from Active on a board whose kernel offers suspend to idle.
  - A cycle that nothing could wake is refused before it starts, in check mode too, and with C(dry_run), which
    rehearses the real cycle. At least one wake-up source (RTC0, LAN1, LAN2) must be enabled; see
    M(ollira.qz_pwr_mgmt.qz_pwr_mgmt_wakeup).
version_added: 0.6.5
author:
  - Ollira qz-pwr-mgmt maintainers (!UNKNOWN)
extends_documentation_fragment:
  - ollira.qz_pwr_mgmt.utility
  - ansible.builtin.action_common_attributes
  - ansible.builtin.action_common_attributes.flow
  - ansible.builtin.action_common_attributes.actiongroups
options:
  seconds:
    description:
      - When the RTC alarm wakes the board, in seconds from now.
      - From 30 to 864000, as the utility takes it; any other value fails the task before the board is asked, in check
        mode too.
      - An enabled wake-up source (see M(ollira.qz_pwr_mgmt.qz_pwr_mgmt_wakeup)) may wake it earlier.
    type: int
    required: true
  dry_run:
    description:
      - Run the whole cycle but the suspend itself (C(--dry-run)); the board's peripherals and units are still switched
        off and back on.
    type: bool
    default: false
attributes:
  check_mode:
    support: full
    details:
      - Checks that the cycle can start (the options, Active, suspend to idle offered, a wake-up source enabled) and
        reports it would run, without running it.
  diff_mode:
    support: none
  async:
    support: full
    details: A long cycle over SSH is best run with C(async) and C(poll).
seealso:
  - module: ollira.qz_pwr_mgmt.qz_pwr_mgmt_wakeup
    description: Enable the wake-up sources that may end the cycle early, or at all.
  - module: ollira.qz_pwr_mgmt.qz_pwr_mgmt_mode
    description: Conservation, the low-power mode the board stays in.
  - module: ansible.builtin.async_status
    description: Poll a cycle started with C(async).
notes:
  - The task fails with the utility's standard error, standard output and exit status when the cycle fails.
'''

EXAMPLES = r'''
- name: Sleep for ten minutes, then carry on
  ollira.qz_pwr_mgmt.qz_pwr_mgmt_standby:
    seconds: 600
  become: true

- name: A long sleep over SSH, polled after the board is back
  ollira.qz_pwr_mgmt.qz_pwr_mgmt_standby:
    seconds: 3600
  async: 4000
  poll: 60
  become: true
'''

RETURN = r'''
cmd:
  description: The command run.
  returned: when the utility was run
  type: list
  elements: str
  sample: [/usr/bin/qz-pwr-mgmt, set, --mode, standby, --seconds, '600']
rc:
  description: The exit status of the cycle.
  returned: when the utility was run
  type: int
  sample: 0
stdout:
  description: What the cycle printed on standard output.
  returned: when the utility was run
  type: str
  sample: "Stop ModemManager.service systemd.\nStart ModemManager.service systemd.\n"
stderr:
  description: What the cycle printed on standard error.
  returned: when the utility was run
  type: str
  sample: ""
slept_seconds:
  description: How long the board slept, by the kernel's clocks; null when the cycle did not say (a dry run).
  returned: when the utility was run
  type: float
  sample: 59.9
woken_by:
  description:
    - What woke the board, as the cycle named it, C(RTC0), C(LAN1), C(LAN2), C(IRQ N (handler)) for an interrupt no
      wake-up source of the board counts, or C(unknown); null when the cycle did not say (a dry run).
  returned: when the utility was run
  type: str
  sample: RTC0
'''

import re

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.ollira.qz_pwr_mgmt.plugins.module_utils.qz_pwr_mgmt import (
    Utility, check_seconds, enabled_wakeup_sources, module_options)


# The line a cycle that slept prints after the restoration.
WOKE_LINE = re.compile(r'^Woke up after ([0-9]+(?:\.[0-9]+)?) s: (.+)$', re.MULTILINE)


def woke(out):
    """(slept_seconds, woken_by) from the cycle's output; (None, None)
    without the line."""
    found = WOKE_LINE.findall(out or '')
    if not found:
        return None, None
    seconds, what = found[-1]
    return float(seconds), what


def main():
    module = AnsibleModule(
        argument_spec=module_options(
            seconds=dict(type='int', required=True),
            dry_run=dict(type='bool', default=False),
        ),
        supports_check_mode=True,
    )
    check_seconds(module)
    utility = Utility(module)

    info = utility.info()
    if not enabled_wakeup_sources(info):
        module.fail_json(msg='Standby refused: no wake-up source is enabled, so nothing could wake the board; '
                             'enable RTC0, LAN1 or LAN2 first (ollira.qz_pwr_mgmt.qz_pwr_mgmt_wakeup)',
                         wakeup_sources=info.get('wakeup_sources', []))
    if module.check_mode:
        if 'standby' not in info.get('supported_modes', []):
            module.fail_json(msg='Standby is not supported on this board: its kernel offers no suspend to idle')
        if info.get('mode') != 'active':
            module.fail_json(msg='Standby starts only from Active; the board is in %s' % info.get('mode'))
        module.exit_json(changed=True, msg='would run one Standby cycle of %d seconds' % module.params['seconds'])

    args = ['set', '--mode', 'standby', '--seconds', str(module.params['seconds'])]
    if module.params['dry_run']:
        args.append('--dry-run')
    argv, rc, out, err = utility.run(*args)
    if rc != 0:
        utility.fail(argv, rc, out, err)
    slept_seconds, woken_by = woke(out)
    module.exit_json(changed=True, cmd=argv, rc=rc, stdout=out, stderr=err, slept_seconds=slept_seconds,
                     woken_by=woken_by)


if __name__ == '__main__':
    main()
