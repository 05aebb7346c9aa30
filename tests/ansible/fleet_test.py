#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""The Ansible collection driven by ansible-playbook itself.

  fleet_test.py sim QZ-PWR-MGMT-SIM
      A fleet of simulated boards on this machine: each its own board
      directory, reached with the local connection through a wrapper named
      qz-pwr-mgmt that runs qz-pwr-mgmt-sim on that directory.
  fleet_test.py sandbox
      One board, the production qz-pwr-mgmt on PATH, inside the namespace
      sandbox (see in_sandbox.sh).

Each check prints "ok   ..." or "FAIL ...", every playbook run is printed
whole (its play recap included), and the exit status is 1 on any failure.
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
PLAYBOOKS = os.path.join(HERE, 'playbooks')
MODULES = ['qz_pwr_mgmt_facts', 'qz_pwr_mgmt_mode', 'qz_pwr_mgmt_wakeup', 'qz_pwr_mgmt_standby', 'qz_pwr_mgmt_verify']
FLEET = ['north-1', 'north-2', 'north-3', 'north-4']
PYTHON = '/usr/bin/python3' if os.path.exists('/usr/bin/python3') else sys.executable
UNIT_FAULT = 'systemctl stop avahi-daemon.service'
GOVERNOR = '/sys/devices/system/cpu/cpufreq/policy0/scaling_governor'

# Another run of the utility, as far as the lock goes: it takes the board's
# lock, waits until someone waits for it (a "->" line of /proc/locks on the
# lock's inode), then puts the board into Conservation by its governor and
# lets go.
LOCK_HOLDER = '''
import fcntl, os, subprocess, sys, time
lock, utility, governor = sys.argv[1:]
fd = os.open(lock, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
fcntl.flock(fd, fcntl.LOCK_EX)
# As the utility does: a waiter names the holder the file names, if alive.
os.ftruncate(fd, 0)
os.pwrite(fd, b"%d\\n" % os.getpid(), 0)
print("locked", flush=True)
inode = ":%d " % os.fstat(fd).st_ino
deadline = time.time() + 120
while time.time() < deadline:
    with open("/proc/locks") as f:
        if any("->" in line and inode in line for line in f):
            break
    time.sleep(0.05)
else:
    sys.exit("nobody waited for the lock")
subprocess.run([utility, "board", "write", governor, "powersave"], check=True)
'''

failures = 0


def check(what, good, detail=None):
    global failures
    print('%s %s' % ('ok  ' if good else 'FAIL', what))
    if not good:
        failures += 1
        if detail is not None:
            print('     ' + str(detail).replace('\n', '\n     '))
    return good


def recap_counts(text):
    """host -> {ok: N, changed: N, ...} from the PLAY RECAP of a run."""
    counts = {}
    after = text.split('PLAY RECAP', 1)[-1] if 'PLAY RECAP' in text else ''
    for line in after.splitlines():
        m = re.match(r'^(\S+)\s+:\s+(.*)$', line)
        if m:
            counts[m.group(1)] = {k: int(v) for k, v in re.findall(r'(\w+)=(\d+)', m.group(2))}
    return counts


def fatal_results(text):
    """host -> the result of its failed task, as the default callback prints it."""
    results = {}
    for m in re.finditer(r'^fatal: \[([^\]]+)\]: FAILED! => (\{.*\})$', text, re.M):
        results[m.group(1)] = json.loads(m.group(2))
    return results


def recap(ok, changed, failed=0, ignored=0, skipped=0):
    return dict(ok=ok, changed=changed, unreachable=0, failed=failed, skipped=skipped, rescued=0, ignored=ignored)


