#!/usr/bin/python
# -*- coding: utf-8 -*-
# SPDX-License-Identifier: Apache-2.0
from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
module: qz_pwr_mgmt_facts
short_description: Gather the power state of an HV-7210E board
description:
  - Runs C(qz-pwr-mgmt info --json) and C(qz-pwr-mgmt wakeupctl --json) on the board and returns what they print as the
    fact C(qz_pwr_mgmt).
  - Changes nothing on the board; safe in check mode.
version_added: 0.6.5
author:
  - Ollira qz-pwr-mgmt maintainers (!UNKNOWN)
extends_documentation_fragment:
  - ollira.qz_pwr_mgmt.utility
  - ansible.builtin.action_common_attributes
  - ansible.builtin.action_common_attributes.flow
  - ansible.builtin.action_common_attributes.actiongroups
  - ansible.builtin.action_common_attributes.facts
attributes:
  check_mode:
    support: full
    details: Changes nothing; the facts are gathered in check mode too.
  diff_mode:
    support: none
  async:
    support: full
  facts:
    support: full
seealso:
  - module: ollira.qz_pwr_mgmt.qz_pwr_mgmt_mode
    description: Change the mode these facts report.
  - module: ollira.qz_pwr_mgmt.qz_pwr_mgmt_wakeup
    description: Change the wake-up sources these facts report.
'''

EXAMPLES = r'''
- name: Gather the power state
  ollira.qz_pwr_mgmt.qz_pwr_mgmt_facts:

- name: Show the boards that are in Conservation
  ansible.builtin.debug:
    msg: "{{ inventory_hostname }} saves power with {{ qz_pwr_mgmt.governor }}"
  when: qz_pwr_mgmt.mode == 'conservation'

- name: Show when the boards in Conservation come back by themselves
  ansible.builtin.debug:
    msg: "{{ inventory_hostname }} is back in Active at {{ qz_pwr_mgmt.back_to_active }}"
  when: qz_pwr_mgmt.back_to_active is not none

- name: A utility installed outside PATH
  ollira.qz_pwr_mgmt.qz_pwr_mgmt_facts:
    utility: /opt/ollira/bin/qz-pwr-mgmt
'''

RETURN = r'''
ansible_facts:
  description: The facts gathered.
  returned: success
  type: dict
  contains:
    qz_pwr_mgmt:
      description: The board's power state, as C(info --json) prints it, and the wake-up sources as the listing shows them.
      returned: success
      type: dict
      contains:
        mode:
          description: The current power mode, C(active) or C(conservation); C(interrupted) while a transition's record shows it did not finish.
          type: str
          sample: active
        interrupted:
          description:
            - Null, or while a transition did not finish, its C(mode) (null when its record cannot be read) and
              C(recover), the command that brings the board back.
          type: dict
          sample: null
        back_to_active:
          description:
            - While Conservation's wake-up timer is pending, when it brings the board back to Active, as the mode's
              record keeps it (the run's start plus its C(seconds)), in ISO 8601 in the board's local time with its offset
              from UTC. Null otherwise (no timer, one that has fired, Active, an interrupted transition).
          type: str
          sample: '2027-01-04T06:00:03+01:00'
        cpu_frequency_khz:
          description: The current CPU frequency in kHz; null when it cannot be read or the kernel cannot give it.
          type: int
          sample: 1400000
        governor:
          description: The CPU frequency governor as read; null when its file gave no line.
          type: str
          sample: performance
        supported_modes:
          description: The modes the board supports; C(standby) only when the kernel offers suspend to idle.
          type: list
          elements: str
          sample: [active, conservation, standby]
        peripherals_off:
          description:
            - The peripherals each low-power mode switches off, by their configuration tokens (the man page of
              qz-pwr-mgmt lists them).
          type: dict
          sample: {conservation: [WiFi1, USB], standby: [WiFi1, LAN2, USB, SD, LED]}
        leds:
          description: The LEDs switched off in Conservation or Standby.
          type: list
          elements: str
          sample: [status, wwan]
        wakeup_sources:
          description: Every wake-up source of the board with its enabled state, as probed when the utility started.
          type: list
          elements: dict
          sample: [{name: RTC0, enabled: true}, {name: LAN1, enabled: true}, {name: LAN2, enabled: false}]
        wakeup_sources_listed:
          description: >-
            The wake-up sources as C(wakeupctl) lists them: a LAN port that the interface manager reports absent or
            not enabled is left out.
          type: list
          elements: dict
          sample: [{name: RTC0, enabled: true}, {name: LAN1, enabled: true}]
        last_standby:
          description:
            - Null, or the last Standby cycle that slept, as the board keeps it. C(started) (ISO 8601 with the offset
              from UTC), C(asked_seconds), C(slept_seconds), C(woken_by) (C(RTC0), C(LAN1), C(LAN2), or null when none of
              them counted the wake-up) and C(wake_irq) (the interrupt the kernel named, or null).
          type: dict
          sample: {started: '2026-12-17T14:00:03+01:00', asked_seconds: 60, slept_seconds: 59.9, woken_by: RTC0, wake_irq: 38}
'''

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.ollira.qz_pwr_mgmt.plugins.module_utils.qz_pwr_mgmt import Utility, module_options


def main():
    module = AnsibleModule(argument_spec=module_options(), supports_check_mode=True)
    utility = Utility(module)
    facts = utility.info()
    facts['wakeup_sources_listed'] = utility.json('wakeupctl').get('wakeup_sources', [])
    module.exit_json(changed=False, ansible_facts=dict(qz_pwr_mgmt=facts))


if __name__ == '__main__':
    main()
