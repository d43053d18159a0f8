# SPDX-License-Identifier: Apache-2.0
"""The device object and the functions that need no device handle."""

from __future__ import annotations

import ctypes
import enum
import logging
import operator
import os
import threading
import warnings
from contextlib import contextmanager
from ctypes import c_char, c_ubyte, c_uint, c_uint64, c_ushort
from types import ModuleType, TracebackType
from typing import Any, Callable, Iterator, List, NamedTuple, Optional, Sequence, Tuple, Type, Union

from . import _native
from .errors import (
    E_ANSWER,
    E_ARGUMENT,
    E_HANDLE,
    E_REFUSED,
    E_TRANSFER,
    DeviceClosed,
    DeviceRefused,
    InvalidArgument,
    LockedOut,
    OpenFailed,
    RescanRefused,
    RescanWarning,
    WrongPassword,
    error_for,
)

Secret = Union[bytes, bytearray, memoryview, str]
"""A password: bytes as given, or text, sent as its UTF-8 bytes."""

PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

Progress = Callable[[int, int], Optional[bool]]
"""Progress of an image write: called with (bytes written, total bytes) after
every 64 KiB chunk. Return False to stop the write; None or True goes on."""

TraceReceiver = Union[Callable[[str], Any], logging.Logger, ModuleType, None]

_U32_MAX = 0xFFFFFFFF
_MAX_PASSWORD = 255  # the library counts only the low 8 bits of a length


class Role(str, enum.Enum):
    """The password kinds of the device."""

    USER = "user"
    HIDE_R = "hide-r"  # opens the hidden area read-only
    HIDE_RW = "hide-rw"  # opens the hidden area read-write
    ADMIN = "admin"
    CONFIG = "config"


class FileSystem(enum.IntEnum):
    """File systems of the volume flows."""

    FAT = 0  # FAT12 or FAT16
    FAT32 = 1
    NTFS = 2


class StopRequest(enum.IntEnum):
    """Requests of stop_volume_flow."""

    OFF = 0  # opt out, and forget a request
    ARM = 1  # opt in before the flow; an earlier request is forgotten
    NOW = 2  # the running (or next) flow stops between its steps; armed only


class PartitionFlags(enum.IntFlag):
    """The device's partition flags."""

    NONE = 0
    ENCRYPTED = 1
    CDROM = 2
    SPECIAL_2 = 4
    SPECIAL_3 = 8


class UsbIdentity(NamedTuple):
    vid: int
    pid: int
    serial: str


class Strings(NamedTuple):
    vendor: str
    product: str


# Present and change exports of each role.
_ROLE_EXPORTS = {
    Role.USER: ("cmdLogin", "cmdChangePasswd"),
    Role.HIDE_R: ("cmdHideRPassword", "cmdChangeHideRPassword"),
    Role.HIDE_RW: ("cmdHideRWPassword", "cmdChangeHideRWPassword"),
    Role.ADMIN: ("cmdAdministratorPassword", "cmdChangeAdministratorPassword"),
    Role.CONFIG: ("cmdVerifyConfiguratorPassword", "cmdChangeConfiguratorPassword"),
}
_CLOSE_EXPORTS = {Role.HIDE_R: "cmdCloseHideR", Role.HIDE_RW: "cmdCloseHideRW"}

# cmdSetVendorProductdescriptor converts through a buffer of the process, and
# cmdPCSignUsbVerify's verdict is read back by a second call: each takes turns.
_descriptor_lock = threading.Lock()
_host_sign_lock = threading.Lock()


# ---- Library-wide functions ----


def load_library(path: Optional[PathLike] = None) -> str:
    """Loads the library (from `path`, else UDISKAPI_LIBRARY, else the system's
    search) unless it is loaded already, and returns its version."""
    return _native.load(os.fsdecode(path) if path is not None else None).version


def library_version() -> str:
    """The loaded library's version, "MAJOR.MINOR.PATCH" (UdiskVersion)."""
    return _native.load().version


def result_text(code: int) -> str:
    """The meaning of a result code in English words (UdiskResultText)."""
    return _native.load().result_text(_int32(code, "code", "UdiskResultText"))


