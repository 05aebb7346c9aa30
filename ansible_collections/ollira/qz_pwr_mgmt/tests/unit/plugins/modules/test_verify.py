# -*- coding: utf-8 -*-
# SPDX-License-Identifier: Apache-2.0
"""The verify module: the board's checks passed on as the utility gives
them, the host failed by a failing check with its details, and a utility
that gives no report failed with its own streams."""
from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json

import pytest

from ansible_collections.ollira.qz_pwr_mgmt.plugins.modules import qz_pwr_mgmt_verify

from .board import Board

BOTH_RUNS = pytest.mark.parametrize('check_mode', [True, False], ids=['check mode', 'real run'])

PASSED = [
    {'check': 'model', 'status': 'ok', 'detail': 'model: HV-7210E (/usr/bin/qz-ver)'},
    {'check': 'peripheral', 'status': 'warn',
     'detail': 'peripheral WiFi1 (wifi WiFi1): not found by the interface manager; the low-power modes pass it over'},
    {'check': 'rtc', 'status': 'skipped', 'detail': 'rtc: not checked as a user other than root'},
    {'check': 'wakeup', 'status': 'ok', 'detail': 'wakeup: enabled: RTC0 LAN1 LAN2'},
]
GOVERNOR = {'check': 'governor', 'status': 'fail',
            'detail': 'governor: Conservation\'s "powersafe" is not offered by the kernel (policy0 offers: '
                      'powersave performance); set [conservation_mode] governor in /etc/qz.conf to one of them'}
WAKEUP = {'check': 'wakeup', 'status': 'fail',
          'detail': 'wakeup: no wake-up source is enabled, and a Standby would be refused; run qz-pwr-mgmt wakeupctl '
                    '--enable RTC0'}
FAILED = PASSED[:3] + [GOVERNOR, WAKEUP]


def verifying(monkeypatch, tmp_path, rc, out, err=''):
    return Board(monkeypatch, tmp_path, answers={('verify',): (rc, out, err)})


def report(ok, checks):
    return json.dumps({'ok': ok, 'checks': checks}) + '\n'


@BOTH_RUNS
def test_a_board_that_passes_returns_its_checks_unchanged(monkeypatch, tmp_path, check_mode):
    board = verifying(monkeypatch, tmp_path, 0, report(True, PASSED))
    failed, result = board.run(qz_pwr_mgmt_verify, dict(), check_mode)
    assert not failed, result
    assert not result['changed']
    assert (result['ok'], result['checks'], result['rc']) == (True, PASSED, 0)
    assert board.commands() == [['verify', '--json']]
    assert board.runs[0]['env'] == {'LC_ALL': 'C'}


@BOTH_RUNS
def test_a_failing_check_fails_the_host_with_every_failing_detail(monkeypatch, tmp_path, check_mode):
    board = verifying(monkeypatch, tmp_path, 1, report(False, FAILED))
    failed, result = board.run(qz_pwr_mgmt_verify, dict(), check_mode)
    assert failed
    assert result['msg'] == '2 of 5 checks failed: %s | %s' % (GOVERNOR['detail'], WAKEUP['detail'])
    assert (result['ok'], result['checks'], result['rc']) == (False, FAILED, 1)
    assert not result.get('changed')
    assert board.commands() == [['verify', '--json']]


USAGE = 'Error: unknown command "verify" for "qz-pwr-mgmt"\nRun \'qz-pwr-mgmt --help\' for usage.\n'


@pytest.mark.parametrize('rc, out, err, msg', [
    # Another run's fault before any check, with the utility's own message.
    (255, '', 'Error: model HV-7200 is not supported\n',
     'verify --json failed with exit status 255: Error: model HV-7200 is not supported'),
    (2, report(False, FAILED), '', 'verify --json failed with exit status 2: %s' % report(False, FAILED).strip()),
    # A utility from before verify: its usage, and no JSON.
    (1, '', USAGE, 'verify --json printed no JSON object (Expecting value: line 1 column 1 (char 0)); does %s know '
                   '"verify --json"?'),
    (0, '{"ok": true, "checks": [', '', None),
    (0, '[]', '', 'verify --json printed JSON that is not an object'),
    (0, json.dumps({'mode': 'active'}), '', 'verify --json printed no verify report'),
    (0, report(True, []), '', 'verify --json printed no verify report'),
    (0, report('yes', PASSED), '', 'verify --json printed no verify report'),
    (0, report(True, ['ok']), '', 'verify --json printed no verify report'),
    (0, report(True, FAILED), '',
     'verify --json contradicts itself: ok is true with 2 failing check(s) and exit status 0'),
    (1, report(True, PASSED), '',
     'verify --json contradicts itself: ok is true with 0 failing check(s) and exit status 1'),
    (0, report(False, FAILED), '',
     'verify --json contradicts itself: ok is false with 2 failing check(s) and exit status 0'),
], ids=['refused', 'status 2', 'no verify command', 'cut short', 'a list', 'not a report', 'no checks', 'ok not bool',
        'check not an object', 'ok with failures', 'status 1 with ok', 'status 0 with failures'])
def test_a_utility_that_gives_no_report_fails_with_its_streams(monkeypatch, tmp_path, rc, out, err, msg):
    board = verifying(monkeypatch, tmp_path, rc, out, err)
    failed, result = board.run(qz_pwr_mgmt_verify, dict())
    assert failed
    if msg is None:
        assert result['msg'].startswith('verify --json printed no JSON object (')
    else:
        assert result['msg'] == (msg % board.utility if '%s' in msg else msg)
    assert (result['rc'], result['stdout'], result['stderr']) == (rc, out, err)
    assert 'checks' not in result and 'ok' not in result