class Ansible:
    """ansible-playbook with a configuration of its own, in a scratch directory,
    and the collection built and installed there as an operator would."""

    def __init__(self, work, inventory, forks=10, settings=''):
        """settings: more lines of [defaults], then any further sections."""
        self.inventory = inventory
        collections = os.path.join(work, 'collections')
        config = os.path.join(work, 'ansible.cfg')
        with open(config, 'w') as f:
            f.write('[defaults]\n'
                    'collections_path = %s\n'
                    'home = %s\n'
                    'local_tmp = %s\n'
                    'forks = %d\n'
                    'retry_files_enabled = false\n'
                    'no_target_syslog = true\n'
                    'nocolor = true\n'
                    'interpreter_python = %s\n'
                    % (collections, os.path.join(work, 'home'), os.path.join(work, 'tmp'), forks, PYTHON))
            f.write(settings)
        self.env = {k: v for k, v in os.environ.items() if not k.startswith('ANSIBLE_')}
        self.env.update(ANSIBLE_CONFIG=config, HOME=os.path.join(work, 'home'), LC_ALL='C.UTF-8')
        self.cwd = work
        source = os.path.join(ROOT, 'ansible_collections', 'ollira', 'qz_pwr_mgmt')
        for argv in (['ansible-galaxy', 'collection', 'build', '--output-path', work, source],
                     ['ansible-galaxy', 'collection', 'install', '-p', collections,
                      os.path.join(work, 'ollira-qz_pwr_mgmt-%s.tar.gz' % galaxy_version(source))]):
            run = subprocess.run(argv, cwd=work, env=self.env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                 universal_newlines=True)
            check(' '.join(argv[:3]), run.returncode == 0, run.stdout)

    def play(self, title, playbook, *args):
        argv = ['ansible-playbook', '-i', self.inventory, os.path.join(PLAYBOOKS, playbook)] + list(args)
        print('\n=== %s: %s' % (title, ' '.join(argv[3:]).replace(PLAYBOOKS + '/', '')))
        run = subprocess.run(argv, cwd=self.cwd, env=self.env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             universal_newlines=True)
        print('    ' + run.stdout.rstrip().replace('\n', '\n    '))
        return run.returncode, run.stdout

    def doc(self, module):
        return subprocess.run(['ansible-doc', '--json', 'ollira.qz_pwr_mgmt.' + module], cwd=self.cwd,
                              env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True)


def galaxy_version(source):
    with open(os.path.join(source, 'galaxy.yml')) as f:
        return re.search(r'^version: (\S+)$', f.read(), re.M).group(1)


def expect_recap(what, text, expected):
    got = recap_counts(text)
    check(what, got == expected, 'expected %s\n got      %s' % (expected, got))


def check_docs(ansible):
    import yaml
    for module in MODULES:
        run = ansible.doc(module)
        ok = run.returncode == 0 and run.stderr == ''
        if ok:
            doc = json.loads(run.stdout)['ollira.qz_pwr_mgmt.' + module]
            ok = (doc['doc']['module'] == module and doc['return'] and
                  isinstance(yaml.safe_load(doc['examples']), list))
        check('ansible-doc %s: documentation, examples and return values' % module, ok,
              run.stderr or run.stdout[:2000])


# ---- the night of Standby (docs/fleet.md shows its playbook)

NIGHT = os.path.join(PLAYBOOKS, 'verified_night.yml')
FLEET_DOC = os.path.join(ROOT, 'docs', 'fleet.md')


def stock_board_path(name):
    """A path of the stock board, as tests/stock_board.sh names it."""
    with open(os.path.join(ROOT, 'tests', 'stock_board.sh')) as f:
        return re.search(r'^%s=(/\S+)$' % name, f.read(), re.M).group(1)


def misspell_governor(fleet, host):
    """A typo in the board's configuration: a Conservation governor the
    kernel does not offer, which verify finds and Standby does not."""
    with open(os.path.join(ROOT, 'conf', 'HV-7210E.conf')) as f:
        text = f.read()
    assert '\ngovernor = powersave\n' in text
    subprocess.run([fleet.utility(host), 'board', 'write', stock_board_path('CONF'), '-'], check=True,
                   input=text.replace('\ngovernor = powersave\n', '\ngovernor = powersafe\n'),
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, universal_newlines=True)


def night(ansible, *args):
    """The night play as a dry run of a minute, its cycles asked after
    every second."""
    return ansible.play('verify, then a night of Standby (a dry run) on the boards that pass', 'verified_night.yml',
                        '-e', 'qz_seconds=60', '-e', 'qz_dry_run=true', '-e', 'qz_poll=1', *args)