def set_trace(receiver: TraceReceiver, *, level: int = logging.DEBUG) -> Optional[Callable[[str], Any]]:
    """Sends the library's trace lines (without their line ending) to
    `receiver`: a callable taking one str, the `logging` module (the logger
    "udiskapi"), a Logger, or None to drop them. Logged lines have `level`.
    Returns the previous receiver. The receiver runs on the thread of the
    call that traced, before that call returns; it must not call the
    library, and what it raises is logged, never passed into the library."""
    handler: Optional[Callable[[str], Any]]
    if receiver is None:
        handler = None
    elif receiver is logging:
        handler = _LogReceiver(logging.getLogger("udiskapi"), level)
    elif isinstance(receiver, logging.Logger):
        handler = _LogReceiver(receiver, level)
    elif callable(receiver):
        handler = receiver
    else:
        raise TypeError("set_trace takes a callable, the logging module, a Logger or None")
    _native.load()
    return _native.set_receiver(handler)


class _LogReceiver:
    def __init__(self, logger: logging.Logger, level: int) -> None:
        self.logger = logger
        self.level = level

    def __call__(self, line: str) -> None:
        self.logger.log(self.level, "%s", line)

    def __repr__(self) -> str:
        return f"<trace to logger {self.logger.name!r}>"


def open(path: PathLike) -> "Device":  # noqa: A001 - the binding's entry point, as io.open
    """Opens a device: "virtual:<directory>", a SCSI generic or block node
    on Linux ("/dev/sg2"), a volume on Windows ("\\\\.\\E:")."""
    return Device(path)


def import_host_key(der: Union[bytes, bytearray, memoryview]) -> None:
    """Loads a host SM2 key pair (PKCS#8 DER) as the process's host key
    (UdiskImportHostKey). The device must hold the same pair."""
    data = _data(der, "der", "UdiskImportHostKey")
    buf = _native.buffer(data)
    try:
        _check("UdiskImportHostKey", *_native.load().call("UdiskImportHostKey", buf, len(data)))
    finally:
        _native.wipe(buf)


def export_host_key() -> bytes:
    """The process's host SM2 key pair as PKCS#8 DER (UdiskExportHostKey);
    NoHostKey when there is none. The bytes hold the private key."""
    library = _native.load()
    for _ in range(3):  # another thread may replace the key between the two calls
        length, lines = library.call("UdiskExportHostKey", None, 0)
        _check("UdiskExportHostKey", length, lines)
        buf = (c_ubyte * length)()
        try:
            result, lines = library.call("UdiskExportHostKey", buf, length)
            if result == E_ARGUMENT:
                continue
            _check("UdiskExportHostKey", result, lines)
            return bytes(buf[:result])
        finally:
            _native.wipe(buf)
    raise InvalidArgument("UdiskExportHostKey", E_ARGUMENT, library.result_text(E_ARGUMENT), (),
                          "the host key kept changing size while it was read")


def last_device_verdict() -> Optional[bytes]:
    """The device's 4-byte verdict as the last host_sign of this process read
    it (UdiskLastDeviceVerdict), or None when that call read none."""
    verdict = (c_ubyte * 4)()
    result, lines = _native.load().call("UdiskLastDeviceVerdict", verdict)
    if result == E_REFUSED:
        return None
    _check("UdiskLastDeviceVerdict", result, lines)
    return bytes(verdict)


def set_console_receiver(receiver: Optional[_native.ConsoleHandler]) -> Optional[_native.ConsoleHandler]:
    """Keeps the library off the process's console (UdiskSetConsoleReceiver):
    what it would print ("SM2_verify Success!", the volume flows' progress
    lines), its wait for a key and its re-read of an identity go to
    `receiver` instead, called as receiver(event, export, text) with event
    "out", "err", "pause" or "read" and the export that is running. For
    "read" it returns the identity (a str), or None for none; its other
    results are not used. None gives the console back. Returns the previous
    receiver. The receiver runs on the thread of the call, one call at a
    time for the process; it must not call the library, and what it raises
    is logged, never passed into the library."""
    if receiver is not None and not callable(receiver):
        raise TypeError("set_console_receiver takes a callable or None")
    return _native.set_console(receiver)


def stop_volume_flow(request: Union[StopRequest, int]) -> None:
    """Stops a volume flow between its steps (UdiskStopVolumeFlow): arm with
    StopRequest.ARM before create_encrypted_partition or
    format_ordinary_partition, then StopRequest.NOW makes the flow stop at
    its next step and raise Cancelled, with the partition table put back;
    StopRequest.OFF opts out. A flow holds its thread inside the library,
    where Python's signal handlers do not run: ask from another thread (a
    watchdog, a GUI's), which the library lets run meanwhile."""
    function = "UdiskStopVolumeFlow"
    value = operator.index(request)
    if value not in tuple(StopRequest):
        raise _invalid(function, "the request is StopRequest.OFF, ARM or NOW")
    _check(function, *_native.load().call(function, value))


