#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Checks the man pages: mandoc's lint finds nothing (what it says about this
machine's manuals aside: a page it cannot find, an outdated database), and udisk(1) covers every command, subcommand
and option that `udisk --help` lists.

    man_check.py MANDOC UDISK_TOOL udisk.1 udiskapi.3
"""
import re
import subprocess
import sys

failures = []


def run(*command):
    return subprocess.run(command, capture_output=True, text=True)


def about_this_machine(line):
    """A lint line about this machine's manuals rather than the pages: pages of
    other packages (udev, sg) need not be installed where the tests run, and
    mandoc reports the state of its database (mandoc.db: missing entries,
    "run makewhatis") besides the pages' own faults."""
    return "referenced manual not found" in line or "mandoc.db" in line


def help_sections(tool, path):
    """{"Subcommands": [names], "Options": [--flags]} of `udisk PATH --help`."""
    text = run(tool, *path, "--help").stdout
    sections, current = {}, None
    for line in text.splitlines():
        header = re.match(r"^(\w+):$", line)
        if header:
            current = sections.setdefault(header.group(1), [])
            continue
        if line and not line.startswith(" "):
            current = None  # a text of its own (the exit statuses) ends the section
            continue
        entry = re.match(r"^  (\S.*?)(?:\s{2,}|$)", line)
        if current is None or not entry:
            continue
        first = entry.group(1)
        if sections.get("Subcommands") is current:
            current.append(first.split()[0])
        else:
            current.extend(f for f in re.findall(r"--[a-z][a-z0-9-]*", first.split(" ")[0]) if f != "--help")
    return sections


def main():
    mandoc, tool, page, library_page = sys.argv[1:5]
    lint = run(mandoc, "-T", "lint", page, library_page)
    for line in (lint.stdout + lint.stderr).splitlines():
        if not about_this_machine(line):
            failures.append(f"lint: {line}")

    rendered = re.sub(r".\x08", "", run(mandoc, "-T", "utf8", "-O", "width=200", page).stdout)
    items = [line.strip() for line in rendered.splitlines()]

    def documented(path):
        words = " ".join(path)
        return any(item == words or item.startswith(words + " ") for item in items)

    top = help_sections(tool, [])
    commands = top.get("Subcommands", [])
    if len(commands) < 2:
        failures.append(f"cannot read the commands from {tool} --help")
    options = set(top.get("Options", []))
    for command in commands:
        sections = help_sections(tool, [command])
        options.update(sections.get("Options", []))
        nested = sections.get("Subcommands", [])
        if not nested and not documented([command]):
            failures.append(f"udisk(1) has no entry for the command '{command}'")
        for sub in nested:
            options.update(help_sections(tool, [command, sub]).get("Options", []))
            if not documented([command, sub]):
                failures.append(f"udisk(1) has no entry for the command '{command} {sub}'")
    for option in sorted(options):
        if not re.search(re.escape(option) + r"\b", rendered):
            failures.append(f"udisk(1) does not mention the option {option}")
    for section in ("ENVIRONMENT", "FILES", "EXIT STATUS", "EXAMPLES"):
        if section not in items:
            failures.append(f"udisk(1) has no {section} section")

    for failure in failures:
        print("FAIL:", failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
