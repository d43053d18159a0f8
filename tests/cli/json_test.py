#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Every udisk command under --json, once with a bad argument and once with
a good one: standard output is exactly one JSON document, whose first keys
are "command" (the full command path), "ok", "code" (the exit status),
"error" and "device", even where the library writes lines to standard
output. The table must name every command `udisk --help` lists.

    json_test.py UDISK
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

TOOL = sys.argv[1]
STATE = tempfile.mkdtemp()
DEVICE = os.path.join(STATE, "udisk", "virtual-device")
ENV = dict(os.environ, XDG_STATE_HOME=STATE, HOME=STATE, UDISK_SYSFS_ROOT=os.path.join(STATE, "no-sysfs"))
ENV.pop("UDISK_DEVICE", None)
COMMON = ["command", "ok", "code", "error", "device"]
failures = []


def fail(message):
    failures.append(message)
    print("FAIL:", message, file=sys.stderr)


def file(name, content):
    path = os.path.join(STATE, name)
    with open(path, "wb") as f:
        f.write(content)
    return path


def run(args):
    done = subprocess.run([TOOL, "--json", *args], env=ENV, stdin=subprocess.DEVNULL, capture_output=True)
    return done.returncode, done.stdout.decode(errors="replace"), done.stderr.decode(errors="replace")


def check_document(args, path, status, out, err, device):
    """The one document of a run that exited with `status`."""
    try:
        document = json.loads(out, object_pairs_hook=lambda pairs: pairs)
    except ValueError as e:
        fail(f"{' '.join(args)}: standard output is not one JSON document ({e}): {out!r} (stderr {err!r})")
        return None
    keys = [key for key, _ in document]
    fields = dict(document)
    if keys[:len(COMMON)] != COMMON:
        fail(f"{' '.join(args)}: keys {keys} do not begin with {COMMON}")
    if fields.get("command") != path:
        fail(f"{' '.join(args)}: command {fields.get('command')!r}, not {path!r}")
    if fields.get("ok") is not (status == 0) or fields.get("code") != status:
        fail(f"{' '.join(args)}: ok {fields.get('ok')!r} and code {fields.get('code')!r} for exit status {status}")
    if (fields.get("error") is None) != (status == 0) or not isinstance(fields.get("error"), (str, type(None))):
        fail(f"{' '.join(args)}: error {fields.get('error')!r} for exit status {status}")
    if fields.get("device") != device:
        fail(f"{' '.join(args)}: device {fields.get('device')!r}, not {device!r}")
    return fields


def help_commands(prefix=()):
    """The command paths `udisk [PREFIX] --help` lists, down to the leaves."""
    text = subprocess.run([TOOL, *prefix, "--help"], env=ENV, capture_output=True, text=True).stdout
    names, listing = [], False
    for line in text.splitlines():
        if re.match(r"^\w+:$", line):
            listing = line == "Subcommands:"
            continue
        if line and not line.startswith(" "):
            listing = False
        entry = re.match(r"^  (\S+)", line)
        if listing and entry:
            names.append(entry.group(1))
    paths = []
    for name in names:
        nested = help_commands((*prefix, name))
        paths.extend(nested if nested else [" ".join((*prefix, name))])
    return paths


def set_state(section, key, value):
    path = os.path.join(DEVICE, "device.json")
    with open(path) as f:
        state = json.load(f)
    state.setdefault(section, {})[key] = value
    with open(path, "w") as f:
        json.dump(state, f)