def create_encrypted_partition(path: PathLike, file_system: Union[FileSystem, str, int], label: str) -> None:
    """Erases the volume behind `path` and lays out and formats the encrypted
    partition (cmdCreateEncryptedPartition). No other call may use that
    device meanwhile. Progress lines go to standard output (or the console
    receiver), each phase to the trace ("volume: ..."). Cancelled when an armed
    stop (stop_volume_flow) ended it: the partition table is as it was."""
    function = "cmdCreateEncryptedPartition"
    fs = _file_system(file_system, function)
    encoded = _path(path, function)
    name = _narrow(label, "label", function)
    _check(function, *_native.load().call(function, encoded, fs, name))


def format_ordinary_partition(drive: str, file_system: Union[FileSystem, str, int], label: str) -> None:
    """Erases, lays out and formats the ordinary volume of drive letter
    `drive` (cmdFormatOrdinaryPartition). On Linux the letter X stands for
    the device path in the environment variable UDISK_DRIVE_X."""
    function = "cmdFormatOrdinaryPartition"
    if not (isinstance(drive, str) and len(drive.rstrip(":")) == 1 and drive[0].isascii() and drive[0].isalpha()):
        raise _invalid(function, "the drive is one letter, A to Z")
    fs = _file_system(file_system, function)
    name = _narrow(label, "label", function)
    _check(function, *_native.load().call(function, ord(drive[0]), fs, name))


# ---- The device ----


