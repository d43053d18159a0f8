#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""udisk on a real pseudo-terminal: the questions before destructive
commands, new passwords asked twice, a terminal whose echo is back on
however the tool ends at a password prompt (Ctrl-C, a kill, end of input),
long work interrupted by real signals (Ctrl-C typed, SIGTERM, a closed
terminal, kill -9) without losing the partition table, the volume flow's
progress bar, help wrapped to the terminal's width, and --quiet's silence
there (no progress bar, the questions still asked).

    pty_test.py UDISK

The default virtual device lives in a fresh state directory, made a
throw-away one (its pauses scaled to nothing). Waits for the tool's output
are bounded reads of the terminal, never sleeps; a signal "during a flow"
goes once the device's saved state shows the flow's switched partition
table, polled without pauses.
"""
import fcntl
import json
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import struct
import time

TOOL = sys.argv[1]
STATE = tempfile.mkdtemp()
DEVICE = os.path.join(STATE, "udisk", "virtual-device")
ENV = dict(os.environ, XDG_STATE_HOME=STATE, HOME=STATE, LC_ALL="C")
ENV.pop("UDISK_DEVICE", None)
WAIT = 30  # seconds an answer may take before the test gives up on it
failures = []


def fail(message):
    failures.append(message)
    print("FAIL:", message, file=sys.stderr)


def plain(*args, stdin=subprocess.DEVNULL):
    """The tool without a terminal: (status, stdout, stderr)."""
    done = subprocess.run([TOOL, *args], env=ENV, stdin=stdin, capture_output=True, text=True)
    return done.returncode, done.stdout, done.stderr


def device_state():
    with open(os.path.join(DEVICE, "device.json"), "rb") as f:
        return f.read()


class Terminal:
    """The tool on the slave side of a new pseudo-terminal, its controlling terminal."""

    def __init__(self, *args, columns=0):
        self.master, self.slave = os.openpty()
        if columns:
            fcntl.ioctl(self.slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
        self.output = b""

        def controlling_terminal():
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        self.process = subprocess.Popen([TOOL, *args], env=ENV, stdin=self.slave, stdout=self.slave,
                                        stderr=self.slave, start_new_session=True,
                                        preexec_fn=controlling_terminal)

    def read_until(self, text):
        """Reads the terminal until `text` appeared; False when it did not."""
        want = text.encode()
        while want not in self.output:
            ready, _, _ = select.select([self.master], [], [], WAIT)
            if not ready:
                return False
            try:
                chunk = os.read(self.master, 4096)
            except OSError:
                return False
            if not chunk:
                return False
            self.output += chunk
        return True

    def expect(self, text, what):
        if not self.read_until(text):
            fail(f"{what}: no {text!r} in {self.text()!r}")
            return False
        return True

    def type(self, text):
        os.write(self.master, text.encode())

    def finish(self):
        """The exit status; the rest of the output is read."""
        try:
            status = self.process.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            status = self.process.wait()
            fail(f"the tool did not end: {self.text()!r}")
        while select.select([self.master], [], [], 0)[0]:
            try:
                chunk = os.read(self.master, 4096)
            except OSError:
                break
            if not chunk:
                break
            self.output += chunk
        return status

    def echo_on(self):
        """Whether `stty -a` on the terminal shows echo on, as a shell would find it."""
        settings = subprocess.run(["stty", "-a"], stdin=self.slave, capture_output=True, text=True).stdout
        return " echo " in f" {settings.replace(';', ' ')} ".replace("\n", " ")

    def text(self):
        return self.output.decode(errors="replace")

    def close(self):
        os.close(self.master)
        os.close(self.slave)


def throwaway_device():
    plain("info")
    path = os.path.join(DEVICE, "device.json")
    with open(path) as f:
        state = json.load(f)
    state["settings"].update(pauseScale=0, fsync=False)
    with open(path, "w") as f:
        json.dump(state, f)


def secret_file(name, text):
    path = os.path.join(STATE, name)
    with open(path, "w") as f:
        f.write(text + "\n")
    return path


# Destructive commands: what each loses is said, and only "yes" goes ahead.
DESTRUCTIVE = [
    (["key", "generate", "device"], "the device's SM2 key pair is replaced"),
    (["key", "generate", "host"], "the host key pair the device holds is replaced"),
    (["provision", "--pid", "0x1111", "--vid", "0x2222", "--sn", "NEW000001"], "serial number are overwritten"),
    (["provision", "--vendor", "Other", "--product", "Thing"], "vendor and product strings are overwritten"),
    (["hidden", "split", "16384"], "the hidden partitions are divided anew at 16384 KiB"),
    (["init"], "the disk is initialised"),
    (["config", "finish"], "the device's configuration is marked finished"),
    (["reset", "chip"], "the device's controller is reset"),
    (["volume", "create-encrypted", "--fs", "fat", "--label", "X"], "its companion area are erased"),
    (["volume", "format", "--fs", "fat", "--label", "X"], "is erased (formatted fat)"),
    (["host", "sign", "--new-host-key"], "the host key pair the device holds is replaced"),
    (["device", "encrypt", "16", "--new-host-key"], "the host key pair the device holds is replaced"),
    (["keygen", "device"], "the device's SM2 key pair is replaced"),  # an old name asks too
]


def confirmations():
    for args, loss in DESTRUCTIVE:
        name = " ".join(args)
        for answer in ("no\n", "yess\n", "\x04"):  # a refusal, a near miss, end of input
            before = device_state()
            term = Terminal(*args)
            if term.expect(loss, f"{name}: the loss") and term.expect("Type 'yes' to go ahead: ", f"{name}: prompt"):
                term.type(answer)
            status = term.finish()
            if status != 2:
                fail(f"{name} answered {answer!r} exited {status}: {term.text()!r}")
            if "not confirmed; nothing was changed" not in term.text():
                fail(f"{name} answered {answer!r}: {term.text()!r}")
            if device_state() != before or os.path.exists(os.path.join(DEVICE, "volume.img")):
                fail(f"{name} answered {answer!r} changed the device")
            term.close()
        # Without a terminal and without --yes: refused, nothing changed.
        before = device_state()
        status, out, err = plain(*args)
        if status != 2 or "give --yes" not in err or device_state() != before:
            fail(f"{name} without a terminal: {status} {err!r}")

    # "yes" goes ahead, and so do "y" and "yes" in any case: the split moves.
    for answer, point in (("y\n", 12288), ("YES\n", 8192), (" Yes \n", 12288), ("yes\n", 16384)):
        term = Terminal("hidden", "split", str(point))
        if term.expect("Type 'yes' to go ahead: ", f"hidden split prompt for {answer!r}"):
            term.type(answer)
        status = term.finish()
        if status != 0 or f"hidden partition split moved to {point} KiB" not in term.text():
            fail(f"hidden split confirmed with {answer!r}: {status} {term.text()!r}")
        term.close()
        status, out, _ = plain("--json", "hidden", "size")
        if status != 0 or json.loads(out)["hiddenKiB"] != point:
            fail(f"the split confirmed with {answer!r} did not happen: {out!r}")
    # -f and --force answer as --yes does.
    for flag in ("-f", "--force"):
        status, out, err = plain(flag, "hidden", "split", "16384")
        if status != 0:
            fail(f"{flag}: {status} {err!r}")
    # key generate host without --save: a second question that --yes does not answer.
    before = device_state()
    term = Terminal("--yes", "key", "generate", "host")
    if term.expect("the new private key is thrown away when this command ends", "key generate host: the loss") and \
            term.expect("--discard-private-key answers this for scripts): ", "key generate host: the question"):
        term.type("no\n")
    status = term.finish()
    if status != 2 or device_state() != before:
        fail(f"key generate host --yes, not confirmed: {status} {term.text()!r}")
    term.close()
    term = Terminal("--yes", "key", "generate", "host")
    if term.expect("--discard-private-key answers this for scripts): ", "key generate host: the question"):
        term.type("yes\n")
    status = term.finish()
    if status != 0 or device_state() == before:
        fail(f"key generate host --yes, confirmed: {status} {term.text()!r}")
    term.close()
    # --yes on a terminal asks nothing.
    term = Terminal("--yes", "hidden", "split", "8192")
    status = term.finish()
    if status != 0 or "Type 'yes'" in term.text():
        fail(f"--yes on a terminal: {status} {term.text()!r}")
    term.close()


def login_works(password):
    return plain("login", "--password-file", secret_file("try.pw", password))[0] == 0


def passwords_twice():
    # passwd: the current password, then the new one twice; typed text is not echoed.
    for second, changed in (("other-pw-999\n", False), ("brand-new-pw\n", True)):
        current = "user1234" if not changed else "user1234"
        term = Terminal("passwd")
        ok = term.expect("current user password: ", "passwd current")
        if ok:
            term.type(current + "\n")
            ok = term.expect("new user password: ", "passwd new")
        if ok:
            term.type("brand-new-pw\n")
            ok = term.expect("the same password again: ", "passwd again")
        if ok:
            term.type(second)
        status = term.finish()
        if "brand-new-pw" in term.text() or current in term.text():
            fail(f"a password was echoed: {term.text()!r}")
        if changed:
            if status != 0 or "user password changed" not in term.text():
                fail(f"passwd with matching new passwords: {status} {term.text()!r}")
        elif status != 2 or "the two new passwords differ; nothing was changed" not in term.text():
            fail(f"passwd with differing new passwords: {status} {term.text()!r}")
        if not term.echo_on():
            fail("echo is off after passwd")
        term.close()
        if not changed and not login_works("user1234"):
            fail("a mismatch changed the password")
    if not login_works("brand-new-pw"):
        fail("the new password does not log in")

    # role change: the same, with the role's words.
    term = Terminal("role", "change", "admin")
    ok = term.expect("current administrator password: ", "role change current")
    if ok:
        term.type("admin123\n")
        ok = term.expect("new administrator password: ", "role change new")
    if ok:
        term.type("admin-new-1\n")
        ok = term.expect("the same password again: ", "role change again")
    if ok:
        term.type("admin-new-2\n")
    status = term.finish()
    if status != 2 or "differ; nothing was changed" not in term.text():
        fail(f"role change with differing new passwords: {status} {term.text()!r}")
    term.close()
    if plain("role", "login", "admin", "--password-file", secret_file("admin.pw", "admin123"))[0] != 0:
        fail("a mismatch changed the administrator password")

    # Both from files: no second question, even on a terminal.
    term = Terminal("passwd", "--password-file", secret_file("cur.pw", "brand-new-pw"),
                    "--new-password-file", secret_file("new.pw", "third-pw-123"))
    status = term.finish()
    if status != 0 or "again" in term.text():
        fail(f"passwd from files on a terminal: {status} {term.text()!r}")
    term.close()


def echo_restored():
    # Ctrl-C and a kill at a password prompt end the tool by that signal, echo back on.
    for how, act, signal_number in (("Ctrl-C", lambda t: t.type("\x03"), signal.SIGINT),
                                    ("SIGTERM", lambda t: t.process.send_signal(signal.SIGTERM), signal.SIGTERM),
                                    ("Ctrl-C at the second question",
                                     None, signal.SIGINT)):
        term = Terminal("login") if act else Terminal("passwd")
        if act:
            if term.expect("user password: ", f"{how}: prompt"):
                act(term)
        else:
            ok = term.expect("current user password: ", f"{how}: first prompt")
            if ok:
                term.type("third-pw-123\n")
                ok = term.expect("new user password: ", f"{how}: second prompt")
            if ok:
                term.type("\x03")
        status = term.finish()
        if status != -signal_number:
            fail(f"{how} at a prompt: exit {status}, not by the signal: {term.text()!r}")
        if not term.echo_on():
            fail(f"{how} at a prompt left echo off")
        term.close()

    # End of input at the prompt: exit 2, echo on.
    term = Terminal("login")
    if term.expect("user password: ", "end of input: prompt"):
        term.type("\x04")
    status = term.finish()
    if status != 2 or "no password given (end of input)" not in term.text():
        fail(f"end of input at a prompt: {status} {term.text()!r}")
    if not term.echo_on():
        fail("end of input at a prompt left echo off")
    term.close()

    # An error after the prompt (a password too long): echo on.
    term = Terminal("login")
    if term.expect("user password: ", "too long: prompt"):
        term.type("x" * 300 + "\n")
    status = term.finish()
    if status != 2 or "longer than 255 bytes" not in term.text():
        fail(f"a password too long: {status} {term.text()!r}")
    if not term.echo_on():
        fail("a refused password left echo off")
    term.close()


def set_sm2(key, value):
    path = os.path.join(DEVICE, "device.json")
    with open(path) as f:
        state = json.load(f)
    state["sm2"][key] = value
    with open(path, "w") as f:
        json.dump(state, f)


def no_library_prompts():
    # The library asks the console for a shorter identity, and waits for Enter
    # after a signature that does not verify, when standard input is a
    # terminal: the tool refuses the identity first, and its console receiver
    # keeps the library off the terminal.
    plain("--yes", "key", "generate", "device")
    term = Terminal("device", "sign", "--id", "I" * 33)
    status = term.finish()
    if status != 2 or "--id must have 1 to 32 characters, not 33" not in term.text() or "again" in term.text():
        fail(f"an identity of 33 characters: {status} {term.text()!r}")
    term.close()
    set_sm2("badSignature", True)
    term = Terminal("device", "sign", "--id", "ALICE")
    status = term.finish()
    if status != 1 or "SM2_verify Failed!" in term.text() or "Press Enter" in term.text():
        fail(f"a signature that does not verify, on a terminal: {status} {term.text()!r}")
    term.close()
    set_sm2("badSignature", False)


def partition_table():
    with open(os.path.join(DEVICE, "device.json")) as f:
        return json.load(f)["partition"]["table"]


def journal():
    return os.path.join(DEVICE, "volume-journal.json")


def when_switched(term, what):
    """Polls the device's saved table until the running flow has switched it."""
    original = partition_table()
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline and term.process.poll() is None:
        try:
            if partition_table() != original:
                return True
        except (OSError, ValueError, KeyError):
            pass  # read while the device replaced its state file
    fail(f"{what}: the table was never seen switched: {term.text()!r}")
    return False