def main():
    default = "virtual:" + DEVICE
    search = os.pathsep.join([os.environ.get("PATH", ""), "/usr/sbin", "/sbin"])
    formats = all(shutil.which(tool, path=search) for tool in ("mkfs.fat", "mkfs.ntfs"))
    os.makedirs(ENV["UDISK_SYSFS_ROOT"])
    subprocess.run([TOOL, "info"], env=ENV, capture_output=True)
    with open(os.path.join(DEVICE, "device.json")) as f:
        state = json.load(f)
    state["settings"].update(pauseScale=0, fsync=False)
    with open(os.path.join(DEVICE, "device.json"), "w") as f:
        json.dump(state, f)

    user = file("user.pw", b"user1234\n")
    config = file("config.pw", b"config12\n")
    hide_rw = file("hide-rw.pw", b"hiderw12\n")
    data = file("data.bin", b"hidden data\n" * 100)
    small = file("small.bin", b"abc")
    big = file("big.bin", b"x" * 133)
    image = file("image.iso", bytes(8192))
    os.mkdir(os.path.join(STATE, "dir"))

    # path | bad arguments | good arguments (in the order they run on one device)
    table = [
        ("info", ["info", "extra"], ["info"]),
        ("list", ["list", "extra"], ["list"]),
        ("completion", ["completion", "tcsh"], ["completion", "bash"]),
        ("partitions", ["partitions", "x"], ["partitions"]),
        ("readonly", ["readonly", "maybe"], ["readonly", "off"]),
        ("provision", ["provision", "--pid", "0", "--vid", "1", "--sn", "A"],
         ["--yes", "provision", "--vendor", "Vendor", "--product", "Product"]),
        ("reset", ["reset", "power"], ["--yes", "reset", "chip"]),
        ("login", ["login", "--password-file", os.path.join(STATE, "dir")], ["login", "--password-file", user]),
        ("logout", ["logout", "x"], ["logout"]),
        ("passwd", ["passwd", "--password-file", os.path.join(STATE, "missing")],
         ["passwd", "--password-file", user, "--new-password-file", user]),
        ("role login", ["role", "login", "nobody", "--password-file", hide_rw],
         ["role", "login", "hide-rw", "--password-file", hide_rw]),
        ("role change", ["role", "change", "config", "--password-file", os.path.join(STATE, "dir")],
         ["role", "change", "config", "--password-file", config, "--new-password-file", config]),
        ("hidden write", ["hidden", "write", "0", os.path.join(STATE, "missing")], ["hidden", "write", "0", data]),
        ("hidden read", ["hidden", "read", "0", "--count", "0", os.path.join(STATE, "out")],
         ["hidden", "read", "0", "--count", "16", os.path.join(STATE, "out")]),
        ("hidden size", ["hidden", "size", "x"], ["hidden", "size"]),
        ("hidden split", ["hidden", "split", "twelve"], ["--yes", "hidden", "split", "16384"]),
        ("update", ["update", "middle"], ["update", "begin"]),
        ("hidden close", ["hidden", "close", "x"], ["hidden", "close", "rw"]),
        ("counter", ["counter", "get", "add", "6"], ["counter", "get", "add", "0"]),
        ("config finish", ["config", "finish", "x"], ["--yes", "config", "finish"]),
        ("init", ["init", "x"], ["--yes", "init"]),
        ("random", ["random", "0"], ["random", "16"]),
        ("key generate", ["key", "generate", "moon"], ["--yes", "key", "generate", "device"]),
        ("device decrypt", ["device", "decrypt", big], ["device", "decrypt", small]),
        # The library's verdicts ("SM2_verify Success!") reach standard error under --verbose only.
        ("device sign", ["device", "sign", "--id", "A" * 33], ["--verbose", "device", "sign", "--id", "ALICE"]),
        ("device encrypt", ["device", "encrypt", "129"], ["--yes", "device", "encrypt", "16", "--new-host-key"]),
        ("host sign", ["host", "sign", "--host-key", os.path.join(STATE, "missing.pem")],
         ["--yes", "-v", "host", "sign", "--new-host-key"]),
        ("iso write", ["iso", "write", os.path.join(STATE, "missing.iso")], ["iso", "write", image]),
        # The volume flows format with mkfs.fat and mkfs.ntfs: without them only the refusal runs.
        ("volume create-encrypted", ["volume", "create-encrypted", "--fs", "fat", "--label", "TWELVE CHARS"],
         ["--yes", "volume", "create-encrypted", "--fs", "fat32", "--label", "DATA"] if formats else None),
        ("volume format", ["volume", "format", "--fs", "fat", "--label", "TWELVE CHARS"],
         ["--yes", "volume", "format", "--fs", "fat", "--label", "PLAIN"] if formats else None),
        ("volume recover", ["volume", "recover", default, "extra"], ["volume", "recover"]),
    ]
    for path, bad, good in table:
        status, out, err = run(bad)
        if status == 0:
            fail(f"{' '.join(bad)} succeeded: {out!r}")
        check_document(bad, path, status, out, err, default)
        if good is None:
            continue
        if path == "volume format":
            set_state("partition", "flags", 0)  # an ordinary volume needs a device without special partitions
        status, out, err = run(good)
        if status != 0:
            fail(f"{' '.join(good)} exited {status}: {out!r} {err!r}")
        check_document(good, path, status, out, err, default)
        if path in ("device sign", "host sign") and "library: " not in err:
            fail(f"{path}: the library's line is not on standard error: {err!r}")

    listed = set(help_commands())
    missing = listed - {path for path, _, _ in table}
    if missing or len(listed) < 20:
        fail(f"commands without a row: {sorted(missing)} (of {len(listed)} listed)")

    # Usage errors before a command, an old name, a device that is not there.
    other = "virtual:" + os.path.join(STATE, "not-there")
    for args, path, status, device in [
        (["parttions"], None, 2, default),
        ([], None, 2, default),
        (["hidden"], "hidden", 2, default),
        (["hidden-size"], "hidden size", 0, default),
        (["--device", other, "info"], "info", 2, other),
    ]:
        got, out, err = run(args)
        if got != status:
            fail(f"{' '.join(args)} exited {got}, not {status}: {out!r} {err!r}")
        fields = check_document(args, path, got, out, err, device)
        if args == ["parttions"] and fields and fields["error"] != "unknown command 'parttions'; did you mean 'partitions'?":
            fail(f"parttions: {fields['error']!r}")

    shutil.rmtree(STATE, ignore_errors=True)
    if failures:
        print(f"{len(failures)} check(s) failed", file=sys.stderr)
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