class Device:
    """An opened device. Use it as a context manager, or call close().

    Calls on one device take turns (a lock per device); a callback of a call
    (the progress of an image write) must not use its device. Different
    devices may be used from different threads at once."""

    def __init__(self, path: PathLike) -> None:
        library = _native.load()
        self.path = os.fsdecode(path) if not isinstance(path, str) else path
        encoded = _path(path, "OpenDevice")
        self._library = library
        self._mutex = threading.Lock()
        self._owner: Optional[int] = None
        handle, lines = library.call("OpenDevice", encoded)
        if handle == _INVALID_HANDLE:
            record = library.last_call("OpenDevice", E_HANDLE)
            errno, reason = (record["system_error"], record["system_text"]) if record else library.system_error()
            detail = f"cannot open {self.path}"
            if lines:
                detail += ": " + "; ".join(lines)
            elif reason:
                detail += f": {reason}"
            if record and record["hint"]:
                detail += f" ({record['hint']})"
            self._handle: Optional[int] = None
            error = OpenFailed("OpenDevice", E_HANDLE, library.result_text(E_HANDLE), lines, detail,
                               errno=errno, reason=reason)
            error.call_info = record
            raise error
        self._handle = handle

    # -- life cycle --

    def __enter__(self) -> "Device":
        return self

    def __exit__(
        self, kind: Optional[Type[BaseException]], value: Optional[BaseException], tb: Optional[TracebackType]
    ) -> None:
        self.close()

    def __del__(self) -> None:
        if getattr(self, "_handle", None) is not None:
            try:
                self.close()
            except Exception:  # noqa: BLE001 - nothing to tell at collection
                pass

    def __repr__(self) -> str:
        return f"<udiskapi.Device {self.path!r}{' closed' if self.closed else ''}>"

    @property
    def closed(self) -> bool:
        return self._handle is None

    def close(self) -> None:
        """Closes the device (CloseDevice); closing a closed device does nothing."""
        self._not_inside_a_call()
        with self._mutex:
            handle, self._handle = self._handle, None
            if handle is None:
                return
            _check("CloseDevice", *self._library.call("CloseDevice", handle))

    def _not_inside_a_call(self) -> None:
        """Refuses a call from a callback of a call on this device, which
        would wait for itself."""
        if _native.in_receiver():
            raise RuntimeError("the trace receiver must not call the library")
        if self._owner == threading.get_ident():
            raise RuntimeError(f"a call on {self.path} is running in this thread: calls on one device must not overlap")

    @contextmanager
    def _using(self, function: str) -> Iterator[int]:
        self._not_inside_a_call()
        with self._mutex:
            if self._handle is None:
                raise DeviceClosed(function, E_HANDLE, self._library.result_text(E_HANDLE), (), f"{self.path} is closed")
            self._owner = threading.get_ident()
            try:
                yield self._handle
            finally:
                self._owner = None

    def _call(self, function: str, *arguments: Any) -> Tuple[int, List[str]]:
        with self._using(function) as handle:
            return self._library.call(function, handle, *arguments)

    def _run(self, function: str, *arguments: Any) -> int:
        return _check(function, *self._call(function, *arguments))

    def _get(self, function: str, kind: Any, *arguments: Any) -> int:
        value = kind()
        self._run(function, *arguments, ctypes.byref(value))
        return int(value.value)

    def _read(self, function: str, size: int) -> bytes:
        buf = (c_ubyte * size)()
        self._run(function, buf)
        return bytes(buf)

    # -- identity --

    def total_sectors(self) -> int:
        """The capacity in 512-byte sectors (UdiskGetTotalSectorCount64)."""
        return self._get("UdiskGetTotalSectorCount64", c_uint64)

    def lun_index(self) -> int:
        """The logical unit that carries the encrypted partition (cmdGetLunIdx)."""
        return self._run("cmdGetLunIdx")

    def chip_id(self) -> bytes:
        """The 8-byte chip id (cmdGetChipid)."""
        return self._read("cmdGetChipid", 8)

    def firmware_version(self) -> bytes:
        """The 8 bytes of the firmware version, as the device sends them
        (cmdGetFirmwareVersion; ASCII on the virtual device)."""
        return self._read("cmdGetFirmwareVersion", 8)

    def usb_identity(self) -> UsbIdentity:
        """USB vendor id, product id and serial number (cmdGetDevVidPidSn)."""
        vid, pid, serial = c_ushort(), c_ushort(), (c_ubyte * 9)()
        self._run("cmdGetDevVidPidSn", ctypes.byref(vid), ctypes.byref(pid), serial)
        return UsbIdentity(vid.value, pid.value, bytes(serial).split(b"\0", 1)[0].decode("ascii", "replace"))

    def strings(self) -> Strings:
        """The vendor and product strings (cmdGetDevVenderProduct)."""
        vendor, product = (c_char * 16)(), (c_char * 16)()
        self._run("cmdGetDevVenderProduct", vendor, product)
        codec = "oem" if _native.WINDOWS else "utf-8"
        return Strings(vendor.value.decode(codec, "replace"), product.value.decode(codec, "replace"))

    def is_maker_device(self) -> bool:
        """Whether the device's tag is the maker's (cmdIsQueltDev)."""
        result, lines = self._call("cmdIsQueltDev")
        if result == E_ANSWER:
            return False
        _check("cmdIsQueltDev", result, lines)
        return True

    # -- provisioning and resets --

    def set_usb_identity(self, vid: int, pid: int, serial: str) -> None:
        """Writes the USB identity: ids 1 to 65535, a serial number of up to 9
        ASCII characters (cmdSetPidVidSnVersionVendorProductdescriptor)."""
        function = "cmdSetPidVidSnVersionVendorProductdescriptor"
        vid = _uint(vid, "vid", function, 1, 0xFFFF)
        pid = _uint(pid, "pid", function, 1, 0xFFFF)
        try:
            sn = serial.encode("ascii")
        except (AttributeError, UnicodeEncodeError):
            raise _invalid(function, "the serial number is ASCII text") from None
        if b"\0" in sn:
            raise _invalid(function, "the serial number holds a NUL character")
        self._run(function, pid, vid, sn)

    def set_strings(self, vendor: str, product: str) -> None:
        """Writes the vendor and product strings, up to 15 bytes each
        (cmdSetVendorProductdescriptor)."""
        function = "cmdSetVendorProductdescriptor"
        v, p = _narrow(vendor, "vendor", function), _narrow(product, "product", function)
        with _descriptor_lock:
            self._run(function, v, p)

    def usb_reset(self) -> None:
        """Resets the USB interface; the device ends its login and hidden openings (cmdUSBReset)."""
        self._run("cmdUSBReset")

    def chip_reset(self) -> None:
        """Resets the controller (cmdChipReset)."""
        self._run("cmdChipReset")

    # -- partitions --

    def partition_table(self) -> List[bytes]:
        """The partition table's entries, 2 bytes each (cmdGetPartTbl)."""
        table, count = (c_ubyte * 16)(), c_ubyte()
        self._run("cmdGetPartTbl", table, ctypes.byref(count))
        raw = bytes(table)
        return [raw[2 * i : 2 * i + 2] for i in range(min(count.value, 8))]

    def set_partition_table(self, entries: Sequence[Union[bytes, bytearray]]) -> None:
        """Replaces the first 1 to 8 entries and the entry count (cmdSetPartTbl)."""
        function = "cmdSetPartTbl"
        items = list(entries)
        if not 1 <= len(items) <= 8:
            raise _invalid(function, "the table has 1 to 8 entries")
        if any(not isinstance(e, (bytes, bytearray)) or len(e) != 2 for e in items):
            raise _invalid(function, "each entry is 2 bytes")
        self._run(function, _native.buffer(b"".join(items)), len(items))

    def partition_flags(self) -> PartitionFlags:
        """The partition flags (cmdPartInfo)."""
        return PartitionFlags(self._get("cmdPartInfo", c_ubyte))

    def set_partition_info(self, a: int, b: int) -> None:
        """Gives the device two bytes of partition information (cmdSetPartInfo)."""
        function = "cmdSetPartInfo"
        self._run(function, _uint(a, "a", function, 0, 0xFF), _uint(b, "b", function, 0, 0xFF))

    def set_temporary_read_only(self, on: bool) -> None:
        """Temporary read-only mode on or off (cmdUpdataTempReadOnly)."""
        self._run("cmdUpdataTempReadOnly", 1 if on else 0)

    def hidden_size(self) -> int:
        """The hidden partition's size in KiB (cmdGetHidePartSize)."""
        return self._get("cmdGetHidePartSize", c_uint)

    def hidden_storage_size(self) -> int:
        """The whole hidden storage in KiB (cmdHiddenPartMaxLBA)."""
        return self._get("cmdHiddenPartMaxLBA", c_uint)

    def limited_hidden_size(self) -> int:
        """The limited hidden partition's size in KiB (cmdGetLimitedHidePartSize)."""
        return self._get("cmdGetLimitedHidePartSize", c_uint)

    def split_hidden(self, point: int) -> None:
        """Makes the hidden partition `point` KiB large; the limited one takes
        the rest; no data moves (cmdHidePartitionPoints)."""
        function = "cmdHidePartitionPoints"
        self._run(function, _uint(point, "point", function))

    # -- CD-ROM images --

    def write_iso(self, path: PathLike, progress: Optional[Progress] = None) -> None:
        """Writes an image file (under 4 GiB) into the CD-ROM partition
        (UdiskWriteISO). `progress(written, total)` is called after every
        chunk; returning False stops the write (Cancelled), and what it
        raises stops the write and is raised again. Ctrl-C stops the write
        after the chunk in flight (KeyboardInterrupt). A write that ends part
        way leaves the area partly written."""
        self._write_image("UdiskWriteISO", path, progress)

    def write_restore_iso(self, path: PathLike, progress: Optional[Progress] = None) -> None:
        """The same into the restore image area (UdiskWriteRestoreISO)."""
        self._write_image("UdiskWriteRestoreISO", path, progress)

    def _write_image(self, function: str, path: PathLike, progress: Optional[Progress]) -> None:
        encoded = _path(path, function)
        raised: List[BaseException] = []
        if progress is not None and not callable(progress):
            raise TypeError("progress is a callable taking (written, total)")

        # Called also without `progress`, so that Ctrl-C stops the write after
        # the chunk in flight.
        def on_chunk(context: Optional[int], written: int, total: int) -> int:
            if _native.interrupt_requested():
                return 0
            if progress is None:
                return 1
            try:
                go = progress(written, total)
            except BaseException as exc:  # noqa: BLE001 - raised again once the call returns
                raised.append(exc)
                return 0
            return 0 if (go is not None and not go) or _native.interrupt_requested() else 1

        callback = _native.ImageProgress(on_chunk)
        result, lines = self._call(function, encoded, callback, None)
        if raised:
            raise raised[0]
        _check(function, result, lines)

    # -- passwords and configuration --

    def login(self, password: Secret) -> None:
        """Presents the user password; the encrypted partition appears (cmdLogin)."""
        self.present_password(Role.USER, password)

    def logout(self) -> None:
        """Ends the login (cmdLogout)."""
        result, lines = self._call("cmdLogout")
        reason = _rescan_refusal(result, lines, "cmdLogout")
        if reason is not None:
            warnings.warn(RescanWarning(f"cmdLogout: the system did not rescan the disk: {reason}"), stacklevel=2)
            return
        _check("cmdLogout", result, lines)

    def present_password(self, role: Union[Role, str], password: Secret) -> None:
        """Presents the password of `role`: Role.USER logs in, HIDE_R and
        HIDE_RW open the hidden area, ADMIN and CONFIG guard the
        configuration. WrongPassword (with attempts_left) or LockedOut when
        the device does not accept it."""
        function = _ROLE_EXPORTS[_role(role)][0]
        secret = _secret(password, "password", function)
        try:
            result, lines = self._call(function, secret, len(secret))
        finally:
            _native.wipe(secret)
        reason = _rescan_refusal(result, lines, function) if function == "cmdLogin" else None
        if reason is not None:
            raise RescanRefused(function, result, self._library.result_text(result), lines,
                                f"the device accepted the password, but the system refused to rescan the disk "
                                f"({reason}): the encrypted partition may not appear until the device is "
                                "plugged in again, or the rescan is made as root",
                                system_error=reason)
        _check_password(function, result, lines)

    def change_password(self, old: Secret, new: Secret, role: Union[Role, str] = Role.USER) -> None:
        """Changes the password of `role` (the user's by default)."""
        function = _ROLE_EXPORTS[_role(role)][1]
        old_secret = _secret(old, "old password", function)
        try:
            new_secret = _secret(new, "new password", function)
            try:
                result, lines = self._call(function, old_secret, len(old_secret), new_secret, len(new_secret))
            finally:
                _native.wipe(new_secret)
        finally:
            _native.wipe(old_secret)
        _check_password(function, result, lines)

    def close_hidden(self, role: Union[Role, str]) -> None:
        """Closes the read-only (Role.HIDE_R) or read-write (Role.HIDE_RW)
        opening of the hidden area (cmdCloseHideR, cmdCloseHideRW)."""
        kind = _role(role)
        if kind not in _CLOSE_EXPORTS:
            raise _invalid("cmdCloseHideR", "only the hidden area's openings (hide-r, hide-rw) close")
        self._run(_CLOSE_EXPORTS[kind])

    def finish_configuration(self) -> None:
        """Tells the device that its configuration is finished (cmdConfigOver)."""
        self._run("cmdConfigOver")

    def start_sm1_update(self) -> None:
        """Starts the device's SM1 update (cmdUpdateSM1)."""
        self._run("cmdUpdateSM1")

    def init_disk(self) -> None:
        """Initialises the disk (cmdInitUDisk); DeviceRefused when the device
        does not report it initialised."""
        result, lines = self._call("cmdInitUDisk")
        message = "the device did not report the disk initialised" if result == E_ANSWER else None
        _check("cmdInitUDisk", result, lines, message)

    # -- hidden storage --

    def read_hidden(self, address: int, length: int) -> bytes:
        """`length` bytes of the hidden partition from 1 KiB block `address`
        (cmdHiddenPartRd); needs the hidden area opened."""
        return self._hidden_read("cmdHiddenPartRd", address, length)

    def write_hidden(self, address: int, data: Union[bytes, bytearray, memoryview]) -> None:
        """Writes `data` (whole 512-byte sectors) at 1 KiB block `address` of
        the hidden partition (cmdHiddenPartWr); needs Role.HIDE_RW."""
        self._hidden_write("cmdHiddenPartWr", address, data)

    def read_hidden_spare(self, address: int, length: int) -> bytes:
        """The spare records of the hidden partition from `address`: 16 bytes
        per 512-byte sector (cmdHiddenPartRd_OOB)."""
        return self._hidden_read("cmdHiddenPartRd_OOB", address, length)

    def read_limited_hidden(self, address: int, length: int) -> bytes:
        """The same as read_hidden for the limited hidden partition (cmdLimitedHiddenPartRead)."""
        return self._hidden_read("cmdLimitedHiddenPartRead", address, length)

    def write_limited_hidden(self, address: int, data: Union[bytes, bytearray, memoryview]) -> None:
        """The same as write_hidden for the limited hidden partition (cmdLimitedHiddenPartWr)."""
        self._hidden_write("cmdLimitedHiddenPartWr", address, data)

    def _hidden_read(self, function: str, address: int, length: int) -> bytes:
        address = _uint(address, "address", function)
        length = _uint(length, "length", function, 1)
        buf = (c_ubyte * length)()
        self._run(function, address, buf, length)
        return bytes(buf)

    def _hidden_write(self, function: str, address: int, data: Union[bytes, bytearray, memoryview]) -> None:
        address = _uint(address, "address", function)
        payload = _data(data, "data", function)
        if len(payload) > _U32_MAX:
            raise _invalid(function, "at most 4 GiB less one byte at once")
        self._run(function, address, _native.buffer(payload), len(payload))

    def begin_update(self) -> None:
        """Marks the beginning of an update of the hidden data (cmdBeginUpdateData)."""
        self._run("cmdBeginUpdateData")

    def end_update(self) -> None:
        """Marks its end (cmdEndUpdateData)."""
        self._run("cmdEndUpdateData")

    # -- counters, slots 0 to 5 --

    def add_counter(self, slot: int) -> int:
        """The add counter of `slot` (cmdGetDataAdd)."""
        return self._counter("cmdGetDataAdd", slot)

    def cut_counter(self, slot: int) -> int:
        """The cut counter of `slot` (cmdGetDataCut)."""
        return self._counter("cmdGetDataCut", slot)

    def step_add_counter(self, slot: int) -> int:
        """Adds one to the add counter and returns the new value (cmdSetDataAdd)."""
        return self._counter("cmdSetDataAdd", slot)

    def step_cut_counter(self, slot: int) -> int:
        """Takes one from the cut counter and returns the new value (cmdSetDataCut)."""
        return self._counter("cmdSetDataCut", slot)

    def set_add_counter(self, slot: int, value: int) -> None:
        """Sets the add counter's value (cmdSetInitialAdd)."""
        self._set_counter("cmdSetInitialAdd", slot, value)

    def set_cut_counter(self, slot: int, value: int) -> None:
        """Sets the cut counter's value (cmdSetInitialCut)."""
        self._set_counter("cmdSetInitialCut", slot, value)

    def _counter(self, function: str, slot: int) -> int:
        return self._get(function, c_uint, _uint(slot, "slot", function))

    def _set_counter(self, function: str, slot: int, value: int) -> None:
        self._run(function, _uint(slot, "slot", function), _uint(value, "value", function))

    # -- SM2 channel --

    def random(self, length: int) -> bytes:
        """`length` (1 to 512) random bytes of the device (cmdGetRandom)."""
        function = "cmdGetRandom"
        length = _uint(length, "length", function, 1, 512)
        buf = (c_ubyte * length)()
        self._run(function, buf, length)
        return bytes(buf)

    def generate_device_key(self) -> None:
        """The device makes a new key pair of its own (cmdFirmwareToGenerateKeyPair)."""
        self._run("cmdFirmwareToGenerateKeyPair")

    def generate_host_key(self) -> None:
        """Makes a new host key pair, keeps it as the process's host key and
        writes it to the device (cmdSendGenerateECKey)."""
        self._run("cmdSendGenerateECKey")

    def send_encrypted(self, data: Union[bytes, bytearray, memoryview]) -> None:
        """Encrypts 1 to 132 bytes under the device's public key and sends
        them; the device decrypts them (cmdSendBuf)."""
        function = "cmdSendBuf"
        payload = _data(data, "data", function)
        if not 1 <= len(payload) <= 132:
            raise _invalid(function, "1 to 132 bytes")
        buf = _native.buffer(payload)
        try:
            self._run(function, buf, len(payload))
        finally:
            _native.wipe(buf)

    def device_sign(self, identity: str) -> None:
        """The device signs `identity` (1 to 32 characters) and a fresh
        challenge; the host verifies the signature with the device's public
        key (cmdUsbSignPcVerify). Sm2Failed when it does not verify."""
        function = "cmdUsbSignPcVerify"
        encoded = _narrow(identity, "identity", function)
        if not 1 <= len(encoded) <= 32:
            # A longer one would make the library ask for another on standard input.
            raise _invalid(function, "the identity has 1 to 32 characters")
        self._run(function, encoded)

    def host_sign(self) -> Optional[bytes]:
        """The host signs the device's identity and message with the host
        key; the device checks the signature (cmdPCSignUsbVerify). Returns
        the device's 4-byte verdict as it sent it (the virtual device: 1,
        least significant byte first), None when the verdict could not be
        read (the host's own check passed). DeviceRefused when the verdict
        is 0: the device did not accept the signature."""
        function = "cmdPCSignUsbVerify"
        with _host_sign_lock:  # the verdict is the process's last one
            result, lines = self._call(function)
            _check(function, result, lines)
            verdict = last_device_verdict() if result == 0 else None
        if verdict is not None and not any(verdict):
            raise DeviceRefused(function, E_ANSWER, self._library.result_text(E_ANSWER), lines,
                                f"the device did not accept the host's signature (verdict {verdict.hex()}); "
                                "does it hold this host key pair?")
        return verdict

    def device_encrypt(self, length: int) -> bytes:
        """The device encrypts `length` (1 to 128) bytes of its data under the
        host public key it holds; the host decrypts them (cmdUsbEncPcDec)."""
        function = "cmdUsbEncPcDec"
        length = _uint(length, "length", function, 1, 128)
        buf = (c_ubyte * (length + 1))()
        try:
            self._run(function, buf, length)
            return bytes(buf[:length])
        finally:
            _native.wipe(buf)


