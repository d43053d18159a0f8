# SPDX-License-Identifier: Apache-2.0
"""Fixtures: fresh virtual devices whose pauses are scaled to nothing."""

import json
import os
from pathlib import Path
from typing import Any, Callable, Dict, Iterator

import pytest

import udiskapi


def write_state(directory: Path, state: Dict[str, Any]) -> None:
    """Writes a virtual device's state file: what differs from the default device."""
    full = {"settings": {"pauseScale": 0, "fsync": False}}
    for key, value in state.items():
        full[key] = {**full.get(key, {}), **value} if isinstance(value, dict) else value
    path = directory / "device.json"
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        json.dump(full, f)


def read_state(directory: Path) -> Dict[str, Any]:
    return json.loads((directory / "device.json").read_text())


@pytest.fixture
def make_device(tmp_path: Path) -> Iterator[Callable[..., Path]]:
    """A factory of virtual device directories: make_device(name, **state)."""

    def make(name: str = "device", **state: Any) -> Path:
        directory = tmp_path / name
        directory.mkdir(mode=0o700)
        write_state(directory, state)
        return directory

    yield make


@pytest.fixture
def device_dir(make_device: Callable[..., Path]) -> Path:
    return make_device()


@pytest.fixture
def dev(device_dir: Path) -> Iterator[udiskapi.Device]:
    with udiskapi.open(f"virtual:{device_dir}") as device:
        yield device


@pytest.fixture(autouse=True)
def no_trace_receiver() -> Iterator[None]:
    """Each test starts and ends without a trace receiver of its own."""
    udiskapi.set_trace(None)
    yield
    udiskapi.set_trace(None)
