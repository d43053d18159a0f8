#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The udiskapi(3) pages of the exports, as the build made them:

- the header's contract comments and the examples are complete
  (make_pages.py --check says what is missing and where to write it);
- `man 3 NAME` opens a page that documents NAME, for every export of the
  .def file, and the page has every part (synopsis, arguments, threads,
  results, example, trace lines, see also);
- mandoc's lint finds nothing, and every cross reference names a page;
- every example compiles as strict C against the header and, run against a
  fresh virtual device (its pauses scaled to nothing, its own key pair
  made), returns 0.

    api_pages_check.py MANDOC MAN_DIR HEADER DEF_FILE OVERVIEW EXAMPLES LIBRARY CC [CFLAG...]

The CFLAGs go to the compiler too (a sanitized library needs its sanitizers).
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
MAKE_PAGES = os.path.join(HERE, "..", "..", "doc", "man3", "make_pages.py")
SECTIONS = ["NAME", "LIBRARY", "SYNOPSIS", "DESCRIPTION", "THREADS", "RETURN VALUES", "EXAMPLES", "DIAGNOSTICS",
            "SEE ALSO"]

# What the driver passes for each parameter an example's entry function takes.
# The passwords are the virtual device's factory ones.
ARGUMENTS = {
    "DeviceHandle handle": "handle",
    "const char *path": "path",
    "const char *image_path": "image",
    "const char *file": "scratch",
    "const char *message": '"a message for the device"',
    "const char *user_password": '"user1234"',
    "const char *hide_r_password": '"hider123"',
    "const char *hide_rw_password": '"hiderw12"',
    "const char *admin_password": '"admin123"',
    "const char *config_password": '"config12"',
    "unsigned char nonce[32]": "buffer",
    "unsigned char first": "1",
    "unsigned char second": "2",
}

failures = []


def fail(message):
    failures.append(message)
    print("FAIL:", message, file=sys.stderr)


def check_pages(mandoc, man_dir, exports):
    man3 = os.path.join(man_dir, "man3")
    man = shutil.which("man")
    pages = {}
    for name in exports:
        path = os.path.join(man3, name + ".3")
        if not os.path.exists(path):
            fail(f"man 3 {name}: no page ({path})")
            continue
        real = os.path.realpath(path)
        text = pages.setdefault(real, open(real, encoding="utf-8").read())
        if not re.search(rf"^\.Nm {re.escape(name)}( ,)?$", text, re.M):
            fail(f"man 3 {name}: {os.path.basename(real)} does not name it in its NAME section")
        if man:
            found = subprocess.run([man, "-M", man_dir, "-w", "3", name], capture_output=True, text=True)
            if os.path.realpath(found.stdout.strip() or "-") != real:
                fail(f"man -w 3 {name} finds '{found.stdout.strip()}{found.stderr.strip()}', not {real}")
    for real, text in pages.items():
        page = os.path.basename(real)
        present = re.findall(r"^\.Sh (.+)$", text, re.M)
        if present != SECTIONS:
            fail(f"{page}: sections {present}, expected {SECTIONS}")
        if not re.search(r"^\.Bl -tag", text.split(".Sh RETURN VALUES")[-1], re.M):
            fail(f"{page}: no list of results")
        for target, section in re.findall(r"^\.Xr (\S+) (\d)", text, re.M):
            if section == "3" and not os.path.exists(os.path.join(man3, target + ".3")):
                fail(f"{page}: SEE ALSO names {target}(3), which has no page")
    overview = os.path.join(man3, "udiskapi.3")
    listed = set(re.findall(r"^\.Xr (\S+) 3", open(overview, encoding="utf-8").read(), re.M))
    for real in pages:
        if os.path.basename(real)[:-2] not in listed:
            fail(f"udiskapi.3 does not list {os.path.basename(real)} in its SEE ALSO")

    lint = subprocess.run([mandoc, "-T", "lint", *sorted(pages), overview], capture_output=True, text=True)
    for line in (lint.stdout + lint.stderr).splitlines():
        # Whether a page is installed on this machine is not the page's business.
        if "referenced manual not found" not in line:
            fail(f"lint: {line}")


def entry_of(source):
    """(name, [parameter declarations]) of the example's one function that is not static."""
    entries = re.findall(r"^int\n(\w+)\(([^)]*)\)\n\{", source, re.M)
    if len(entries) != 1:
        return None
    name, params = entries[0]
    params = [" ".join(p.split()) for p in params.split(",")] if params.strip() not in ("", "void") else []
    return name, params


