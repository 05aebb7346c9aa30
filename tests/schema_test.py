#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""The JSON schemas of `info --json`, `wakeupctl --json` and `verify --json` against the
examples of the man page, and against documents a consumer must be able to
tell apart: every shape the utility prints passes, every near miss fails.
With SIM, the JSON that qz-pwr-mgmt-sim prints on a table of boards is
validated too (SIM after the emulator's words when it runs under one).

    tests/schema_test.py SCHEMA_DIR MAN_PAGE [EMULATOR...] [SIM]

Prints one "ok" or "FAIL" line per check and "N passed, M failed" last;
exits non-zero on any failure.  Needs python3-jsonschema (Debian)."""

import copy
import json
import os
import subprocess
import sys
import tempfile

from jsonschema import Draft202012Validator

schema_dir, man_page = sys.argv[1], sys.argv[2]
sim = sys.argv[3:]
passed = failed = 0


def check(name, ok, detail=""):
    global passed, failed
    if ok:
        passed += 1
        print(f"ok   {name}")
    else:
        failed += 1
        print(f"FAIL {name}{': ' + detail if detail else ''}")


def validator(name):
    with open(f"{schema_dir}/{name}.schema.json", encoding="utf-8") as f:
        schema = json.load(f)
    Draft202012Validator.check_schema(schema)
    return Draft202012Validator(schema)


def man_example(command):
    """The JSON shown after the line "qz-pwr-mgmt COMMAND" of one of the man
    page's example blocks (.EX to .EE), up to the next command or the end of
    the block, with troff's escapes of "-" and "\\" read as a reader sees
    them; any other escape is left to fail the parse."""
    body, inside = None, False
    for line in open(man_page, encoding="utf-8").read().splitlines():
        if line in (".EX", ".EE"):
            inside = line == ".EX"
            if body is not None:
                break
            continue
        if not inside:
            continue
        text = line.replace("\\-", "-").replace("\\e", "\\")
        if body is None:
            if text == f"qz-pwr-mgmt {command}":
                body = []
        elif text.startswith("qz-pwr-mgmt"):
            break
        else:
            body.append(text)
    if body is None:
        raise SystemExit(f"the man page has no example of {command}")
    return json.loads("\n".join(body))


info = validator("info")
wakeupctl = validator("wakeupctl")
verify = validator("verify")
INFO = man_example("info --json")
LISTING = man_example("wakeupctl --json")
CHECKS = man_example("verify --json")


def errors(v, doc):
    return [e.message for e in v.iter_errors(doc)]


check("the man page's info example", not errors(info, INFO), "; ".join(errors(info, INFO)))


def man_json_keys():
    """The keys that the man page's JSON OUTPUT names for info --json, each
    a ".TP" paragraph headed ".B KEY", in the page's order."""
    keys, inside, after_tp = [], False, False
    for line in open(man_page, encoding="utf-8").read().splitlines():
        if line.startswith(".SH"):
            inside = line == ".SH JSON OUTPUT"
        elif inside and line == ".PP":
            break
        elif inside and after_tp and line.startswith(".B "):
            keys.append(line[3:].replace("\\-", "-"))
        after_tp = inside and line == ".TP"
    return keys


def object_schema(node):
    """The object alternative of a property's schema (itself, or the one of
    its oneOf that is an object)."""
    for alternative in [node, *node.get("oneOf", [])]:
        if alternative.get("type") == "object":
            return alternative
    return None


def check_key_order(what, reference, name):
    """The key order of `info --json` is the output's: the schema's required
    keys and properties, the man page's list and its example follow it, each
    object of the example in the order of its own schema."""
    schema = info.schema
    check(f"{what}: the schema's properties in {name}", list(schema["properties"]) == reference,
          f"{list(schema['properties'])} against {reference}")
    check(f"{what}: the schema's required keys in {name}", schema["required"] == reference,
          f"{schema['required']} against {reference}")
    check(f"{what}: the man page's JSON OUTPUT in {name}", man_json_keys() == reference,
          f"{man_json_keys()} against {reference}")
    check(f"{what}: the man page's example in {name}", list(INFO) == reference, f"{list(INFO)} against {reference}")
    for key, value in INFO.items():
        inner = object_schema(schema["properties"][key])
        if not isinstance(value, dict) or inner is None:
            continue
        order = list(inner["properties"])
        check(f"{what}: the example's {key} in its schema's order",
              list(value) == [k for k in order if k in value], f"{list(value)} against {order}")
        check(f"{what}: the schema's required keys of {key} in its order",
              inner["required"] == [k for k in order if k in inner["required"]], f"{inner['required']} against {order}")
check("the man page's wakeupctl example", not errors(wakeupctl, LISTING), "; ".join(errors(wakeupctl, LISTING)))
check("the man page's verify example", not errors(verify, CHECKS), "; ".join(errors(verify, CHECKS)))


def changed(doc, **keys):
    new = copy.deepcopy(doc)
    for key, value in keys.items():
        if value is KeyError:
            del new[key]
        else:
            new[key] = value
    return new


RECOVER = "qz-pwr-mgmt set --mode active"
# (name, document, whether it must pass)
INFO_CASES = [
    ("frequency unknown to the kernel", changed(INFO, cpu_frequency_khz=None), True),
    ("governor unread", changed(INFO, governor=None), True),
    ("Conservation without Standby and LEDs",
     changed(INFO, mode="conservation", supported_modes=["active", "conservation"], leds=[]), True),
    ("no interrupted transition", changed(INFO, interrupted=None), True),
    ("interrupted transition to Conservation",
     changed(INFO, mode="interrupted", interrupted={"mode": "conservation", "recover": RECOVER}), True),
    ("interrupted transition whose record cannot be read",
     changed(INFO, mode="interrupted", interrupted={"mode": None, "recover": RECOVER}), True),
    ("a made-up mode", changed(INFO, mode="standby"), False),
    ("interrupted without its record", changed(INFO, mode="interrupted", interrupted=None), False),
    ("a record with a clean mode",
     changed(INFO, interrupted={"mode": "standby", "recover": RECOVER}), False),
    ("a record with another command", changed(INFO, mode="interrupted",
                                              interrupted={"mode": "active", "recover": "reboot"}), False),
    ("frequency as text", changed(INFO, cpu_frequency_khz="1400000"), False),
    ("negative frequency", changed(INFO, cpu_frequency_khz=-1), False),
    ("governor missing", changed(INFO, governor=KeyError), False),
    ("an unknown key", changed(INFO, uptime=5), False),
    ("Standby without Conservation", changed(INFO, supported_modes=["active", "standby"]), False),
    ("an unknown peripheral token",
     changed(INFO, peripherals_off={"conservation": ["WiFi2"], "standby": []}), False),
    ("a wake-up source left out", changed(INFO, wakeup_sources=INFO["wakeup_sources"][:2]), False),
    ("wake-up sources out of order", changed(INFO, wakeup_sources=INFO["wakeup_sources"][::-1]), False),
    ("enabled as text", changed(INFO, wakeup_sources=[dict(r, enabled="yes") for r in INFO["wakeup_sources"]]),
     False),
    ("Conservation coming back by its timer",
     changed(INFO, mode="conservation", back_to_active="2027-01-04T06:00:03+01:00"), True),
    ("back to Active while Active", changed(INFO, back_to_active="2027-01-04T06:00:03+01:00"), False),
    ("back to Active without its offset",
     changed(INFO, mode="conservation", back_to_active="2027-01-04T06:00:03"), False),
    ("back to Active missing", changed(INFO, back_to_active=KeyError), False),
    ("no Standby kept", changed(INFO, last_standby=None), True),
    ("a Standby woken by an interrupt of no source",
     changed(INFO, last_standby=dict(INFO["last_standby"], woken_by=None, wake_irq=42)), True),
    ("a Standby the kernel named nothing for",
     changed(INFO, last_standby=dict(INFO["last_standby"], woken_by=None, wake_irq=None)), True),
    ("last Standby missing", changed(INFO, last_standby=KeyError), False),
    ("a Standby woken by a source the board lacks",
     changed(INFO, last_standby=dict(INFO["last_standby"], woken_by="LAN3")), False),
    ("a Standby start without its offset",
     changed(INFO, last_standby=dict(INFO["last_standby"], started="2026-12-17T14:00:03")), False),
    ("a Standby asked for a fraction of a second",
     changed(INFO, last_standby=dict(INFO["last_standby"], asked_seconds=59.5)), False),
]
for name, doc, valid in INFO_CASES:
    found = errors(info, doc)
    check(f"info: {name}: {'valid' if valid else 'refused'}", bool(found) != valid,
          "; ".join(found) or "accepted")


def rows(*names):
    return {"wakeup_sources": [{"name": n, "enabled": True} for n in names]}


LISTING_CASES = [
    ("RTC0 alone", rows("RTC0"), True),
    ("RTC0 and LAN2", rows("RTC0", "LAN2"), True),
    ("every source", rows("RTC0", "LAN1", "LAN2"), True),
    ("no RTC0", rows("LAN1"), False),
    ("nothing", rows(), False),
    ("LAN2 before LAN1", rows("RTC0", "LAN2", "LAN1"), False),
    ("a source twice", rows("RTC0", "LAN1", "LAN1"), False),
    ("an unknown source", rows("RTC0", "WiFi1"), False),
    ("an unknown key", dict(rows("RTC0"), mode="active"), False),
]
for name, doc, valid in LISTING_CASES:
    found = errors(wakeupctl, doc)
    check(f"wakeupctl: {name}: {'valid' if valid else 'refused'}", bool(found) != valid,
          "; ".join(found) or "accepted")



def checks(ok, *rows):
    return {"ok": ok, "checks": [{"check": c, "status": s, "detail": f"{c}: ..."} for c, s in rows]}


VERIFY_CASES = [
    ("every check ok", checks(True, ("model", "ok"), ("unit", "ok")), True),
    ("warnings and skipped checks, none failed", checks(True, ("rtc-drift", "warn"), ("rtc", "skipped")), True),
    ("a failure", checks(False, ("model", "ok"), ("wake-on-lan", "fail")), True),
    ("ok with a failure", checks(True, ("wake-on-lan", "fail")), False),
    ("not ok without a failure", checks(False, ("inhibitor", "warn")), False),
    ("no checks", checks(True), False),
    ("the text's status word", checks(False, ("record", "FAIL")), False),
    ("an unknown check", checks(True, ("uptime", "ok")), False),
    ("an empty detail", {"ok": True, "checks": [{"check": "model", "status": "ok", "detail": ""}]}, False),
    ("a check without its detail", {"ok": True, "checks": [{"check": "model", "status": "ok"}]}, False),
    ("an unknown key", dict(checks(True, ("model", "ok")), exit=0), False),
    ("ok as text", dict(checks(True, ("model", "ok")), ok="true"), False),
]
for name, doc, valid in VERIFY_CASES:
    found = errors(verify, doc)
    check(f"verify: {name}: {'valid' if valid else 'refused'}", bool(found) != valid,
          "; ".join(found) or "accepted")

POLICY = "/sys/devices/system/cpu/cpufreq/policy0"
WAKEUP = {
    "RTC0": "/sys/devices/platform/bus@f0000/20010000.i2c/i2c-1/1-0068/power/wakeup",
    "LAN1": "/sys/devices/platform/lan-wakeup1/power/wakeup",
    "LAN2": "/sys/devices/platform/lan-wakeup2/power/wakeup",
}
# (name, files written on a stock board, the run's arguments)
BOARDS = [
    ("stock board", {}, ["info", "--json"]),
    ("stock board", {}, ["wakeupctl", "--json"]),
    ("Conservation", {f"{POLICY}/scaling_governor": "powersave"}, ["info", "--json"]),
    ("empty governor line", {f"{POLICY}/scaling_governor": ""}, ["info", "--json"]),
    ("frequency unknown to the kernel", {f"{POLICY}/cpuinfo_cur_freq": "<unknown>"}, ["info", "--json"]),
    ("no suspend to idle", {"/sys/power/state": "mem"}, ["info", "--json"]),
    ("every source disabled", {path: "disabled" for path in WAKEUP.values()}, ["info", "--json"]),
    ("every source disabled", {path: "disabled" for path in WAKEUP.values()}, ["wakeupctl", "--json"]),
    ("stock board", {}, ["verify", "--json"]),
    ("every source disabled", {path: "disabled" for path in WAKEUP.values()}, ["verify", "--json"]),
    ("a misspelt governor", {f"{POLICY}/scaling_available_governors": "performance schedutil"}, ["verify", "--json"]),
    ("no suspend to idle", {"/sys/power/state": "mem"}, ["verify", "--json"]),
]

def man_token_lists(tokens):
    """Every list of the peripheral tokens in the man page's text: the
    words from each mention of the first token followed by the second, as
    many as there are tokens, troff's line breaks and the punctuation
    around them left out.  A token in quotes (the examples' JSON, a quoted
    message) starts no list."""
    words = [w.strip("().,;") for w in open(man_page, encoding="utf-8").read().split()]
    return [words[i:i + len(tokens)] for i in range(len(words) - 1) if words[i:i + 2] == tokens[:2]]


TOKENS = info.schema["$defs"]["peripherals"]["items"]["enum"]
TOKEN_LISTS = man_token_lists(TOKENS)
# The JSON OUTPUT's list and the configuration's under FILES.
check(f"the man page lists the schema's peripheral tokens: {len(TOKEN_LISTS)} lists", len(TOKEN_LISTS) >= 2)
for found in TOKEN_LISTS:
    check("the man page's list of peripheral tokens is the schema's", found == TOKENS, f"{found} against {TOKENS}")

# The order of the keys is the output's; without the simulated board the
# schema's properties stand for it.
OUTPUT_ORDER = None
# What verify must answer on each: its exit status follows "ok".
VALIDATORS = {"info": info, "wakeupctl": wakeupctl, "verify": verify}
if sim:
    with tempfile.TemporaryDirectory() as board:
        env = dict(os.environ, QZ_SIM_BOARD=board)
        for name, files, args in BOARDS:
            subprocess.run([*sim, "board", "reset"], env=env, check=True, capture_output=True)
            for path, text in files.items():
                subprocess.run([*sim, "board", "write", path, text], env=env, check=True, capture_output=True)
            run = subprocess.run([*sim, *args], env=env, capture_output=True, text=True)
            what = f"qz-pwr-mgmt-sim {' '.join(args)}, {name}"
            try:
                doc = json.loads(run.stdout)
            except ValueError as e:
                check(f"{what}: one JSON object (status {run.returncode})", False, str(e))
                continue
            if args[0] == "info" and OUTPUT_ORDER is None:
                OUTPUT_ORDER = list(doc)
            found = errors(VALIDATORS[args[0]], doc)
            status = (0 if doc.get("ok") else 1) if args[0] == "verify" else 0
            check(f"{what}: valid against schema/{args[0]}.schema.json", run.returncode == status and not found,
                  f"status {run.returncode}; " + "; ".join(found))

if OUTPUT_ORDER is not None:
    check_key_order("info --json", OUTPUT_ORDER, "the output's order")
else:
    check_key_order("info --json", list(info.schema["properties"]), "the order of the schema's properties")

# Kept files a board must not trust (tests/odd_kept_files.json, the table
# the simulated board's suite reads too): the report stays valid, with the
# file not shown.  A text that is not UTF-8 cannot be kept in the
# simulator's own state; the suite holds those cases' output equal to the
# others'.
KEPT = {"counts": "/var/lib/qz-pwr-mgmt/transitions.json",
        "last_standby": "/var/lib/qz-pwr-mgmt/last-standby.json"}
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "odd_kept_files.json"), encoding="utf-8") as f:
    ODD_KEPT = json.load(f)["cases"]