def check_verify_failure(fleet, host, out):
    """The failed verify names the failing checks the board itself gives."""
    report = json.loads(fleet.query(host, 'verify', '--json'))
    failing = [c['detail'] for c in report['checks'] if c['status'] == 'fail']
    result = fatal_results(out).get(host, {})
    check('%s failed verify with its own failing check, the governor' % host,
          result.get('msg') == '%d of %d checks failed: %s' % (len(failing), len(report['checks']),
                                                                 ' | '.join(failing)) and
          [c['check'] for c in result.get('checks', []) if c['status'] == 'fail'] == ['governor'], result)


def check_night_in_docs():
    """docs/fleet.md shows the night play as it is tested: the playbook
    but its first two lines (---, the licence), indented four blanks."""
    with open(NIGHT) as f:
        lines = f.read().splitlines()[2:]
    with open(FLEET_DOC) as f:
        doc = f.read()
    block = '\n'.join(('    ' + line).rstrip() for line in lines) + '\n'
    check('docs/fleet.md shows tests/ansible/playbooks/verified_night.yml as it is', block in doc, block)


# ---- the fleet of simulated boards

def stock_facts():
    """The facts of a stock HV-7210E in Active mode, simulated or in the sandbox:
    its info --json (tests/stock), and the wake-up sources as listed."""
    with open(os.path.join(ROOT, 'tests', 'stock', 'info.json')) as f:
        facts = json.load(f)
    facts['wakeup_sources_listed'] = facts['wakeup_sources']
    return facts


class Fleet:
    def __init__(self, sim, work):
        self.sim = sim
        self.boards = os.path.join(work, 'boards')

    def dir(self, host):
        return os.path.join(self.boards, host)

    def utility(self, host):
        return os.path.join(self.dir(host), 'qz-pwr-mgmt')

    def make(self, host):
        os.makedirs(self.dir(host), exist_ok=True)
        with open(self.utility(host), 'w') as f:
            f.write('#!/bin/sh\nQZ_SIM_BOARD=%s exec %s "$@"\n' % (self.dir(host), self.sim))
        os.chmod(self.utility(host), 0o755)
        self.reset(host)

    def lock(self, host):
        """The run lock the board keeps in its directory: the one file there
        that is neither its state nor its wrapper."""
        others = sorted(set(os.listdir(self.dir(host))) - {'board.state', 'qz-pwr-mgmt'})
        return os.path.join(self.dir(host), others[0]) if len(others) == 1 else None

    def reset(self, host):
        subprocess.run([self.utility(host), 'board', 'reset'], check=True)

    def query(self, host, *args):
        """What the board itself says, read past Ansible."""
        run = subprocess.run([self.utility(host)] + list(args), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             universal_newlines=True)
        return run.stdout

    def mode(self, host):
        return json.loads(self.query(host, 'info', '--json'))['mode']

    def wakeup(self, host, name):
        sources = json.loads(self.query(host, 'info', '--json'))['wakeup_sources']
        return [s['enabled'] for s in sources if s['name'] == name][0]

    def inject(self, host, command_line, status):
        # The board's state file (JSON) forces the exit status of a command
        # line.
        path = os.path.join(self.dir(host), 'board.state')
        with open(path, encoding='utf-8') as f:
            state = json.load(f)
        state['command_status'][command_line] = status
        with open(path, 'w', encoding='utf-8') as f:
            json.dump(state, f, indent=2)


def verbose_results(text):
    """host -> the result of its last task that -v printed as ok or changed."""
    results = {}
    for m in re.finditer(r'^(?:ok|changed): \[([^\]]+)\] => (\{.*\})$', text, re.M):
        results.setdefault(m.group(1), []).append(json.loads(m.group(2)))
    return results


