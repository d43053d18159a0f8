# SPDX-License-Identifier: Apache-2.0
"""Hidden storage, its spare records, the update brackets and the counters."""

import os

import pytest

import udiskapi
from udiskapi import Role
from conftest import read_state


def test_hidden_write_and_read(dev, device_dir):
    dev.present_password(Role.HIDE_RW, "hiderw12")
    data = os.urandom(4096)
    dev.write_hidden(3, data)
    assert dev.read_hidden(3, 4096) == data
    # Host block 3 is device sector 6 of the image file.
    assert (device_dir / "hidden.img").read_bytes()[6 * 512 : 6 * 512 + 4096] == data
    records = dev.read_hidden_spare(3, 16 * 8)
    assert records[:8] == (6).to_bytes(4, "little") + (1).to_bytes(4, "little")
    dev.write_limited_hidden(0, data[:1024])
    assert dev.read_limited_hidden(0, 1024) == data[:1024]


def test_hidden_access_follows_the_role(dev):
    with pytest.raises(udiskapi.DeviceRefused):
        dev.read_hidden(0, 512)
    dev.present_password(Role.HIDE_R, "hider123")
    assert dev.read_hidden(0, 512) == bytes(512)
    with pytest.raises(udiskapi.DeviceRefused):
        dev.write_hidden(0, bytes(512))
    dev.present_password(Role.HIDE_RW, "hiderw12")
    dev.close_hidden(Role.HIDE_RW)
    with pytest.raises(udiskapi.DeviceRefused):
        dev.write_hidden(0, bytes(512))


@pytest.mark.parametrize(
    "address, length",
    [
        (2**31, 512),  # refused by the library: doubled it would wrap
        (2**32, 512),  # would reach the library as address 0
        (-1, 512),
        (0, 0),
        (0, 2**32),  # would reach the library as length 0
    ],
)
def test_out_of_range_reads_are_refused(dev, address, length):
    dev.present_password(Role.HIDE_RW, "hiderw12")
    with pytest.raises(udiskapi.InvalidArgument) as caught:
        dev.read_hidden(address, length)
    assert caught.value.code == -3


def test_a_write_at_a_wrapping_address_writes_nothing(dev, device_dir):
    dev.present_password(Role.HIDE_RW, "hiderw12")
    with pytest.raises(udiskapi.InvalidArgument):
        dev.write_hidden(2**32, b"\xff" * 512)
    with pytest.raises(udiskapi.InvalidArgument):
        dev.write_hidden(0, b"")
    with pytest.raises(TypeError):
        dev.write_hidden(0, "text is not data")
    assert dev.read_hidden(0, 512) == bytes(512)


def test_update_brackets(dev, device_dir):
    dev.present_password(Role.HIDE_RW, "hiderw12")
    dev.begin_update()
    dev.end_update()
    assert read_state(device_dir)["hidden"]["updates"] == 1
    with pytest.raises(udiskapi.DeviceRefused):
        dev.end_update()


def test_counters(dev):
    dev.set_add_counter(2, 41)
    assert dev.step_add_counter(2) == 42
    assert dev.add_counter(2) == 42
    dev.set_cut_counter(5, 2**32 - 1)
    assert dev.step_cut_counter(5) == 2**32 - 2
    assert dev.cut_counter(5) == 2**32 - 2
    assert dev.add_counter(0) == 0


@pytest.mark.parametrize("slot", [6, -1, 2**32])  # 2**32 would reach the library as slot 0
def test_counter_slots_outside_0_to_5_are_refused(dev, slot):
    with pytest.raises(udiskapi.InvalidArgument):
        dev.set_add_counter(slot, 7)
    assert dev.add_counter(0) == 0
