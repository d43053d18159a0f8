#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The example programs of examples/, run as an integrator runs them, each
against fresh virtual devices (their pauses scaled to nothing): what they
print, their exit status, and what they left on the device.

    examples_test.py EXAMPLE_DIR UDISK
"""
import base64
import fcntl
import json
import os
import signal
import subprocess
import sys
import tempfile
import unittest

EXAMPLES = sys.argv.pop(1)
UDISK = sys.argv.pop(1)
F_SETPIPE_SZ = 1031  # fcntl.F_SETPIPE_SZ from Python 3.10 on


class Example(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.TemporaryDirectory()
        self.dir = self.work.name
        self.env = dict(os.environ, XDG_STATE_HOME=self.dir, HOME=self.dir)
        self.env.pop("UDISK_DEVICE", None)

    def tearDown(self):
        self.work.cleanup()

    def device(self, name="device", **sections):
        """A new virtual device for tests, with `sections` merged into its state."""
        path = os.path.join(self.dir, name)
        os.mkdir(path, 0o700)
        state = {"settings": {"pauseScale": 0, "fsync": False}, **sections}
        self.write(os.path.join(name, "device.json"), json.dumps(state).encode())
        return path

    def state(self, path):
        with open(os.path.join(path, "device.json")) as f:
            return json.load(f)

    def hidden_access(self, path):
        """The device's opening of the hidden area (a device never saved has none)."""
        return self.state(path).get("session", {}).get("hiddenAccess", "closed")

    def write(self, name, content):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(content)
        os.chmod(path, 0o600)
        return path

    def run_example(self, name, *args):
        done = subprocess.run([os.path.join(EXAMPLES, name), *args], env=self.env, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=120)
        return done.returncode, (done.stdout + done.stderr).decode()

    def expect(self, status, name, *args, contains=()):
        code, out = self.run_example(name, *args)
        self.assertEqual(code, status, f"{name} {' '.join(args)} printed:\n{out}")
        for text in contains:
            self.assertIn(text, out)
        return out

    def udisk(self, device, *args):
        done = subprocess.run([UDISK, "--device", "virtual:" + device, "--yes", *args], env=self.env,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, f"udisk {' '.join(args)}: {done.stdout}{done.stderr}")


class ListDevices(Example):
    def test_identity_of_each_device_read_from_it(self):
        first = self.device("first")
        second = self.device("second")
        self.udisk(second, "provision", "--pid", "0x5678", "--vid", "0x1234", "--sn", "SECOND042")
        out = self.expect(0, "list_devices", "virtual:" + first, "virtual:" + second,
                          contains=["2 of the maker's devices found", "UDiskApi 1."])
        first_part, second_part = out.split(f"virtual:{second}: the maker's device")
        self.assertIn(f"virtual:{first}: the maker's device", first_part)
        self.assertIn("serial number:    VUD000001", first_part)
        self.assertIn("serial number:    SECOND042", second_part)
        for text in ["vendor:           UDiskApi", "product:          Virtual UDisk",
                     "USB vid / pid:    0x1234 / 0x5678", "firmware version: V1.0.0.1", "chip id:          UDSKV001",
                     "capacity:         7864320 sectors of 512 bytes (3.75 GiB)"]:
            self.assertIn(text, second_part)

    def test_devices_that_are_not_the_makers_or_do_not_open(self):
        other = self.device("other", identity={"tag": "OTHER"})
        out = self.expect(1, "list_devices", "virtual:" + other, os.path.join(self.dir, "missing"),
                          contains=[f"virtual:{other}: not one of the maker's devices",
                                    "missing: cannot open it", "0 of the maker's devices found"])
        self.assertNotIn("serial number", out)

    def test_usage(self):
        self.expect(2, "list_devices", contains=["usage:"])


class HiddenArea(Example):
    # The default device: a hidden partition of 49152 sectors, the example's
    # block the last 4 KiB of it.
    LAST_BLOCK = (49152 - 8) * 512

    def test_writes_the_block_and_closes_the_area(self):
        device = self.device()
        for content in (b"hiderw12\nsecond line\n", b"hiderw12\r\n", b"hiderw12"):
            with self.subTest(content=content):
                password = self.write("password", content)
                self.expect(0, "hidden_area", "virtual:" + device, password,
                            contains=["hidden partition: 24576 KiB; writing 4096 bytes at 24572 KiB",
                                      "read back: Written by the UDiskApi example at"])
                with open(os.path.join(device, "hidden.img"), "rb") as image:
                    image.seek(self.LAST_BLOCK)
                    block = image.read(4096)
                self.assertTrue(block.startswith(b"Written by the UDiskApi example at "), block[:64])
                self.assertEqual(block[block.index(b"\n") + 1:], bytes(4096 - block.index(b"\n") - 1))
                self.assertEqual(self.hidden_access(device), "closed")

    def test_refused_passwords(self):
        cases = [  # (state of the hidden area's store, exit status, message)
            ({}, 3, "wrong password: 4 attempts left"),
            ({"locked": True}, 4, "the device takes no more password attempts"),
        ]
        for store, status, message in cases:
            with self.subTest(message=message):
                device = self.device("device-%d" % status, access={"passwords": {"hideRW": store}})
                password = self.write("wrong", b"not-the-password\n")
                self.expect(status, "hidden_area", "virtual:" + device, password, contains=[message])
                self.assertEqual(self.hidden_access(device), "closed")
                self.assertFalse(os.path.exists(os.path.join(device, "hidden.img")), "the example wrote")

    def test_bad_password_files(self):
        device = self.device()
        with open(os.path.join(device, "device.json"), "rb") as f:
            before = f.read()
        cases = [
            (os.path.join(self.dir, "missing"), "No such file or directory"),
            (self.write("empty", b"\n"), "a password of 1 to 255 bytes"),
            (self.write("long", b"x" * 256 + b"\n"), "a password of 1 to 255 bytes"),
        ]
        for path, message in cases:
            with self.subTest(path=path):
                self.expect(2, "hidden_area", "virtual:" + device, path, contains=[message])
        with open(os.path.join(device, "device.json"), "rb") as f:
            self.assertEqual(f.read(), before, "a refused password file reached the device")


