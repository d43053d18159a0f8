# SPDX-License-Identifier: Apache-2.0
"""Opening and closing, and how failures become exceptions."""

import pytest

import udiskapi


def test_the_context_manager_closes_and_a_closed_device_raises(device_dir):
    with udiskapi.open(f"virtual:{device_dir}") as dev:
        assert not dev.closed
        assert dev.chip_id() == bytes.fromhex("5544534B56303031")
    assert dev.closed
    with pytest.raises(udiskapi.DeviceClosed) as caught:
        dev.chip_id()
    assert caught.value.code == -2 and caught.value.function == "cmdGetChipid"
    assert isinstance(caught.value, udiskapi.InvalidHandle)
    dev.close()  # closing again does nothing


def test_the_device_closes_when_the_block_raises(device_dir):
    with pytest.raises(KeyError):
        with udiskapi.open(f"virtual:{device_dir}") as dev:
            raise KeyError("inside")
    assert dev.closed


def test_an_unreadable_state_fails_the_open_with_the_reason(device_dir):
    (device_dir / "device.json").write_text("{not json")
    with pytest.raises(udiskapi.OpenFailed) as caught:
        udiskapi.open(f"virtual:{device_dir}")
    assert "is not valid JSON" in str(caught.value)
    assert caught.value.code == -2


@pytest.mark.parametrize(
    "fault, kind, detail, category",
    [
        ({"sub": 8, "action": "status"}, udiskapi.DeviceRefused, "the device refused the command", 4),
        ({"sub": 8, "action": "system", "error": 5}, udiskapi.TransferFailed, "Input/output error", 3),
        ({"sub": 8, "action": "gone"}, udiskapi.TransferFailed, "No such device", 3),
    ],
)
def test_who_refused_a_transfer_decides_the_exception(make_device, fault, kind, detail, category):
    directory = make_device(faults=[fault])
    with udiskapi.open(f"virtual:{directory}") as dev:
        with pytest.raises(kind) as caught:
            dev.chip_id()
    error = caught.value
    assert error.code == -4 and error.text == udiskapi.result_text(-4)
    assert detail in str(error)
    assert error.trace[-1] == "cmdGetChipid IO_in_d failed"
    if kind is udiskapi.TransferFailed:
        assert error.system_error and detail in error.system_error
    # The library's record of the call decided it, and comes with the error.
    assert error.call_info is not None and error.call_info["category"] == category
    assert error.call_info["cdb"][:2] == b"\xfc\x08"
    assert error.call_info["scsi_status"] == (2 if category == 4 else -1)
