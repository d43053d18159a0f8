# SPDX-License-Identifier: Apache-2.0
"""The SM2 exchanges and the host key pair."""

import os
import subprocess
import sys

import pytest

import udiskapi

HOST_MESSAGE = b"Encrypted by the virtual device for the host. "


def test_the_device_signs_and_the_host_verifies(dev):
    dev.generate_device_key()
    dev.device_sign("1234567812345678")
    dev.device_sign("x" * 32)


def test_a_bad_device_signature_raises(make_device):
    directory = make_device(sm2={"badSignature": True})
    with udiskapi.open(f"virtual:{directory}") as dev:
        dev.generate_device_key()
        with pytest.raises(udiskapi.Sm2Failed) as caught:
            dev.device_sign("ALICE")
    assert caught.value.code == -1


@pytest.mark.parametrize("identity", ["", "x" * 33, "a\0b"])
def test_identities_outside_1_to_32_characters_are_refused(dev, identity):
    # One longer than 32 would make the library read another from standard input.
    dev.generate_device_key()
    with pytest.raises(udiskapi.InvalidArgument):
        dev.device_sign(identity)


def test_without_a_device_key_the_device_refuses(dev):
    with pytest.raises(udiskapi.DeviceRefused):
        dev.device_sign("ALICE")


def test_host_sign_and_the_device_s_verdict(dev):
    dev.generate_host_key()
    assert dev.host_sign() == b"\x01\x00\x00\x00"
    assert udiskapi.last_device_verdict() == b"\x01\x00\x00\x00"


def test_a_host_key_the_device_does_not_hold_is_rejected(dev):
    dev.generate_host_key()
    first = udiskapi.export_host_key()
    dev.generate_host_key()  # the device now holds the second pair
    udiskapi.import_host_key(first)
    with pytest.raises(udiskapi.DeviceRefused, match="did not accept the host's signature"):
        dev.host_sign()
    assert udiskapi.last_device_verdict() == bytes(4)
    with pytest.raises(udiskapi.DecryptionFailed) as caught:
        dev.device_encrypt(16)
    assert caught.value.code == -6


def test_the_host_key_round_trips_and_bad_bytes_keep_it(dev):
    dev.generate_host_key()
    der = udiskapi.export_host_key()
    assert len(der) == 138
    with pytest.raises(udiskapi.Sm2Failed):
        udiskapi.import_host_key(b"\x30\x03\x02\x01\x00")
    with pytest.raises(udiskapi.InvalidArgument):
        udiskapi.import_host_key(b"")
    assert udiskapi.export_host_key() == der
    udiskapi.import_host_key(bytearray(der))
    assert dev.host_sign() == b"\x01\x00\x00\x00"


def test_the_device_encrypts_and_the_host_decrypts(dev):
    dev.generate_host_key()
    assert dev.device_encrypt(10) == HOST_MESSAGE[:10]
    assert dev.device_encrypt(128) == (HOST_MESSAGE * 3)[:128]
    for length in (0, 129):
        with pytest.raises(udiskapi.InvalidArgument):
            dev.device_encrypt(length)


def test_a_damaged_answer_fails_decryption(make_device):
    directory = make_device(sm2={"badCheckValue": True})
    with udiskapi.open(f"virtual:{directory}") as dev:
        dev.generate_host_key()
        with pytest.raises(udiskapi.DecryptionFailed):
            dev.device_encrypt(16)


def test_send_encrypted(dev):
    dev.generate_device_key()
    dev.send_encrypted(b"\x00" * 132)
    for bad in (b"", b"x" * 133):
        with pytest.raises(udiskapi.InvalidArgument):
            dev.send_encrypted(bad)


def test_random_bytes(dev):
    assert len(dev.random(1)) == 1
    assert dev.random(512) != dev.random(512)
    for length in (0, 513, 65537):  # 65537 would reach the library as 1
        with pytest.raises(udiskapi.InvalidArgument):
            dev.random(length)


def test_without_a_host_key(dev, device_dir):
    # The host key is one for the process: a new process has none, while the
    # device holds one.
    dev.generate_host_key()
    probe = (
        "import udiskapi, sys\n"
        f"dev = udiskapi.open({('virtual:' + str(device_dir))!r})\n"
        "for call in (udiskapi.export_host_key, dev.host_sign, lambda: dev.device_encrypt(8)):\n"
        "    try:\n        call()\n"
        "    except udiskapi.NoHostKey as e:\n        print('no host key', e.code)\n"
        "print(udiskapi.last_device_verdict())\n"
    )
    done = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, stdin=subprocess.DEVNULL,
                          env=os.environ, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split("\n") == ["no host key -5"] * 3 + ["None", ""]
