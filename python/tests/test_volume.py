# SPDX-License-Identifier: Apache-2.0
"""The volume flows on the virtual device's volume image."""

import shutil

import pytest

import udiskapi
from udiskapi import FileSystem, StopRequest

HAVE_MKFS = shutil.which("mkfs.fat", path="/usr/sbin:/sbin:/usr/bin:/bin") is not None


@pytest.fixture
def unarmed():
    """The flows' stop is off again after the test, whatever it did."""
    yield
    udiskapi.stop_volume_flow(StopRequest.OFF)


@pytest.mark.skipif(not HAVE_MKFS, reason="mkfs.fat (dosfstools) is not installed")
def test_create_encrypted_partition_formats_the_volume(device_dir):
    udiskapi.create_encrypted_partition(f"virtual:{device_dir}", "fat32", "DATA")
    image = (device_dir / "volume.img").read_bytes()
    assert image[510:512] == b"\x55\xaa"
    assert image[446 + 4] == 0x07  # one partition of type 0x07
    assert int.from_bytes(image[446 + 8 : 446 + 12], "little") == 128
    boot = image[128 * 512 : 129 * 512]
    assert boot[82:90] == b"FAT32   " and boot[71:82] == b"DATA       "


def test_a_device_with_special_partitions_is_not_formatted(device_dir, monkeypatch):
    monkeypatch.setenv("UDISK_DRIVE_Q", f"virtual:{device_dir}")
    with pytest.raises(udiskapi.NoPartition):
        udiskapi.format_ordinary_partition("Q", FileSystem.FAT, "DATA")
    assert not (device_dir / "volume.img").exists()


@pytest.mark.parametrize("drive, fs", [("QQ", "fat"), ("1", "fat"), ("Q", "ext4"), ("Q", 7)])
def test_bad_volume_arguments(drive, fs):
    with pytest.raises(udiskapi.InvalidArgument):
        udiskapi.format_ordinary_partition(drive, fs, "DATA")


def test_an_unopened_drive(monkeypatch):
    monkeypatch.delenv("UDISK_DRIVE_Q", raising=False)
    with pytest.raises(udiskapi.InvalidHandle):
        udiskapi.format_ordinary_partition("Q", "fat", "DATA")


def table(device_dir):
    with udiskapi.open(f"virtual:{device_dir}") as dev:
        return dev.partition_table()


def test_an_armed_stop_ends_the_flow_before_it_changes_anything(device_dir, unarmed):
    before = table(device_dir)
    udiskapi.stop_volume_flow(StopRequest.ARM)
    udiskapi.stop_volume_flow(StopRequest.NOW)  # as a watchdog thread would
    with pytest.raises(udiskapi.Cancelled) as caught:
        udiskapi.create_encrypted_partition(f"virtual:{device_dir}", "fat", "DATA")
    assert caught.value.code == -11
    assert table(device_dir) == before
    assert not (device_dir / "volume.img").exists()


@pytest.mark.skipif(not HAVE_MKFS, reason="mkfs.fat (dosfstools) is not installed")
def test_a_stop_needs_arming_and_arming_forgets_an_earlier_one(device_dir, unarmed):
    udiskapi.stop_volume_flow(StopRequest.NOW)  # not armed: no effect
    udiskapi.create_encrypted_partition(f"virtual:{device_dir}", "fat", "ONE")
    udiskapi.stop_volume_flow(StopRequest.ARM)
    udiskapi.create_encrypted_partition(f"virtual:{device_dir}", "fat", "TWO")


@pytest.mark.parametrize("request_value", [3, -1])
def test_an_unknown_stop_request_is_refused(request_value):
    with pytest.raises(udiskapi.InvalidArgument):
        udiskapi.stop_volume_flow(request_value)
