# SPDX-License-Identifier: Apache-2.0
"""Identity queries, provisioning and the partition calls, with Python types."""

import pytest

import udiskapi
from udiskapi import PartitionFlags


def test_identity_of_the_default_device(dev):
    assert dev.total_sectors() == 7864320
    assert dev.lun_index() == 1
    assert dev.firmware_version() == b"V1.0.0.1"
    assert dev.usb_identity() == (0x1234, 0x5678, "VUD000001")
    assert dev.strings() == ("UDiskApi", "Virtual UDisk")
    assert dev.is_maker_device() is True


def test_a_sector_count_above_31_bits_is_given_whole(make_device):
    directory = make_device(identity={"sectors": 3_000_000_000})
    with udiskapi.open(f"virtual:{directory}") as dev:
        assert dev.total_sectors() == 3_000_000_000


def test_another_maker_s_tag_is_false_not_an_error(make_device):
    directory = make_device(identity={"tag": "OTHER"})
    with udiskapi.open(f"virtual:{directory}") as dev:
        assert dev.is_maker_device() is False


def test_provisioning_reads_back(dev):
    dev.set_usb_identity(vid=0xABCD, pid=0x0102, serial="SN1234567")
    dev.set_strings("Acme", "Vault ä")
    assert dev.usb_identity() == (0xABCD, 0x0102, "SN1234567")
    assert dev.strings() == ("Acme", "Vault ä")


@pytest.mark.parametrize(
    "vid, pid, serial",
    [
        (0, 1, "A"),
        (65536, 1, "A"),  # would reach the library as 0
        (65537, 1, "A"),  # would reach the library as 1 and be written
        (1, -1, "A"),
        (1, 1, "ÄÖ"),
        (1, 1, "AB\0CD"),  # would be cut at the NUL
        (1, 1, "0123456789"),
    ],
)
def test_bad_usb_identities_change_nothing(dev, vid, pid, serial):
    with pytest.raises(udiskapi.InvalidArgument) as caught:
        dev.set_usb_identity(vid, pid, serial)
    assert caught.value.code == -3
    assert dev.usb_identity() == (0x1234, 0x5678, "VUD000001")


@pytest.mark.parametrize("vendor, product", [("x" * 16, "p"), ("v", "p\0q"), ("v", "ü" * 8)])
def test_bad_strings_change_nothing(dev, vendor, product):
    with pytest.raises(udiskapi.InvalidArgument):
        dev.set_strings(vendor, product)
    assert dev.strings() == ("UDiskApi", "Virtual UDisk")


def test_partition_table_and_flags(dev):
    assert dev.partition_table() == [b"\x00\x00", b"\x01\x02", b"\x02\x03"]
    assert dev.partition_flags() == PartitionFlags.ENCRYPTED | PartitionFlags.CDROM
    dev.set_partition_table([b"\x00\x00", b"\x01\x02"])
    assert dev.partition_table() == [b"\x00\x00", b"\x01\x02"]
    for bad in ([], [b"\x00"] , [b"\x00\x00"] * 9):
        with pytest.raises(udiskapi.InvalidArgument):
            dev.set_partition_table(bad)
    assert dev.partition_table() == [b"\x00\x00", b"\x01\x02"]


def test_hidden_split(dev):
    assert (dev.hidden_storage_size(), dev.hidden_size(), dev.limited_hidden_size()) == (32768, 24576, 8192)
    dev.split_hidden(16384)
    assert (dev.hidden_size(), dev.limited_hidden_size()) == (16384, 16384)
    with pytest.raises(udiskapi.DeviceRefused):
        dev.split_hidden(32769)
    with pytest.raises(udiskapi.InvalidArgument):
        dev.split_hidden(2**32 + 100)  # would reach the library as 100
    assert dev.hidden_size() == 16384


def test_resets_end_the_session(dev, device_dir):
    from conftest import read_state

    dev.login("user1234")
    assert read_state(device_dir)["session"]["loggedIn"] is True
    dev.usb_reset()
    assert read_state(device_dir)["session"]["loggedIn"] is False
    dev.chip_reset()
    dev.set_temporary_read_only(True)
    assert read_state(device_dir)["session"]["tempReadOnly"] is True
    dev.set_partition_info(7, 255)
    assert read_state(device_dir)["partition"]["info"] == [7, 255]
    with pytest.raises(udiskapi.InvalidArgument):
        dev.set_partition_info(256, 0)
