# SPDX-License-Identifier: Apache-2.0
"""Python binding of UDiskApi, the host interface of the secure USB flash disk.

    import udiskapi

    with udiskapi.open("virtual:/tmp/d") as dev:
        dev.present_password(udiskapi.Role.HIDE_RW, b"hiderw12")
        dev.write_hidden(0, b"secret".ljust(512, b"\\0"))
        print(dev.read_hidden(0, 512))

Pure Python over ctypes: it loads libudiskapi.so.1 (UDiskApi.dll in a 32-bit
Windows Python), or the library named by UDISKAPI_LIBRARY or load_library().
"""

from ._native import LIBRARY_ENV
from .device import (
    Device,
    FileSystem,
    PartitionFlags,
    Progress,
    Role,
    Secret,
    StopRequest,
    Strings,
    UsbIdentity,
    create_encrypted_partition,
    export_host_key,
    format_ordinary_partition,
    import_host_key,
    last_device_verdict,
    library_version,
    load_library,
    open,
    result_text,
    set_console_receiver,
    set_trace,
    stop_volume_flow,
)
from .errors import (
    Cancelled,
    DecryptionFailed,
    DeviceClosed,
    DeviceRefused,
    FormatFailed,
    ImageFileError,
    ImageTooLarge,
    InvalidArgument,
    InvalidHandle,
    LayoutFailed,
    LibraryNotFound,
    LockedOut,
    NoHostKey,
    NoPartition,
    OpenFailed,
    RescanRefused,
    RescanWarning,
    Sm2Failed,
    TransferFailed,
    UdiskError,
    WrongPassword,
)

__version__ = "1.0.0"

__all__ = [
    "LIBRARY_ENV",
    "Cancelled",
    "DecryptionFailed",
    "Device",
    "DeviceClosed",
    "DeviceRefused",
    "FileSystem",
    "FormatFailed",
    "ImageFileError",
    "ImageTooLarge",
    "InvalidArgument",
    "InvalidHandle",
    "LayoutFailed",
    "LibraryNotFound",
    "LockedOut",
    "NoHostKey",
    "NoPartition",
    "OpenFailed",
    "PartitionFlags",
    "Progress",
    "RescanRefused",
    "RescanWarning",
    "Role",
    "Secret",
    "Sm2Failed",
    "StopRequest",
    "Strings",
    "TransferFailed",
    "UdiskError",
    "UsbIdentity",
    "WrongPassword",
    "create_encrypted_partition",
    "export_host_key",
    "format_ordinary_partition",
    "import_host_key",
    "last_device_verdict",
    "library_version",
    "load_library",
    "open",
    "result_text",
    "set_console_receiver",
    "set_trace",
    "stop_volume_flow",
]
