# SPDX-License-Identifier: Apache-2.0
"""Loading the UDiskApi library and calling its exports.

The library is found through, in this order: the path given to
``udiskapi.load_library``, the environment variable ``UDISKAPI_LIBRARY``, and
the system's search for ``libudiskapi.so.1`` (``UDiskApi.dll`` on Windows,
which is a 32-bit DLL and so needs a 32-bit Python).

The binding owns the library's process-wide trace receiver while it is
loaded: every line goes to the current call's record (so that an exception
can tell what went wrong), then to the receiver set with ``set_trace``, then
to the receiver that was installed before the binding's, if any.
"""

from __future__ import annotations

import contextlib
import ctypes
import logging
import os
import signal
import sys
import threading
from ctypes import POINTER, c_char_p, c_int, c_ubyte, c_uint, c_uint64, c_ushort, c_void_p, c_wchar_p
from typing import Any, Callable, Dict, Iterator, List, Optional, Tuple

from .errors import LibraryNotFound

LIBRARY_ENV = "UDISKAPI_LIBRARY"
SUPPORTED_MAJOR = 1
WINDOWS = sys.platform == "win32"

# The callback types use the C calling convention (UDISK_CALL is __cdecl).
TraceSink = ctypes.CFUNCTYPE(None, c_wchar_p)
ProgressCallback = ctypes.CFUNCTYPE(c_int, c_int, c_int, c_int)
# (context, bytes written, total bytes) with 64-bit counts
ImageProgress = ctypes.CFUNCTYPE(c_int, c_void_p, c_uint64, c_uint64)
# (event, export name, text, reply buffer, its capacity)
ConsoleReceiver = ctypes.CFUNCTYPE(c_int, c_int, c_char_p, c_wchar_p, c_void_p, c_int)

_bytes = POINTER(c_ubyte)
_handle = c_void_p


class CallInfo(ctypes.Structure):
    """UdiskCallInfo: why the thread's last call ended as it did."""

    _fields_ = [
        ("size", c_uint),
        ("category", c_int),
        ("result", c_int),
        ("systemError", c_int),
        ("scsiStatus", c_int),
        ("senseKey", c_int),
        ("asc", c_int),
        ("ascq", c_int),
        ("senseLength", c_int),
        ("cdbLength", c_int),
        ("sense", c_ubyte * 32),
        ("cdb", c_ubyte * 16),
        ("exportName", ctypes.c_char * 64),
        ("step", ctypes.c_char * 128),
        ("systemText", ctypes.c_char * 256),
        ("detail", ctypes.c_char * 512),
        ("hint", ctypes.c_char * 256),
    ]


class WireRecord(ctypes.Structure):
    """UdiskWireRecord: one request as the wire receiver sees it."""

    _fields_ = [
        ("size", c_uint),
        ("exportName", c_char_p),
        ("cdb", c_ubyte * 16),
        ("cdbLength", c_int),
        ("direction", c_int),
        ("length", c_uint),
        ("data", _bytes),
        ("dataShown", c_uint),
        ("delivered", c_int),
        ("systemError", c_int),
        ("scsiStatus", c_int),
        ("senseLength", c_int),
        ("sense", c_ubyte * 32),
        ("microseconds", c_uint),
    ]


WireReceiver = ctypes.CFUNCTYPE(None, POINTER(WireRecord))