def lock_race(fleet, ansible):
    """The mode task waits on another run's lock, which meanwhile puts the
    board into the mode asked for: the task is unchanged."""
    host = 'north-4'
    fleet.reset(host)
    if not check('the simulated board keeps its run lock in its directory', fleet.lock(host) is not None,
                 os.listdir(fleet.dir(host))):
        return
    holder = subprocess.Popen([PYTHON, '-c', LOCK_HOLDER, fleet.lock(host), fleet.utility(host), GOVERNOR],
                              stdout=subprocess.PIPE, universal_newlines=True)
    check('another run holds north-4\'s lock', holder.stdout.readline() == 'locked\n')
    rc, out = ansible.play('Conservation while another run holds the lock', 'mode.yml', '-l', host, '-v',
                           '-e', 'qz_mode=conservation')
    check('the other run saw the task wait for the lock', holder.wait(timeout=120) == 0)
    expect_recap('lock: the task waited, found the board in Conservation, and is unchanged', out,
                 {host: recap(3, 0)})
    task = verbose_results(out).get(host, [{}])[0]
    check('the utility said it waited, and that the board already was in Conservation',
          task.get('rc') == 255 and
          task.get('stdout_lines') == ['Warning: System is already in Conservation mode!'] and
          re.match(r'^Waiting for another qz-pwr-mgmt run to finish \(pid \d+\)\.\.\.$',
                   task.get('stderr_lines', [''])[0]) is not None, task)


def write_inventory(path, fleet, work):
    not_executable = os.path.join(work, 'not-executable')
    with open(not_executable, 'w') as f:
        f.write('#!/bin/sh\n')
    lines = ['all:', '  vars:', '    ansible_connection: local',
             # Async jobs kept in the test's directory, not the home the
             # controller and the board would each work out for root.
             '    ansible_async_dir: %s' % os.path.join(work, 'async'),
             '  children:', '    north:', '      hosts:']
    for host in FLEET:
        lines.append('        %s: {qz_pwr_mgmt_utility: %s}' % (host, fleet.utility(host)))
    lines += ['    broken:', '      hosts:',
              '        broken-missing: {qz_pwr_mgmt_utility: %s}' % os.path.join(work, 'no-such-utility'),
              '        broken-not-executable: {qz_pwr_mgmt_utility: %s}' % not_executable]
    with open(path, 'w') as f:
        f.write('\n'.join(lines) + '\n')
    return not_executable


