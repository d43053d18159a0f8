# SPDX-License-Identifier: Apache-2.0
"""CD-ROM image writes: progress, cancellation from the callback, failures."""

import os
import signal

import pytest

import udiskapi

CHUNK = 65536


@pytest.fixture
def image(tmp_path):
    path = tmp_path / "image.iso"
    path.write_bytes(os.urandom(3 * CHUNK + 1000))
    return path


def test_the_image_is_written_with_progress(dev, device_dir, image):
    calls = []
    dev.write_iso(image, lambda written, total: calls.append((written, total)))
    size = image.stat().st_size
    assert calls == [(CHUNK, size), (2 * CHUNK, size), (3 * CHUNK, size), (size, size)]
    assert (device_dir / "cdrom.img").read_bytes()[:size] == image.read_bytes()


def test_the_restore_image_and_a_write_without_progress(dev, device_dir, image):
    dev.write_restore_iso(str(image))
    assert (device_dir / "restore.img").read_bytes()[: image.stat().st_size] == image.read_bytes()


def test_returning_false_cancels(dev, device_dir, image):
    calls = []

    def progress(written, total):
        calls.append(written)
        return False

    with pytest.raises(udiskapi.Cancelled) as caught:
        dev.write_iso(image, progress)
    assert caught.value.code == -11
    assert calls == [CHUNK]
    assert (device_dir / "cdrom.img").stat().st_size == CHUNK


class Stop(Exception):
    pass


@pytest.mark.parametrize("raised", [Stop("from the callback"), KeyboardInterrupt()])
def test_what_the_callback_raises_stops_the_write_and_is_raised(dev, device_dir, image, raised):
    calls = []

    def progress(written, total):
        calls.append(written)
        if written >= 2 * CHUNK:
            raise raised

    with pytest.raises(type(raised)):
        dev.write_iso(image, progress)
    assert calls == [CHUNK, 2 * CHUNK]
    assert (device_dir / "cdrom.img").stat().st_size == 2 * CHUNK
    assert dev.chip_id()  # the device is usable afterwards


@pytest.mark.parametrize("with_progress", [True, False])
def test_ctrl_c_stops_the_write_after_the_chunk_in_flight(dev, device_dir, image, monkeypatch, with_progress):
    calls = []

    def progress(written, total):
        calls.append(written)
        if written == CHUNK:
            signal.raise_signal(signal.SIGINT)

    if not with_progress:
        # The binding's own callback is there without the caller's: press
        # Ctrl-C from the first chunk's trip through it.
        real = udiskapi._native.interrupt_requested
        seen = []

        def interrupt_requested():
            if not seen:
                seen.append(1)
                signal.raise_signal(signal.SIGINT)
            return real()

        monkeypatch.setattr(udiskapi._native, "interrupt_requested", interrupt_requested)
    with pytest.raises(KeyboardInterrupt):
        dev.write_iso(image, progress if with_progress else None)
    assert (device_dir / "cdrom.img").stat().st_size == CHUNK
    assert calls == ([CHUNK] if with_progress else [])
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
    assert dev.chip_id()


def test_a_handler_of_the_program_s_own_is_left_in_place(dev, image):
    notes = []

    def handler(signum, frame):
        notes.append(signum)

    previous = signal.signal(signal.SIGINT, handler)
    try:
        dev.write_iso(image, lambda written, total: signal.raise_signal(signal.SIGINT) if written == CHUNK else None)
        assert signal.getsignal(signal.SIGINT) is handler
    finally:
        signal.signal(signal.SIGINT, previous)
    assert notes == [signal.SIGINT]


@pytest.mark.parametrize("use", ["chip_id", "close"])
def test_the_callback_may_not_use_its_device(dev, image, use):
    # Waiting for the device's lock there would wait for itself.
    with pytest.raises(RuntimeError, match="must not overlap"):
        dev.write_iso(image, lambda written, total: getattr(dev, use)())
    assert not dev.closed and dev.chip_id()


def test_image_failures(make_device, tmp_path, image):
    directory = make_device(partition={"flags": 1})
    with udiskapi.open(f"virtual:{directory}") as dev:
        with pytest.raises(udiskapi.NoPartition):
            dev.write_iso(image)
        with pytest.raises(udiskapi.ImageFileError) as caught:
            dev.write_restore_iso(tmp_path / "missing.iso")
        assert caught.value.code == -7
        with pytest.raises(udiskapi.InvalidArgument):
            dev.write_restore_iso("bad\0name")
