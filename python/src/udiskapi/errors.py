# SPDX-License-Identifier: Apache-2.0
"""The binding's exceptions, one class per kind of failure.

Every failure of a library call raises a subclass of ``UdiskError`` carrying
the export that failed (``function``), the library's result code (``code``),
the library's text for it (``text``, from UdiskResultText) and the trace lines
the call gave (``trace``). Arguments the binding refuses before calling the
library raise ``InvalidArgument`` with the code the library would have given
(-3).
"""

from __future__ import annotations

from typing import Any, Dict, Iterable, Optional, Sequence, Tuple, Type

# The library's result codes (udiskapi.h).
OK = 0
E_ANSWER = -1
E_HANDLE = -2
E_ARGUMENT = -3
E_TRANSFER = -4
E_REFUSED = -5
E_DECRYPT = -6
E_IMAGE_SIZE = -6
E_IMAGE_FILE = -7
E_LAYOUT = -8
E_FORMAT = -9
E_NO_PARTITION = -10
E_CANCELLED = -11


class LibraryNotFound(OSError):
    """The UDiskApi library could not be loaded, or is not one this binding can use."""


class UdiskError(Exception):
    """A failed library call."""

    def __init__(
        self,
        function: str,
        code: int,
        text: str,
        trace: Iterable[str] = (),
        message: Optional[str] = None,
    ) -> None:
        self.function = function
        self.code = code
        self.text = text
        self.trace: Tuple[str, ...] = tuple(trace)
        self.message = message or text
        # The library's record of the call (UdiskLastCallInfo), where it was read.
        self.call_info: Optional[Dict[str, Any]] = None
        super().__init__(f"{function}: {self.message}")


class DeviceRefused(UdiskError):
    """The device refused the command (it answered with a SCSI status), or
    answered it, but not as required (-1)."""


class TransferFailed(UdiskError):
    """The system could not carry the command to the device (-4).

    ``system_error`` is the system's reason as the library traced it, when
    the system refused the request."""

    def __init__(self, *args, system_error: Optional[str] = None, **kwargs) -> None:  # type: ignore[no-untyped-def]
        self.system_error = system_error
        super().__init__(*args, **kwargs)


class RescanRefused(TransferFailed):
    """A login the device accepted, but the system refused to rescan the disk
    afterwards (on Linux the rescan needs root), so the encrypted partition may
    not be visible yet. A wrong password is still WrongPassword or LockedOut.
    ``system_error`` is the system's reason."""


class RescanWarning(UserWarning):
    """A logout the device made, but the system refused to rescan the disk,
    so the encrypted unit may stay visible until the device is replugged."""


class InvalidHandle(UdiskError):
    """The handle is not open, or a path could not be opened (-2)."""


class DeviceClosed(InvalidHandle):
    """The device object was closed."""


class OpenFailed(UdiskError):
    """OpenDevice could not open the path. ``errno`` and ``reason`` are the
    system's error as OpenDevice left it (0 and "" when it left none)."""

    def __init__(self, *args, errno: int = 0, reason: str = "", **kwargs) -> None:  # type: ignore[no-untyped-def]
        self.errno = errno
        self.reason = reason
        super().__init__(*args, **kwargs)


class InvalidArgument(UdiskError, ValueError):
    """A buffer, length, text or selector is missing or out of range (-3)."""


class WrongPassword(UdiskError):
    """The device did not accept the password. ``attempts_left`` is the count
    the device reported (on the virtual device, the attempts left); ``code``
    is that count too, the library's positive answer."""

    def __init__(self, function: str, attempts_left: int, text: str, trace: Iterable[str] = ()) -> None:
        self.attempts_left = attempts_left
        left = "1 attempt left" if attempts_left == 1 else f"{attempts_left} attempts left"
        super().__init__(function, attempts_left, text, trace, f"wrong password, {left}")


class LockedOut(UdiskError):
    """The device refuses every further attempt of this password (-5)."""


class NoHostKey(UdiskError):
    """No host SM2 key pair exists in this process yet (-5)."""


class Sm2Failed(UdiskError):
    """A host-side SM2 step failed, or a signature did not verify (-1)."""


class DecryptionFailed(UdiskError):
    """The host could not decrypt the device's answer (-6): another key, or a
    damaged answer."""


class ImageTooLarge(UdiskError):
    """The image file is 4 GiB or larger (-6)."""