# Every export of the library with its C prototype: (result type, argument types).
PROTOTYPES: Dict[str, Tuple[Any, Tuple[Any, ...]]] = {
    # Handles, trace, texts, version.
    "OpenDevice": (c_void_p, (c_char_p,)),
    "CloseDevice": (c_int, (_handle,)),
    "SetTraceSink": (TraceSink, (TraceSink,)),
    "UdiskSetConsoleReceiver": (c_void_p, (c_void_p,)),
    "UdiskResultText": (c_char_p, (c_int,)),
    "UdiskVersion": (c_char_p, ()),
    "UdiskResultTextFor": (c_char_p, (c_int, c_char_p)),
    "UdiskResultName": (c_char_p, (c_int, c_char_p)),
    "UdiskLastCallInfo": (c_int, (POINTER(CallInfo),)),
    "UdiskSetWireReceiver": (c_void_p, (c_void_p,)),
    # Identity.
    "cmdGetTotalSectorCnt": (c_int, (_handle,)),
    "UdiskGetTotalSectorCount64": (c_int, (_handle, POINTER(c_uint64))),
    "cmdGetLunIdx": (c_int, (_handle,)),
    "cmdGetChipid": (c_int, (_handle, _bytes)),
    "cmdGetFirmwareVersion": (c_int, (_handle, _bytes)),
    "cmdGetDevVidPidSn": (c_int, (_handle, POINTER(c_ushort), POINTER(c_ushort), _bytes)),
    "cmdGetDevVenderProduct": (c_int, (_handle, c_char_p, c_char_p)),
    "cmdIsQueltDev": (c_int, (_handle,)),
    # Provisioning and resets.
    "cmdSetPidVidSnVersionVendorProductdescriptor": (c_int, (_handle, c_ushort, c_ushort, c_char_p)),
    "cmdSetVendorProductdescriptor": (c_int, (_handle, c_char_p, c_char_p)),
    "cmdUSBReset": (c_int, (_handle,)),
    "cmdChipReset": (c_int, (_handle,)),
    # Partitions.
    "cmdGetPartTbl": (c_int, (_handle, _bytes, _bytes)),
    "cmdSetPartTbl": (c_int, (_handle, _bytes, c_ubyte)),
    "cmdPartInfo": (c_int, (_handle, _bytes)),
    "cmdSetPartInfo": (c_int, (_handle, c_ubyte, c_ubyte)),
    "cmdUpdataTempReadOnly": (c_int, (_handle, c_int)),
    "cmdGetHidePartSize": (c_int, (_handle, POINTER(c_uint))),
    "cmdHiddenPartMaxLBA": (c_int, (_handle, POINTER(c_uint))),
    "cmdGetLimitedHidePartSize": (c_int, (_handle, POINTER(c_uint))),
    "cmdHidePartitionPoints": (c_int, (_handle, c_uint)),
    # Images and volumes.
    "cmdWriteISO": (c_int, (_handle, c_char_p, ProgressCallback, c_int)),
    "cmdWriteRestoreISO": (c_int, (_handle, c_char_p, ProgressCallback, c_int)),
    "UdiskWriteISO": (c_int, (_handle, c_char_p, ImageProgress, c_void_p)),
    "UdiskWriteRestoreISO": (c_int, (_handle, c_char_p, ImageProgress, c_void_p)),
    "cmdCreateEncryptedPartition": (c_int, (c_char_p, c_int, c_char_p)),
    "cmdFormatOrdinaryPartition": (c_int, (c_int, c_int, c_char_p)),
    "UdiskStopVolumeFlow": (c_int, (c_int,)),
    # Passwords and configuration.
    "cmdLogin": (c_int, (_handle, _bytes, c_int)),
    "cmdLogout": (c_int, (_handle,)),
    "cmdChangePasswd": (c_int, (_handle, _bytes, c_int, _bytes, c_int)),
    "cmdHideRWPassword": (c_int, (_handle, _bytes, c_int)),
    "cmdChangeHideRWPassword": (c_int, (_handle, _bytes, c_int, _bytes, c_int)),
    "cmdHideRPassword": (c_int, (_handle, _bytes, c_int)),
    "cmdChangeHideRPassword": (c_int, (_handle, _bytes, c_int, _bytes, c_int)),
    "cmdAdministratorPassword": (c_int, (_handle, _bytes, c_int)),
    "cmdChangeAdministratorPassword": (c_int, (_handle, _bytes, c_int, _bytes, c_int)),
    "cmdVerifyConfiguratorPassword": (c_int, (_handle, _bytes, c_int)),
    "cmdChangeConfiguratorPassword": (c_int, (_handle, _bytes, c_int, _bytes, c_int)),
    "cmdConfigOver": (c_int, (_handle,)),
    "cmdUpdateSM1": (c_int, (_handle,)),
    "cmdCloseHideR": (c_int, (_handle,)),
    "cmdCloseHideRW": (c_int, (_handle,)),
    "cmdInitUDisk": (c_int, (_handle,)),
    # Hidden storage, update brackets, counters.
    "cmdHiddenPartWr": (c_int, (_handle, c_uint, _bytes, c_uint)),
    "cmdHiddenPartRd": (c_int, (_handle, c_uint, _bytes, c_uint)),
    "cmdHiddenPartRd_OOB": (c_int, (_handle, c_uint, _bytes, c_uint)),
    "cmdLimitedHiddenPartWr": (c_int, (_handle, c_uint, _bytes, c_uint)),
    "cmdLimitedHiddenPartRead": (c_int, (_handle, c_uint, _bytes, c_uint)),
    "cmdBeginUpdateData": (c_int, (_handle,)),
    "cmdEndUpdateData": (c_int, (_handle,)),
    "cmdSetDataAdd": (c_int, (_handle, c_uint, POINTER(c_uint))),
    "cmdGetDataAdd": (c_int, (_handle, c_uint, POINTER(c_uint))),
    "cmdSetDataCut": (c_int, (_handle, c_uint, POINTER(c_uint))),
    "cmdGetDataCut": (c_int, (_handle, c_uint, POINTER(c_uint))),
    "cmdSetInitialAdd": (c_int, (_handle, c_uint, c_uint)),
    "cmdSetInitialCut": (c_int, (_handle, c_uint, c_uint)),
    # SM2 channel and the host key.
    "cmdGetRandom": (c_int, (_handle, _bytes, c_uint)),
    "cmdFirmwareToGenerateKeyPair": (c_int, (_handle,)),
    "cmdSendGenerateECKey": (c_int, (_handle,)),
    "cmdSendBuf": (c_int, (_handle, _bytes, c_int)),
    "cmdUsbSignPcVerify": (c_int, (_handle, c_char_p)),
    "cmdPCSignUsbVerify": (c_int, (_handle,)),
    "UdiskLastDeviceVerdict": (c_int, (_bytes,)),
    "cmdUsbEncPcDec": (c_int, (_handle, _bytes, c_int)),
    "UdiskImportHostKey": (c_int, (_bytes, c_int)),
    "UdiskExportHostKey": (c_int, (_bytes, c_int)),
}

