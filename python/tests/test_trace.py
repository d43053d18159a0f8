# SPDX-License-Identifier: Apache-2.0
"""The trace receiver: a callable or the logging module."""

import gc
import logging

import pytest

import udiskapi


def refused_read(dev):
    with pytest.raises(udiskapi.DeviceRefused) as caught:
        dev.read_hidden(0, 512)
    return caught.value


def test_trace_to_logging(dev, caplog):
    udiskapi.set_trace(logging)
    with caplog.at_level(logging.DEBUG, logger="udiskapi"):
        refused_read(dev)
    lines = [r.getMessage() for r in caplog.records if r.name == "udiskapi"]
    assert lines[-1] == "cmdHiddenPartRd IO_in_d failed"
    assert "IO_in_d ScsiStatus 2" in lines
    assert all(r.levelno == logging.DEBUG for r in caplog.records)


def test_trace_to_a_logger_at_a_level(dev, caplog):
    logger = logging.getLogger("app.device")
    udiskapi.set_trace(logger, level=logging.WARNING)
    with caplog.at_level(logging.WARNING, logger="app.device"):
        refused_read(dev)
    assert [r.levelno for r in caplog.records if r.name == "app.device"][-1] == logging.WARNING


def test_a_callable_receiver_is_kept_alive(dev):
    lines = []
    udiskapi.set_trace(lambda line: lines.append(line))  # no other reference to the lambda
    gc.collect()
    error = refused_read(dev)
    assert lines[-1] == "cmdHiddenPartRd IO_in_d failed"
    assert list(error.trace) == lines


def test_set_trace_returns_the_previous_receiver():
    first = print
    assert udiskapi.set_trace(first) is None
    assert udiskapi.set_trace(None) is first
    with pytest.raises(TypeError):
        udiskapi.set_trace(42)


def test_a_failing_receiver_neither_crashes_nor_changes_the_result(dev, caplog):
    def receiver(line):
        raise ValueError("receiver broke")

    udiskapi.set_trace(receiver)
    with caplog.at_level(logging.ERROR, logger="udiskapi"):
        error = refused_read(dev)
    assert error.trace[-1] == "cmdHiddenPartRd IO_in_d failed"
    assert "receiver broke" in caplog.text
    assert dev.chip_id()


def test_a_receiver_that_calls_the_library_is_refused(dev, caplog):
    def receiver(line):
        dev.chip_id()

    udiskapi.set_trace(receiver)
    with caplog.at_level(logging.ERROR, logger="udiskapi"):
        refused_read(dev)
    assert "must not call the library" in caplog.text


def test_errors_carry_the_trace_without_a_receiver(dev):
    error = refused_read(dev)
    assert error.trace[-1] == "cmdHiddenPartRd IO_in_d failed"
    assert "(cmdHiddenPartRd IO_in_d failed)" in str(error)