def driver(name, params):
    args = [ARGUMENTS[p] for p in params]
    uses_handle = "handle" in args
    lines = ["#include <stdio.h>", "#include <udiskapi.h>",
             f"int {name}({', '.join(params) or 'void'});",
             "int main(int argc, char **argv)", "{",
             "    const char *path = argv[1], *image = argv[2], *scratch = argv[3];",
             "    static unsigned char buffer[512];",
             "    DeviceHandle handle = UDISK_INVALID_HANDLE;",
             "    int r;",
             "    (void)argc; (void)path; (void)image; (void)scratch; (void)buffer; (void)handle;"]
    if uses_handle:
        # A device as its users get it: with a key pair of its own.
        lines += ["    handle = OpenDevice(path);",
                  '    if (handle == UDISK_INVALID_HANDLE) { fprintf(stderr, "cannot open %s\\n", path); return 2; }',
                  '    if (cmdFirmwareToGenerateKeyPair(handle) != UDISK_OK) { fprintf(stderr, "no device key\\n"); return 2; }']
    lines += [f"    r = {name}({', '.join(args)});"]
    if uses_handle:
        lines += ["    CloseDevice(handle);"]
    lines += [f'    if (r != 0) fprintf(stderr, "{name} returned %d: %s\\n", r, UdiskResultText(r));',
              "    return r != 0;", "}"]
    return "\n".join(lines) + "\n"


def run_example(example, header_dir, library, cc, flags, work):
    page = os.path.splitext(os.path.basename(example))[0]
    source = open(example, encoding="utf-8").read()
    entry = entry_of(source)
    if entry is None:
        return f"{example}: needs exactly one function 'int\\nNAME(...)\\n{{' that is not static, for the test to call"
    unknown = [p for p in entry[1] if p not in ARGUMENTS]
    if unknown:
        return f"{example}: the test does not know what to pass for {unknown} (ARGUMENTS in {__file__})"
    folder = os.path.join(work, page)
    os.makedirs(os.path.join(folder, "device"))
    with open(os.path.join(folder, "device", "device.json"), "w") as f:
        json.dump({"settings": {"pauseScale": 0, "fsync": False}}, f)
    with open(os.path.join(folder, "main.c"), "w") as f:
        f.write(driver(*entry))
    with open(os.path.join(folder, "image.iso"), "wb") as f:
        f.write(bytes(200 * 1024))
    program = os.path.join(folder, "example")
    build = subprocess.run([cc, *flags, "-std=c99", "-pedantic", "-Wall", "-Wextra", "-Werror", "-I", header_dir, example,
                            os.path.join(folder, "main.c"), library, "-Wl,-rpath," + os.path.dirname(library),
                            "-o", program], capture_output=True, text=True)
    if build.returncode != 0:
        return f"{example} does not compile:\n{build.stdout}{build.stderr}"
    env = dict(os.environ, HOME=folder, XDG_STATE_HOME=folder,
               PATH=os.environ.get("PATH", "") + ":/usr/sbin:/sbin")
    try:
        done = subprocess.run([program, "virtual:" + os.path.join(folder, "device"), os.path.join(folder, "image.iso"),
                               os.path.join(folder, "scratch.bin")], env=env, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=120)
    except subprocess.TimeoutExpired:
        return f"{example}: did not finish"
    if done.returncode != 0:
        return f"{example}: {entry[0]} failed on a fresh virtual device:\n{done.stdout}{done.stderr}"
    return None


def main():
    mandoc, man_dir, header, def_file, overview, examples, library, cc = sys.argv[1:9]
    flags = sys.argv[9:]
    check = subprocess.run([sys.executable, MAKE_PAGES, "--check", header, def_file, overview, examples],
                           capture_output=True, text=True)
    for line in check.stderr.splitlines():
        fail(line)
    if check.returncode != 0 and not check.stderr:
        fail(f"make_pages.py --check exited {check.returncode}")

    exports = [m.group(1) for line in open(def_file, encoding="utf-8")
               for m in [re.match(r"^\s+([A-Za-z_]\w*)\s+@\d+", line)] if m]
    if len(exports) < 2:
        fail(f"no exports read from {def_file}")
    check_pages(mandoc, man_dir, exports)

    sources = sorted(os.path.join(examples, n) for n in os.listdir(examples) if n.endswith(".c"))
    with tempfile.TemporaryDirectory() as work, ThreadPoolExecutor(max_workers=2) as pool:
        for problem in pool.map(lambda e: run_example(e, os.path.dirname(header), library, cc, flags, work), sources):
            if problem:
                fail(problem)

    if failures:
        print(f"{len(failures)} check(s) failed", file=sys.stderr)
        return 1
    print(f"all checks passed: {len(exports)} exports, {len(sources)} examples")
    return 0


if __name__ == "__main__":
    sys.exit(main())