Receiver = Callable[[str], Any]
# (event, export name, text) -> the identity asked for by a "read" event, or None
ConsoleHandler = Callable[[str, str, str], Optional[str]]
CONSOLE_EVENTS = {1: "out", 2: "err", 3: "pause", 4: "read"}


class _Trace:
    """The binding's trace sink and where its lines go."""

    def __init__(self) -> None:
        self.receiver: Optional[Receiver] = None
        self.previous: Any = None
        self.local = threading.local()
        self.sink = TraceSink(self._on_line)  # kept here, so it lives as long as the module

    def _on_line(self, raw: Optional[str]) -> None:
        local = self.local
        local.in_receiver = True
        try:
            line = (raw or "").rstrip("\r\n")
            record: Optional[List[str]] = getattr(local, "record", None)
            if record is not None:
                record.append(line)
            receiver = self.receiver
            if receiver is not None:
                try:
                    receiver(line)
                except BaseException as exc:  # noqa: BLE001 - nothing may cross back into the library
                    if isinstance(exc, (KeyboardInterrupt, SystemExit)):
                        local.pending = exc
                    else:
                        logging.getLogger("udiskapi").error("the trace receiver %r failed", receiver, exc_info=True)
            if self.previous:
                self.previous(raw)
        except BaseException as exc:  # noqa: BLE001
            if isinstance(exc, (KeyboardInterrupt, SystemExit)):
                local.pending = exc
        finally:
            local.in_receiver = False