if sim:
    with tempfile.TemporaryDirectory() as board:
        env = dict(os.environ, QZ_SIM_BOARD=board)
        odd_checked = 0
        for case in ODD_KEPT:
            if case.get("bytes") == "latin1":
                continue
            odd_checked += 1
            depth = case.get("depth")
            text = "[" * depth + "]" * depth if depth else case["text"]
            subprocess.run([*sim, "board", "reset"], env=env, check=True, capture_output=True)
            subprocess.run([*sim, "board", "write", KEPT[case["file"]], "-"], env=env, check=True,
                           capture_output=True, input=(text + "\n").encode())
            run = subprocess.run([*sim, "info", "--json"], env=env, capture_output=True, text=True)
            what = f"qz-pwr-mgmt-sim info --json, kept file {case['name']}"
            try:
                doc = json.loads(run.stdout)
            except ValueError as e:
                check(f"{what}: one JSON object (status {run.returncode})", False, str(e))
                continue
            found = errors(info, doc)
            check(f"{what}: valid against schema/info.schema.json", run.returncode == 0 and not found,
                  f"status {run.returncode}; " + "; ".join(found))
        # A table read as nothing would pass every case above.
        check(f"odd kept files: {odd_checked} cases", odd_checked >= 20)

print(f"{passed} passed, {failed} failed")
sys.exit(1 if failed else 0)