_INVALID_HANDLE = (1 << (8 * ctypes.sizeof(ctypes.c_void_p))) - 1


# ---- Results and arguments ----


def _check(function: str, result: int, lines: Sequence[str], message: Optional[str] = None) -> int:
    if result < 0:
        library = _native.load()
        # Read at once: no other call of this thread came between.
        call_info = library.last_call(function, result)
        raise error_for(function, result, library.result_text(result), lines, message, call_info)
    return result


def _check_password(function: str, result: int, lines: Sequence[str]) -> None:
    if result > 0:
        raise WrongPassword(function, result, _native.load().result_text(result), lines)
    if result == E_REFUSED:
        raise LockedOut(function, result, _native.load().result_text(result), lines,
                        "locked out: the device takes no more attempts of this password")
    _check(function, result, lines)


def _rescan_refusal(result: int, lines: Sequence[str], function: str) -> Optional[str]:
    """The system's reason when the only failure of a login or logout was its
    closing request to rescan the disk, else None."""
    prefix = f"{function} disk update-properties failed"
    if result != E_TRANSFER or len(lines) != 1 or not lines[0].startswith(prefix):
        return None
    return lines[0].split(": ", 1)[1] if ": " in lines[0] else ""


def _invalid(function: str, message: str) -> InvalidArgument:
    return InvalidArgument(function, E_ARGUMENT, _native.load().result_text(E_ARGUMENT), (), message)