class ImageFileError(UdiskError):
    """The image file could not be opened, sized or read, or it shrank
    during the write (-7)."""


class LayoutFailed(UdiskError):
    """The boot record and layout could not be written; the partition table
    was restored (-8)."""


class FormatFailed(UdiskError):
    """The format failed; the partition table was restored (-9)."""


class NoPartition(UdiskError):
    """The device lacks the partition the operation needs (-10)."""


class Cancelled(UdiskError):
    """The progress callback asked to stop, or an armed volume flow was stopped (-11)."""


# The exports whose -1, -5 and -6 mean the SM2 family's failures.
SM2_FUNCTIONS = frozenset(
    {
        "cmdGetRandom",
        "cmdFirmwareToGenerateKeyPair",
        "cmdSendGenerateECKey",
        "cmdSendBuf",
        "cmdUsbSignPcVerify",
        "cmdPCSignUsbVerify",
        "cmdUsbEncPcDec",
        "UdiskImportHostKey",
        "UdiskExportHostKey",
        "UdiskLastDeviceVerdict",
    }
)

_BY_CODE = {
    E_ANSWER: DeviceRefused,
    E_HANDLE: InvalidHandle,
    E_ARGUMENT: InvalidArgument,
    E_REFUSED: LockedOut,
    E_DECRYPT: ImageTooLarge,
    E_IMAGE_FILE: ImageFileError,
    E_LAYOUT: LayoutFailed,
    E_FORMAT: FormatFailed,
    E_NO_PARTITION: NoPartition,
    E_CANCELLED: Cancelled,
}

_SM2_BY_CODE = {
    E_ANSWER: Sm2Failed,
    E_REFUSED: NoHostKey,
    E_DECRYPT: DecryptionFailed,
}


def who_refused(trace: Sequence[str]) -> Tuple[str, Optional[str]]:
    """Who refused a failed transfer, from its trace lines: ("device", None)
    when the device answered with a SCSI status, ("system", reason) when the
    system refused it ("... failed with error N: reason"), ("unknown", None)
    when the lines do not tell. The last transfer's line decides."""
    verdict: Tuple[str, Optional[str]] = ("unknown", None)
    for line in trace:
        if "ScsiStatus" in line:
            verdict = ("device", None)
        elif " failed with error " in line:
            colon = line.find(": ", line.find(" failed with error "))
            verdict = ("system", line[colon + 2 :] if colon >= 0 else "")
    return verdict


# Categories of the library's call record (UDISK_WHY_... in udiskapi.h) that
# tell who refused a failed transfer.
WHY_SYSTEM = 3
WHY_DEVICE_STATUS = 4
WHY_BUSY = 13


def error_for(
    function: str,
    code: int,
    text: str,
    trace: Sequence[str] = (),
    message: Optional[str] = None,
    call_info: Optional[Dict[str, Any]] = None,
) -> UdiskError:
    """The exception for a negative result `code` of export `function`. With
    the library's record of the call (``call_info``, from UdiskLastCallInfo),
    who refused a failed transfer comes from its category; the exception
    keeps the record as ``call_info``."""
    error = _error_for(function, code, text, trace, message, call_info)
    error.call_info = call_info
    return error


def _error_for(
    function: str,
    code: int,
    text: str,
    trace: Sequence[str],
    message: Optional[str],
    call_info: Optional[Dict[str, Any]],
) -> UdiskError:
    last = f" ({trace[-1]})" if trace else ""
    if code == E_TRANSFER:
        if call_info is not None:
            category = call_info["category"]
            who = "device" if category == WHY_DEVICE_STATUS else "system" if category in (WHY_SYSTEM, WHY_BUSY) else "unknown"
            reason = call_info["system_text"] or None if who == "system" else None
        else:
            who, reason = who_refused(trace)
        if who == "device":
            return DeviceRefused(function, code, text, trace, message or "the device refused the command" + last)
        detail = message or text + last
        if who == "system":
            detail = "the system could not carry the command to the device" + (f": {reason}" if reason else "")
        return TransferFailed(function, code, text, trace, detail, system_error=reason)
    cls: Type[UdiskError]
    if function in SM2_FUNCTIONS and code in _SM2_BY_CODE:
        cls = _SM2_BY_CODE[code]
    else:
        cls = _BY_CODE.get(code, UdiskError)
    return cls(function, code, text, trace, message or text + last)