class _Console:
    """The binding's console receiver: installed in the library while a
    handler is set, so that the library prints nothing, runs no "pause" and
    reads no standard input; the receiver the library had before comes back
    when the handler is removed."""

    def __init__(self) -> None:
        self.handler: Optional[ConsoleHandler] = None
        self.previous: Optional[int] = None
        self.installed = False
        self.callback = ConsoleReceiver(self._on_event)  # kept here, so it lives as long as the module

    def _on_event(self, event: int, export: Optional[bytes], text: Optional[str], reply: Optional[int],
                  capacity: int) -> int:
        local = _trace.local
        local.in_receiver = True
        try:
            handler = self.handler
            if handler is None:
                return 0
            kind = CONSOLE_EVENTS.get(event, str(event))
            name = (export or b"").decode("ascii", "replace")
            try:
                answer = handler(kind, name, text or "")
            except BaseException as exc:  # noqa: BLE001 - nothing may cross back into the library
                if isinstance(exc, (KeyboardInterrupt, SystemExit)):
                    local.pending = exc
                else:
                    logging.getLogger("udiskapi").error("the console receiver %r failed", handler, exc_info=True)
                return 0
            if kind != "read" or not isinstance(answer, str) or not reply or capacity <= 0:
                return 0
            word = answer.encode("mbcs" if WINDOWS else "utf-8", "replace").split(b"\0", 1)[0]
            word = word[: capacity - 1]
            ctypes.memmove(reply, word + b"\0", len(word) + 1)
            return 1
        finally:
            local.in_receiver = False


class Library:
    """The loaded library: its exports with their prototypes."""

    def __init__(self, path: str) -> None:
        try:
            if WINDOWS:
                handle = ctypes.CDLL(path, use_last_error=True)
            else:
                handle = ctypes.CDLL(path, use_errno=True)
        except OSError as exc:
            raise LibraryNotFound(_not_found(path, exc)) from exc
        self.path = path
        self.handle = handle
        self.functions: Dict[str, Any] = {}
        for name, (result, arguments) in PROTOTYPES.items():
            try:
                function = getattr(handle, name)
            except AttributeError:
                raise LibraryNotFound(f"{path} lacks the export {name}: not a UDiskApi library, or too old") from None
            function.restype = result
            function.argtypes = arguments
            self.functions[name] = function
        version: bytes = self.functions["UdiskVersion"]()
        self.version = version.decode("ascii", "replace")
        major = self.version.split(".", 1)[0]
        if major != str(SUPPORTED_MAJOR):
            raise LibraryNotFound(
                f"{path} is UDiskApi {self.version}; this binding needs version {SUPPORTED_MAJOR}.x"
            )
        _trace.previous = self.functions["SetTraceSink"](_trace.sink)

    def result_text(self, code: int) -> str:
        text: bytes = self.functions["UdiskResultText"](code)
        return text.decode("utf-8", "replace")

    def call(self, name: str, *arguments: Any) -> Tuple[int, List[str]]:
        """Calls export `name` and returns its result and the trace lines it gave."""
        local = _trace.local
        if getattr(local, "in_receiver", False):
            raise RuntimeError("the trace receiver must not call the library")
        record: List[str] = []
        outer = getattr(local, "record", None)  # a call made from a progress callback
        local.record = record
        try:
            with _interrupts.deferred():
                result = self.functions[name](*arguments)
        finally:
            local.record = outer
        pending = getattr(local, "pending", None)
        if pending is not None:
            local.pending = None
            raise pending
        return result, record

    def last_call(self, function: str, result: int) -> Optional[Dict[str, Any]]:
        """The library's record of this thread's last call (UdiskLastCallInfo)
        as a dict, when it is that of `function` returning `result`; else None."""
        info = CallInfo()
        info.size = ctypes.sizeof(info)
        if self.functions["UdiskLastCallInfo"](ctypes.byref(info)) != 0:
            return None
        if info.exportName.decode() != function or info.result != result:
            return None
        return {
            "category": info.category,
            "system_error": info.systemError,
            "system_text": info.systemText.decode("utf-8", "replace"),
            "step": info.step.decode("utf-8", "replace"),
            "scsi_status": info.scsiStatus,
            "sense": bytes(info.sense[: info.senseLength]),
            "sense_key": info.senseKey,
            "asc": info.asc,
            "ascq": info.ascq,
            "cdb": bytes(info.cdb[: info.cdbLength]),
            "detail": info.detail.decode("utf-8", "replace"),
            "hint": info.hint.decode("utf-8", "replace"),
        }

    def system_error(self) -> Tuple[int, str]:
        """The system's error code and text left by the last call of this thread."""
        if sys.platform == "win32":
            code = ctypes.get_last_error()
            return code, ctypes.FormatError(code).strip() if code else ""
        code = ctypes.get_errno()
        return code, os.strerror(code) if code else ""