def _uint(value: int, what: str, function: str, low: int = 0, high: int = _U32_MAX) -> int:
    number = operator.index(value)
    if not low <= number <= high:
        raise _invalid(function, f"{what} {number} is outside {low} to {high}")
    return number


def _int32(value: int, what: str, function: str) -> int:
    number = operator.index(value)
    if not -(2**31) <= number < 2**31:
        raise _invalid(function, f"{what} {number} is not a 32-bit number")
    return number


def _data(value: Union[bytes, bytearray, memoryview], what: str, function: str) -> bytes:
    if isinstance(value, str) or not isinstance(value, (bytes, bytearray, memoryview)):
        raise TypeError(f"{function}: {what} is bytes, bytearray or memoryview")
    data = bytes(value)
    if not data:
        raise _invalid(function, f"{what} is empty")
    return data


def _secret(value: Secret, what: str, function: str) -> "ctypes.Array[c_ubyte]":
    """A C buffer holding the password; the caller wipes it after the call.
    Its bytes never appear in a message."""
    if isinstance(value, str):
        raw: Union[bytes, bytearray, memoryview] = value.encode("utf-8")
    elif isinstance(value, (bytes, bytearray, memoryview)):
        raw = value
    else:
        raise TypeError(f"{function}: the {what} is bytes or str")
    length = len(memoryview(raw).cast("B"))
    if not 1 <= length <= _MAX_PASSWORD:
        raise _invalid(function, f"the {what} has {length} bytes; a password has 1 to {_MAX_PASSWORD}")
    return (c_ubyte * length).from_buffer_copy(raw)