def fleet_tests(sim, work):
    fleet = Fleet(sim, work)
    for host in FLEET:
        fleet.make(host)
    inventory = os.path.join(work, 'inventory.yml')
    not_executable = write_inventory(inventory, fleet, work)
    ansible = Ansible(work, inventory)
    everyone = {h: recap(3, 1) for h in FLEET}
    nobody = {h: recap(3, 0) for h in FLEET}

    check_docs(ansible)

    expected = os.path.join(work, 'expected.json')
    with open(expected, 'w') as f:
        json.dump({'qz_expected_facts': stock_facts()}, f)
    rc, out = ansible.play('facts from all, two hosts without a usable utility', 'facts.yml', '-e', '@' + expected)
    want = {h: recap(3, 0) for h in FLEET}
    want.update({'broken-missing': recap(0, 0, failed=1), 'broken-not-executable': recap(0, 0, failed=1)})
    expect_recap('facts: every board gathered and as stocked; each broken host failed alone', out, want)
    fatal = fatal_results(out)
    check('a missing utility is a clear failure of its host',
          fatal.get('broken-missing', {}).get('msg') ==
          'qz-pwr-mgmt utility not found: %s does not exist' % os.path.join(work, 'no-such-utility'), fatal)
    check('a utility that is not executable is a clear failure of its host',
          fatal.get('broken-not-executable', {}).get('msg') ==
          'qz-pwr-mgmt utility not usable: %s is not an executable file' % not_executable, fatal)
    check('ansible-playbook exits 2 when a host failed', rc == 2, rc)

    rc, out = ansible.play('check mode', 'mode.yml', '-l', 'north', '--check', '-e', 'qz_mode=conservation')
    expect_recap('check mode: every board would change', out, everyone)
    check('check mode changed nothing', [fleet.mode(h) for h in FLEET] == ['active'] * 4)

    rc, out = ansible.play('all into Conservation, in parallel', 'mode.yml', '-l', 'north',
                           '-e', 'qz_mode=conservation', '-e', 'qz_seconds=600')
    expect_recap('Conservation: every board changed', out, everyone)
    check('every board is in Conservation with its wake-up timer',
          all(fleet.mode(h) == 'conservation' and
              json.loads(fleet.query(h, 'board', 'show'))['timers'].get('qz-pwr-wakeup.timer', {}).get('command') ==
              'qz-pwr-mgmt set -m active' for h in FLEET))

    rc, out = ansible.play('the same again', 'mode.yml', '-l', 'north', '-e', 'qz_mode=conservation',
                           '-e', 'qz_seconds=600')
    expect_recap('Conservation again: changed=0 on every board', out, nobody)
    check('ansible-playbook exits 0', rc == 0, rc)

    rc, out = ansible.play('one board back to Active', 'mode.yml', '-l', 'north-1', '-e', 'qz_mode=active')
    expect_recap('Active: north-1 alone changed', out, {'north-1': recap(3, 1)})
    check('north-1 is Active, the others still in Conservation',
          [fleet.mode(h) for h in FLEET] == ['active', 'conservation', 'conservation', 'conservation'])

    rc, out = ansible.play('toggle a wake-up source', 'wakeup.yml', '-l', 'north', '-e', 'qz_source=LAN1')
    expect_recap('wake-up source: toggled once on every board', out, {h: recap(5, 1) for h in FLEET})
    check('LAN1 is disabled on every board, RTC0 and LAN2 still enabled',
          all(not fleet.wakeup(h, 'LAN1') and fleet.wakeup(h, 'RTC0') and fleet.wakeup(h, 'LAN2') for h in FLEET))

    rc, out = ansible.play('bad input', 'bad_input.yml', '-l', 'north-1')
    expect_recap("bad input: refused by the modules' option checks", out, {"north-1": recap(5, 0, ignored=4)})

    lock_race(fleet, ansible)

    rc, out = ansible.play('a Standby cycle', 'standby.yml', '-l', 'north-1', '-e', 'qz_seconds=60')
    expect_recap('Standby: a cycle always changes', out, {'north-1': recap(3, 1)})
    rc, out = ansible.play('a Standby cycle from Conservation', 'standby.yml', '-l', 'north-2',
                           '-e', 'qz_seconds=60')
    result = fatal_results(out).get('north-2', {})
    check('Standby from Conservation fails with the utility\'s status and output',
          result.get('rc') == 255 and
          result.get('stdout_lines') == ['Warning: Power mode switch requires starting from Active mode!'], result)

    # north-1 is Active, the others in Conservation; north-4's
    # configuration names a governor the kernel does not offer.
    check_night_in_docs()
    misspell_governor(fleet, 'north-4')
    rc, out = night(ansible, '-l', 'north', '--check')
    expect_recap('night in check mode: north-1 would cycle; north-2 and north-3 only would be in Active, so their '
                 'cycle fails; north-4 failed verify', out,
                 {'north-1': recap(3, 1), 'north-2': recap(2, 1, failed=1), 'north-3': recap(2, 1, failed=1),
                  'north-4': recap(2, 1, ignored=1, skipped=1)})
    check('check mode changed no mode, and says why the cycles would fail',
          [fleet.mode(h) for h in FLEET] == ['active'] + ['conservation'] * 3 and
          [fatal_results(out).get(h, {}).get('msg') for h in ('north-2', 'north-3')] ==
          ['Standby starts only from Active; the board is in conservation'] * 2, fatal_results(out))
    rc, out = night(ansible, '-l', 'north')
    expect_recap('night: north-4 failed verify and stayed Active, the others were brought to Active and cycled', out,
                 {'north-1': recap(3, 1), 'north-2': recap(3, 2), 'north-3': recap(3, 2),
                  'north-4': recap(2, 1, ignored=1, skipped=1)})
    check_verify_failure(fleet, 'north-4', out)
    check('every board is Active after the night', [fleet.mode(h) for h in FLEET] == ['active'] * 4)

    for host in FLEET:
        fleet.reset(host)
    fleet.inject('north-3', UNIT_FAULT, 1)
    rc, out = ansible.play('a unit that fails to stop on north-3', 'mode.yml', '-l', 'north',
                           '-e', 'qz_mode=conservation')
    want = {h: recap(3, 1) for h in FLEET}
    want['north-3'] = recap(0, 0, failed=1)
    expect_recap('unit failure: north-3 failed alone, the others changed', out, want)
    result = fatal_results(out).get('north-3', {})
    check('the failure carries the utility\'s exit status, standard error and output',
          result.get('rc') == 255 and
          result.get('stderr_lines', [''])[0] == 'Failed to stop systemd avahi-daemon.service.' and
          # The failed transition starts the unit it had stopped again.
          result.get('stdout') == ('Stop ModemManager.service systemd.\nStop avahi-daemon.service systemd.\n'
                                   'Start ModemManager.service systemd.\n') and
          result.get('msg', '').startswith('set --mode conservation failed with exit status 255: '
                                           'Failed to stop systemd avahi-daemon.service.'), result)
    check('north-3 stayed Active, the others are in Conservation',
          [fleet.mode(h) for h in FLEET] == ['conservation', 'conservation', 'active', 'conservation'])


