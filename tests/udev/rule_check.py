#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Checks the udev rule without udev: every line parses as udev reads it
(KEY[{attribute}]OPERATOR"value" items separated by commas), matches use
match operators and assignments assignment operators, every GOTO has its
LABEL, the file sorts before 73-seat-late.rules (which applies uaccess), and
the SCSI generic and block nodes of the device with the virtual device's
default USB ids get the uaccess tag.

    rule_check.py RULE_FILE UDISK_TOOL
"""
import json
import os
import re
import subprocess
import sys
import tempfile

MATCH_ONLY = {"ACTION", "DEVPATH", "KERNEL", "KERNELS", "SUBSYSTEM", "SUBSYSTEMS", "DRIVER", "DRIVERS",
              "ATTR", "ATTRS", "SYSCTL", "TAGS", "TEST", "PROGRAM", "RESULT", "CONST"}
ASSIGN_ONLY = {"OWNER", "GROUP", "MODE", "SECLABEL", "RUN", "LABEL", "GOTO", "IMPORT", "OPTIONS", "WAIT_FOR"}
BOTH = {"ENV", "TAG", "NAME", "SYMLINK"}
WITH_ATTRIBUTE = {"ATTR", "ATTRS", "ENV", "SYSCTL", "TEST", "IMPORT", "RUN", "SECLABEL", "CONST"}
ITEM = re.compile(r'\s*([A-Z_]+)(?:\{([^}]*)\})?\s*(==|!=|\+=|-=|:=|=)\s*"((?:[^"\\]|\\.)*)"\s*(?:,|$)')

failures = []


def parse(path):
    rules = []
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            text = line.strip()
            if not text or text.startswith("#"):
                continue
            items, pos = [], 0
            while pos < len(text):
                m = ITEM.match(text, pos)
                if not m or m.end() == pos:
                    failures.append(f"line {number}: cannot parse from: {text[pos:]}")
                    break
                key, attribute, op, value = m.groups()
                pos = m.end()
                if key not in MATCH_ONLY | ASSIGN_ONLY | BOTH:
                    failures.append(f"line {number}: unknown key {key}")
                if (attribute is not None) != (key in WITH_ATTRIBUTE):
                    failures.append(f"line {number}: {key} {'needs' if attribute is None else 'takes no'} attribute")
                matching = op in ("==", "!=")
                if key in MATCH_ONLY and not matching or key in ASSIGN_ONLY and matching:
                    failures.append(f"line {number}: {key} does not take {op}")
                items.append((key, attribute, op, value))
            rules.append((number, items))
    return rules


def main():
    rule_file, tool = sys.argv[1], sys.argv[2]
    rules = parse(rule_file)
    labels = {v for _, items in rules for k, _, _, v in items if k == "LABEL"}
    for number, items in rules:
        for k, _, _, v in items:
            if k == "GOTO" and v not in labels:
                failures.append(f"line {number}: GOTO {v} has no LABEL")
    name = os.path.basename(rule_file)
    if not re.match(r"^\d\d-.*\.rules$", name) or name >= "73":
        failures.append(f"{name} must sort before 73-seat-late.rules, which applies uaccess")

    with tempfile.TemporaryDirectory() as state:
        os.mkdir(f"{state}/device", 0o700)  # the tool makes a new device only in a directory that exists
        info = json.loads(subprocess.run([tool, "--device", f"virtual:{state}/device", "--json", "info"],
                                         check=True, capture_output=True, text=True).stdout)
    ids = {"idVendor": f"{info['vendorId']:04x}", "idProduct": f"{info['productId']:04x}"}
    for subsystem in ("scsi_generic", "block"):
        granted = False
        for _, items in rules:
            matches = {(k, a): (op, v) for k, a, op, v in items if op in ("==", "!=")}
            if matches.get(("SUBSYSTEM", None)) != ("==", subsystem):
                continue
            if all(matches.get(("ATTRS", key)) == ("==", value) for key, value in ids.items()) and \
                    any(k == "TAG" and op == "+=" and v == "uaccess" for k, _, op, v in items):
                granted = True
        if not granted:
            failures.append(f"no rule tags the {subsystem} node of USB {ids['idVendor']}:{ids['idProduct']} uaccess")

    for failure in failures:
        print("FAIL:", failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
