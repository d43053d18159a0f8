# SPDX-License-Identifier: Apache-2.0
"""A program that uses the binding as its users do, checked with mypy --strict
against the installed package: its types come from the wheel (py.typed)."""

import logging
from typing import List, Optional

import udiskapi


def use(path: str) -> Optional[bytes]:
    udiskapi.set_trace(logging)

    def console(event: str, export: str, text: str) -> Optional[str]:
        print(event, export, text)
        return None

    udiskapi.set_console_receiver(console)
    udiskapi.stop_volume_flow(udiskapi.StopRequest.ARM)
    seen: List[int] = []

    def progress(written: int, total: int) -> bool:
        seen.append(written)
        return written < total

    with udiskapi.open(path) as dev:
        try:
            dev.present_password(udiskapi.Role.HIDE_RW, b"hiderw12")
        except udiskapi.WrongPassword as e:
            left: int = e.attempts_left
            print(left)
        data: bytes = dev.read_hidden(0, 512)
        sectors: int = dev.total_sectors()
        vid: int = dev.usb_identity().vid
        dev.write_iso("image.iso", progress)
        print(data, sectors, vid, udiskapi.result_text(-4))
        return dev.host_sign()


def misuse(dev: udiskapi.Device) -> None:
    # Each line is a mistake the types catch: under --strict an ignore that
    # is not needed is an error, so these hold only while the types are real.
    dev.read_hidden("0", 512)  # type: ignore[arg-type]
    dev.write_hidden(0, "text")  # type: ignore[arg-type]
    dev.login(42)  # type: ignore[arg-type]
    name: str = dev.chip_id()  # type: ignore[assignment]
    udiskapi.stop_volume_flow("now")  # type: ignore[arg-type]
    print(name)