# ---- the production binary in the namespace sandbox

def sandbox_tests(work, suspend_script):
    inventory = os.path.join(work, 'inventory.yml')
    with open(inventory, 'w') as f:
        f.write('all:\n  hosts:\n    board:\n      ansible_connection: local\n')
    ansible = Ansible(work, inventory)
    one = {'board': recap(3, 1)}

    expected = os.path.join(work, 'expected.json')
    with open(expected, 'w') as f:
        json.dump({'qz_expected_facts': stock_facts()}, f)
    rc, out = ansible.play('facts', 'facts.yml', '-e', '@' + expected)
    expect_recap('facts: as the board is', out, {'board': recap(3, 0)})

    rc, out = ansible.play('check mode', 'mode.yml', '--check', '-e', 'qz_mode=conservation')
    expect_recap('check mode: would change', out, one)
    rc, out = ansible.play('into Conservation', 'mode.yml', '-e', 'qz_mode=conservation', '-e', 'qz_seconds=600')
    expect_recap('Conservation: changed', out, one)
    rc, out = ansible.play('the same again', 'mode.yml', '-e', 'qz_mode=conservation', '-e', 'qz_seconds=600')
    expect_recap('Conservation again: changed=0', out, {'board': recap(3, 0)})
    rc, out = ansible.play('back to Active', 'mode.yml', '-e', 'qz_mode=active')
    expect_recap('Active: changed', out, one)
    rc, out = ansible.play('toggle a wake-up source', 'wakeup.yml', '-e', 'qz_source=LAN1')
    expect_recap('wake-up source: toggled once', out, {'board': recap(5, 1)})
    rc, out = ansible.play('bad input', 'bad_input.yml')
    expect_recap("bad input: refused by the modules' option checks", out, {"board": recap(5, 0, ignored=4)})

    # A suspend script that fails stops the transition before anything
    # else: the board's own failure, with the shell's raw status.
    with open(suspend_script) as f:
        kept = f.read()
    with open(suspend_script, 'w') as f:
        f.write('#!/bin/sh\necho "suspend script: no" >&2\nexit 1\n')
    try:
        rc, out = ansible.play('a failing suspend script', 'mode.yml', '-e', 'qz_mode=conservation')
    finally:
        with open(suspend_script, 'w') as f:
            f.write(kept)
    expect_recap('failure: the board failed', out, {'board': recap(0, 0, failed=1)})
    result = fatal_results(out).get('board', {})
    check('the failure carries the utility\'s exit status and standard error',
          result.get('rc') == 255 and
          result.get('stderr') == 'suspend script: no\nFailed to run suspend script. rc=256\n', result)


def main(argv):
    if len(argv) == 3 and argv[1] == 'sim':
        target = lambda work: fleet_tests(os.path.abspath(argv[2]), work)
    elif len(argv) == 3 and argv[1] == 'sandbox':
        target = lambda work: sandbox_tests(work, argv[2])
    else:
        print('usage: fleet_test.py sim QZ-PWR-MGMT-SIM | sandbox SUSPEND-SCRIPT', file=sys.stderr)
        return 2
    if not shutil.which('ansible-playbook'):
        check('ansible-playbook is installed (Debian package ansible-core)', False)
        return 1
    work = tempfile.mkdtemp(prefix='qz-fleet-')
    try:
        target(work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print('\nfleet: %s' % ('all checks passed' if failures == 0 else '%d check(s) failed' % failures))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