def interrupted_flows():
    # A volume large enough that each format takes a moment.
    path = os.path.join(DEVICE, "device.json")
    with open(path) as f:
        state = json.load(f)
    state["volume"]["sectors"] = 8388608  # 4 GiB, sparse
    with open(path, "w") as f:
        json.dump(state, f)
    original = partition_table()
    flow = ("--yes", "volume", "create-encrypted", "--fs", "ntfs", "--label", "STOP")

    # Ctrl-C typed at the terminal, SIGTERM, a hang-up: the step in progress
    # ends, the table is put back, the journal goes, the status tells the signal.
    cases = (("Ctrl-C", lambda t: t.type("\x03"), 130, "an interrupt (Ctrl-C)"),
             ("SIGTERM", lambda t: t.process.send_signal(signal.SIGTERM), 143, "a termination signal"),
             ("SIGHUP", lambda t: t.process.send_signal(signal.SIGHUP), 129, "a hang-up"))
    for how, act, want, words in cases:
        term = Terminal(*flow)
        if when_switched(term, how):
            act(term)
        status = term.finish()
        if status != want:
            fail(f"{how} during the flow: exit {status}, not {want}: {term.text()!r}")
        if partition_table() != original:
            fail(f"{how} during the flow left the table switched: {partition_table()}")
        if os.path.exists(journal()):
            fail(f"{how} during the flow left the journal")
        for said in ("stopping after the step in progress", "stopped on " + words, "the partition table was put back"):
            if said not in term.text():
                fail(f"{how} during the flow: no {said!r} in {term.text()!r}")
        term.close()

    # The terminal closed under the flow: the same, with nobody left to tell.
    term = Terminal(*flow)
    if when_switched(term, "closed terminal"):
        os.close(term.master)
        term.master = os.open("/dev/null", os.O_RDONLY)
    status = term.finish()
    if status != 129 or partition_table() != original or os.path.exists(journal()):
        fail(f"a closed terminal during the flow: exit {status}, table {partition_table()}")
    term.close()

    # kill -9: nothing can run, the journal says what to do.
    term = Terminal(*flow)
    if when_switched(term, "kill -9"):
        term.process.kill()
    term.finish()
    term.close()
    if not os.path.exists(journal()) or partition_table() == original:
        fail("kill -9 during the flow: no journal, or the table was not switched")
    status, out, err = plain("partitions")
    if "interrupted volume create-encrypted" not in err or "udisk volume recover" not in err:
        fail(f"after kill -9 the next command did not say what happened: {err!r}")
    status, out, err = plain(*flow)
    if status != 1 or "udisk volume recover puts it back" not in err:
        fail(f"create-encrypted over a switched table: {status} {err!r}")
    status, out, err = plain("volume", "recover")
    if status != 0 or partition_table() != original or os.path.exists(journal()):
        fail(f"volume recover after kill -9: {status} {out!r} {err!r} {partition_table()}")

    # On a terminal each phase comes with a bar no wider than the terminal.
    term = Terminal(*flow, columns=80)
    status = term.finish()
    text = term.text()
    if status != 0 or "(1 of 7)" not in text or "(7 of 7)" not in text or "%" not in text:
        fail(f"no progress bar on a terminal: {status} {text!r}")
    if any(len(line) > 79 for part in text.split("\r") for line in part.split("\n") if "%" in line):
        fail(f"a bar line wider than the terminal: {text!r}")
    term.close()

    # An image write stopped with Ctrl-C: status 130.
    image = os.path.join(STATE, "long.iso")
    with open(image, "wb") as f:
        f.truncate(1 << 30)
    term = Terminal("iso", "write", image)
    if term.expect("%", "iso write: progress"):
        term.type("\x03")
    status = term.finish()
    if status != 130 or "cancelled after" not in term.text():
        fail(f"iso write stopped with Ctrl-C: {status} {term.text()!r}")
    term.close()
    os.remove(image)


