# SPDX-License-Identifier: Apache-2.0
"""The console receiver: the library's console lines, pauses and re-reads."""

import logging

import pytest

import udiskapi
from udiskapi import _native


@pytest.fixture
def events():
    """A receiver that keeps every event; the console is given back after the test."""
    kept = []

    def receiver(event, export, text):
        kept.append((event, export, text))
        return None

    udiskapi.set_console_receiver(receiver)
    yield kept
    udiskapi.set_console_receiver(None)


def test_the_library_s_lines_reach_the_receiver_and_not_the_console(dev, events, capfd):
    dev.generate_device_key()
    dev.device_sign("ALICE")
    assert ("out", "cmdUsbSignPcVerify", "SM2_verify Success!\n") in events
    assert capfd.readouterr().out == ""
    # Given back, the console has them again.
    udiskapi.set_console_receiver(None)
    dev.device_sign("ALICE")
    assert "SM2_verify Success!" in capfd.readouterr().out


def test_a_failed_verification_s_lines_and_pause(make_device, events, capfd):
    directory = make_device(sm2={"badSignature": True})
    with udiskapi.open(f"virtual:{directory}") as dev:
        dev.generate_device_key()
        with pytest.raises(udiskapi.Sm2Failed):
            dev.device_sign("ALICE")
    kinds = [(event, text) for event, export, text in events if export == "cmdUsbSignPcVerify"]
    assert ("out", "SM2_verify Failed!\n") in kinds
    assert ("pause", "") in kinds
    assert any(event == "err" for event, _ in kinds)
    assert capfd.readouterr() == ("", "")


@pytest.mark.parametrize("answer, result", [("GIVEN-AGAIN", 0), (None, -3)])
def test_the_identity_re_read_asks_the_receiver(dev, answer, result):
    # The binding's device_sign refuses such an identity itself; another user
    # of the library in the same process may still call the export with one.
    dev.generate_device_key()
    asked = []

    def receiver(event, export, text):
        if event == "read":
            asked.append(text)
            return answer
        return None

    udiskapi.set_console_receiver(receiver)
    try:
        code, _ = _native.load().call("cmdUsbSignPcVerify", dev._handle, b"x" * 40)
    finally:
        udiskapi.set_console_receiver(None)
    assert asked == ["Please input the ID data again : \n"]
    assert code == result


def test_a_failing_receiver_changes_no_result(dev, caplog, capfd):
    def receiver(event, export, text):
        raise ValueError("receiver broke")

    udiskapi.set_console_receiver(receiver)
    try:
        dev.generate_device_key()
        with caplog.at_level(logging.ERROR, logger="udiskapi"):
            dev.device_sign("ALICE")
    finally:
        udiskapi.set_console_receiver(None)
    assert "receiver broke" in caplog.text
    assert capfd.readouterr().out == ""


def test_the_previous_receiver_is_returned():
    def first(event, export, text):
        return None

    assert udiskapi.set_console_receiver(first) is None
    assert udiskapi.set_console_receiver(None) is first
    with pytest.raises(TypeError):
        udiskapi.set_console_receiver(42)