def _not_found(path: str, exc: OSError) -> str:
    hint = f"; set {LIBRARY_ENV} to the library's path, or call udiskapi.load_library(path)"
    if WINDOWS and ctypes.sizeof(c_void_p) != 4:
        hint += " (UDiskApi.dll is a 32-bit DLL: it needs a 32-bit Python)"
    return f"cannot load {path}: {exc}{hint}"


class _Interrupts:
    """Ctrl-C during a library call. Python's own handler would raise
    KeyboardInterrupt in whatever Python code runs next, and inside a ctypes
    callback, where it can strike before any try block, ctypes can only
    print it and go on: the interrupt would be lost. While a call of the main
    thread runs, a handler that only takes note stands in for Python's; the
    progress callback stops an image write when it sees the note, and the
    KeyboardInterrupt is raised once the call has returned. A handler of the
    program's own is left as it is."""

    def __init__(self) -> None:
        self.noted = False
        self.depth = 0

    def _note(self, signum: int, frame: Any) -> None:
        self.noted = True

    @contextlib.contextmanager
    def deferred(self) -> Iterator[None]:
        if threading.current_thread() is not threading.main_thread():
            yield
            return
        if self.depth:  # a call from a callback of a call: the outer one decides
            self.depth += 1
            try:
                yield
            finally:
                self.depth -= 1
            return
        try:
            previous = signal.getsignal(signal.SIGINT)
        except (ValueError, AttributeError):
            previous = None
        if previous is not signal.default_int_handler:
            yield
            return
        self.noted = False
        signal.signal(signal.SIGINT, self._note)
        self.depth = 1
        try:
            yield
        finally:
            self.depth = 0
            signal.signal(signal.SIGINT, previous)
        if self.noted:
            self.noted = False
            raise KeyboardInterrupt

    def requested(self) -> bool:
        """Whether Ctrl-C was pressed during the running call of the main thread."""
        return self.noted


_interrupts = _Interrupts()


def interrupt_requested() -> bool:
    return _interrupts.requested()


def default_name() -> str:
    return "UDiskApi.dll" if WINDOWS else "libudiskapi.so.1"


_trace = _Trace()
_console = _Console()
_lock = threading.Lock()
_library: Optional[Library] = None


def load(path: Optional[str] = None) -> Library:
    """The loaded library, loading it first if needed (from `path` when given)."""
    global _library
    with _lock:
        if _library is not None:
            if path is not None and os.path.abspath(path) != os.path.abspath(_library.path):
                raise RuntimeError(f"the library is loaded already from {_library.path}")
            return _library
        chosen = path or os.environ.get(LIBRARY_ENV) or default_name()
        _library = Library(chosen)
        return _library


def set_receiver(receiver: Optional[Receiver]) -> Optional[Receiver]:
    previous = _trace.receiver
    _trace.receiver = receiver
    return previous


def receiver() -> Optional[Receiver]:
    return _trace.receiver


def in_receiver() -> bool:
    return bool(getattr(_trace.local, "in_receiver", False))


def set_console(handler: Optional[ConsoleHandler]) -> Optional[ConsoleHandler]:
    """Installs the binding's console receiver while a handler is set."""
    library = load()
    with _lock:
        previous = _console.handler
        _console.handler = handler
        if handler is not None and not _console.installed:
            callback = ctypes.cast(_console.callback, c_void_p)
            _console.previous, _ = library.call("UdiskSetConsoleReceiver", callback)
            _console.installed = True
        elif handler is None and _console.installed:
            library.call("UdiskSetConsoleReceiver", _console.previous)
            _console.installed = False
            _console.previous = None
        return previous


def buffer(data: bytes) -> "ctypes.Array[c_ubyte]":
    """A C buffer holding a copy of `data` (not empty)."""
    return (c_ubyte * len(data)).from_buffer_copy(data)


def wipe(buf: "ctypes.Array[Any]") -> None:
    ctypes.memset(buf, 0, ctypes.sizeof(buf))