def help_wrapped():
    # At 80 columns no line is wider and no word is broken: the words are
    # those of the help at any width.
    term = Terminal("--help", columns=80)
    term.finish()
    lines = term.text().replace("\r\n", "\n").split("\n")
    term.close()
    status, wide, _ = plain("--help")
    if any(len(line) > 80 for line in lines):
        fail(f"--help at 80 columns has wider lines: {[l for l in lines if len(l) > 80]}")
    if " ".join(lines).split() != wide.split():
        fail("--help at 80 columns has other words than the help itself")


def quiet_on_terminal():
    # --quiet draws no progress bar, even on a terminal, but still asks
    # before a destructive command (the question and what will be lost).
    image = os.path.join(STATE, "quiet.iso")
    with open(image, "wb") as f:
        f.write(bytes(200000))
    term = Terminal("iso", "write", image)
    status = term.finish()
    if status != 0 or "100% [" not in term.text():
        fail(f"iso write on a terminal shows no progress bar: {status} {term.text()!r}")
    term.close()
    term = Terminal("-q", "iso", "write", image)
    status = term.finish()
    if status != 0 or term.text():
        fail(f"iso write -q on a terminal: {status} {term.text()!r}")
    term.close()
    term = Terminal("-q", "hidden", "split", "16384")
    if term.expect("Type 'yes' to go ahead: ", "hidden split -q on a terminal"):
        term.type("no\r")
    status = term.finish()
    if status != 2 or "hidden partition" not in term.text() or "not confirmed" not in term.text():
        fail(f"hidden split -q answered no: {status} {term.text()!r}")
    term.close()


def main():
    try:
        throwaway_device()
        confirmations()
        passwords_twice()
        echo_restored()
        no_library_prompts()
        interrupted_flows()
        help_wrapped()
        quiet_on_terminal()
    finally:
        shutil.rmtree(STATE, ignore_errors=True)
    if failures:
        print(f"{len(failures)} check(s) failed", file=sys.stderr)
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