class Sm2Signatures(Example):
    def setUp(self):
        super().setUp()
        self.device_dir = self.device()
        self.udisk(self.device_dir, "key", "generate", "device")
        self.key = os.path.join(self.dir, "host.pem")
        self.udisk(self.device_dir, "key", "generate", "host", "--save", self.key)

    def test_both_signatures_verify_with_pem_and_der_keys(self):
        with open(self.key, "rb") as f:
            body = b"".join(line for line in f.read().splitlines() if not line.startswith(b"-----"))
        der = self.write("host.der", base64.b64decode(body))
        for key, identity in [(self.key, []), (der, ["station 7"])]:
            with self.subTest(key=key):
                shown = identity[0] if identity else "example host"
                self.expect(0, "sm2_signatures", "virtual:" + self.device_dir, key, *identity,
                            contains=["SM2_verify Success!", f"the device's signature of \"{shown}\" is valid",
                                      "the device accepted the host's signature"])

    def test_a_key_pair_the_device_no_longer_holds(self):
        self.udisk(self.device_dir, "key", "generate", "host", "--save", os.path.join(self.dir, "newer.pem"))
        self.expect(1, "sm2_signatures", "virtual:" + self.device_dir, self.key,
                    contains=["the device rejected the host's signature (verdict 00000000)"])

    def test_a_device_without_its_key_pair(self):
        fresh = self.device("fresh")
        self.expect(1, "sm2_signatures", "virtual:" + fresh, self.key,
                    contains=["cmdUsbSignPcVerify failed: -4 (the transfer failed)"])

    def test_files_that_hold_no_usable_key(self):
        der = self.write("short.der", b"\x30\x03\x02\x01\x00")
        cases = [
            (self.write("text.pem", b"just text\n"), "not an SM2 key pair in PKCS#8 form"),
            (der, "UdiskImportHostKey failed: -1"),
            (self.write("sealed.pem", b"-----BEGIN ENCRYPTED PRIVATE KEY-----\nAAAA\n"
                        b"-----END ENCRYPTED PRIVATE KEY-----\n"), "not an unencrypted PKCS#8 PEM key"),
            (self.write("bad.pem", b"-----BEGIN PRIVATE KEY-----\n*not base64*\n-----END PRIVATE KEY-----\n"),
             "damaged PEM block"),
            (self.write("empty.pem", b""), "empty"),
        ]
        for path, message in cases:
            with self.subTest(path=path):
                self.expect(2, "sm2_signatures", "virtual:" + self.device_dir, path, contains=[message])
        self.expect(2, "sm2_signatures", "virtual:" + self.device_dir, self.key, "x" * 33,
                    contains=["1 to 32 characters"])


class WriteImage(Example):
    def image(self, size):
        return self.write("image.iso", os.urandom(size))

    def test_writes_the_image_with_a_progress_bar(self):
        device = self.device()
        size = 17 * 65536 + 1000  # the last chunk filled up with zeros
        image = self.image(size)
        out = self.expect(0, "write_image", "virtual:" + device, image,
                          contains=["] 100%  1.1 of 1.1 MiB", "image.iso written into the CD-ROM partition"])
        self.assertIn("\r[" + "#" * 40 + "] 100%", out)
        with open(image, "rb") as a, open(os.path.join(device, "cdrom.img"), "rb") as b:
            written = b.read()
            self.assertEqual(written[:size], a.read())
            self.assertEqual(written[size:18 * 65536], bytes(18 * 65536 - size))

    def test_failures(self):
        cases = [  # (device state, image, message)
            ({"partition": {"flags": 1}}, "image", "cmdWriteISO failed: -10 (the device lacks the partition"),
            ({}, "missing.iso", "cmdWriteISO failed: -7 (the image file could not be read)"),
        ]
        for number, (state, image, message) in enumerate(cases):
            with self.subTest(message=message):
                device = self.device(f"device-{number}", **state)
                path = self.image(65536) if image == "image" else os.path.join(self.dir, image)
                out = self.expect(1, "write_image", "virtual:" + device, path, contains=[message])
                self.assertNotIn("partly written", out)

    def test_ctrl_c_stops_after_the_chunk_in_flight(self):
        device = self.device()
        size = 256 * 65536
        image = self.write("image.iso", b"\x5a" * size)
        # The bar goes to a pipe of one page that is not read while the
        # signal is sent: the program blocks on it, so the write cannot end
        # before Ctrl-C arrives.
        read_end, write_end = os.pipe()
        fcntl.fcntl(write_end, F_SETPIPE_SZ, 4096)
        child = subprocess.Popen([os.path.join(EXAMPLES, "write_image"), "virtual:" + device, image], env=self.env,
                                 stdin=subprocess.DEVNULL, stdout=write_end, stderr=write_end)
        os.close(write_end)
        with os.fdopen(read_end, "rb") as output:
            first = output.read(1)  # the first bar: the write has begun
            child.send_signal(signal.SIGINT)
            out = (first + output.read()).decode()
        self.assertEqual(child.wait(timeout=120), 1, out)
        self.assertIn("cmdWriteISO failed: -11 (cancelled)", out)
        self.assertIn("the CD-ROM partition may be partly written: write the whole image again", out)
        self.assertLess(os.path.getsize(os.path.join(device, "cdrom.img")), size)


if __name__ == "__main__":
    unittest.main()