def _narrow(value: str, what: str, function: str) -> bytes:
    """Text for the library: the ANSI code page on Windows, UTF-8 elsewhere."""
    if not isinstance(value, str):
        raise TypeError(f"{function}: {what} is str")
    try:
        data = value.encode("mbcs" if _native.WINDOWS else "utf-8", "strict")
    except UnicodeEncodeError:
        raise _invalid(function, f"{what} cannot be written in the system's code page") from None
    if b"\0" in data:
        raise _invalid(function, f"{what} holds a NUL character")
    return data


def _path(value: PathLike, function: str) -> bytes:
    raw = os.fspath(value)
    if isinstance(raw, bytes):
        data = raw
    elif _native.WINDOWS:
        data = _narrow(raw, "the path", function)
    else:
        data = os.fsencode(raw)
    if b"\0" in data:
        raise _invalid(function, "the path holds a NUL character")
    return data


def _role(role: Union[Role, str]) -> Role:
    try:
        return Role(role)
    except ValueError:
        raise ValueError(f"unknown role {role!r}: one of {', '.join(r.value for r in Role)}") from None


def _file_system(value: Union[FileSystem, str, int], function: str) -> int:
    if isinstance(value, str):
        try:
            return int(FileSystem[value.upper()])
        except KeyError:
            raise _invalid(function, f"unknown file system {value!r}: fat, fat32 or ntfs") from None
    try:
        return int(FileSystem(value))
    except ValueError:
        raise _invalid(function, f"unknown file system {value!r}: fat, fat32 or ntfs") from None
