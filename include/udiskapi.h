// SPDX-License-Identifier: Apache-2.0
/*
 * UDiskApi: host-side interface of the secure USB flash disk.
 *
 * Flat C interface, caller-cleans (cdecl) calling convention. Every command
 * takes the DeviceHandle returned by OpenDevice and returns a ResultCode:
 * 0 on success, a negative UDISK_E_* code on failure, or a positive answer
 * where the command's documentation says so. Each command sends one or a
 * few vendor SCSI commands (operation code 0xFC) through the system's
 * pass-through interface (SG_IO on Linux) or to the virtual device, and
 * keeps no state of a device between calls.
 *
 * Checks: every command checks its arguments before anything is sent, the
 * handle first (-2), then pointers and lengths (-3); the first failing check
 * decides the code. What went wrong is told as a line to the trace sink
 * (SetTraceSink); the lines named below are those a command adds to the
 * lines of the transfer that failed ("IO_in_d ScsiStatus 2\r\n", or the
 * system's error text when the system refused the request). When the system
 * returns sense data with a refused status (Linux: the kernel fetches it),
 * a second line gives its bytes in hex, as far as the system filled them:
 * "IO_in_d sense 70 00 05 00 00 00 00 0A 00 00 00 00 24 00 00 00 00 00\r\n".
 *
 * Units: lengths are in bytes. Capacities are in 512-byte sectors. Hidden
 * partition sizes and addresses are in host units of 1 KiB (two device
 * sectors): the library doubles every hidden address it sends and halves
 * every hidden size it reads. Buffers belong to the caller and must have the
 * sizes given; a failed command leaves output buffers as they were unless
 * said otherwise.
 *
 * Threads: the library starts no threads and takes the calling thread for
 * every call. Calls on different handles may run at the same time, except:
 *  - two calls on the same handle must not overlap;
 *  - cmdSetVendorProductdescriptor converts through a buffer shared by the
 *    process: two calls must not overlap;
 *  - a volume flow (cmdCreateEncryptedPartition, cmdFormatOrdinaryPartition)
 *    locks its volume and switches the device's partition table: other
 *    commands on that device wait until it ends (see Processes below). The
 *    flows' formats take turns within the process.
 * The SM2 commands that use the process-wide host-side SM2 state take turns
 * on one lock of the library (see the SM2 section): they may be called from
 * several threads. OpenDevice, CloseDevice, SetTraceSink, UdiskSetConsoleReceiver,
 * UdiskSetWireReceiver, UdiskResultText, UdiskResultTextFor, UdiskResultName,
 * UdiskLastCallInfo and UdiskVersion may be called from any thread at any time.
 *
 * Processes (a departure: the interface as first defined took no locks and
 * let the requests of two callers of one device interleave, so that a
 * password's status query could answer another program's password): every
 * command made of several requests claims its device for its whole length:
 * a password command and its status query, an image write, a hidden transfer with its retries, the
 * partition-table write with the read before it, the volume flows (across
 * their reopens), the SM2 exchanges that span requests (cmdSendBuf,
 * cmdUsbSignPcVerify, cmdPCSignUsbVerify). Meanwhile a request of another
 * thread or process to that device waits; it never lands between the
 * operation's requests. The claim is the device's, whatever handle or path
 * names it, and nests within a thread. Across processes it is a lock of the
 * device: on Linux an flock on /run/lock/udiskapi-scsi-H-C-T.lock (the SCSI
 * target, shared by /dev/sgN, /dev/sdX and every logical unit of the
 * device), on Windows the mutex "Global\UDiskApi.claim.scsi-P-B-T", for a
 * virtual device its device.lock (an OpenDevice of it waits too, as long as a
 * request, then fails with the system's time-out error). The system lets go of it
 * when its holder ends, however it ends. A request waits at most 120 s for a
 * claim held elsewhere (an image write of a slow device, a progress callback
 * that blocks, a caller stopped in a debugger); then it fails with -4,
 * traced "device claim failed with error N: <the system's time-out text>".
 *
 * Waits: a password status query pauses 500 ms first; a hidden transfer
 * that fails is tried again up to 5 times, 200 ms apart; the volume flows
 * (cmdCreateEncryptedPartition, cmdFormatOrdinaryPartition) pause between
 * their steps (see their section). Nothing else waits except where a command
 * says it reads the console. A virtual device may scale these pauses down
 * (its pauseScale setting).
 *
 * Console: the SM2 commands use the process's console, as noted at each:
 * result and failure lines on standard output, OpenSSL's error lines
 * ("error: sm2fun <step>") on standard error, a re-read identity from
 * standard input, and a wait for a key ("Press Enter to continue . . . " on
 * Linux, the command interpreter's "pause" on Windows) when standard input
 * is a terminal. The volume flows print their progress and failure lines on
 * standard output, and on Linux the file-system maker's complaints on
 * standard error (see their section). Every other function neither prints
 * nor reads. A host application that must keep the library off the console
 * installs a console receiver (UdiskSetConsoleReceiver): all of this then
 * goes to the receiver, and the library writes no console stream, runs no
 * command interpreter and reads no standard input.
 *
 * Platform notes:
 *  - Windows (UDiskApi.dll, 32-bit): exports carry plain undecorated names
 *    under fixed ordinals; UDISK_CALL is __cdecl, and callbacks (TraceSink,
 *    ProgressCallback, UdiskImageProgress) must be declared with it too. DeviceHandle is a
 *    HANDLE-sized value. wchar_t is 16 bits: a TraceSink receives UTF-16
 *    text. Narrow texts in (paths, descriptor strings) use the ANSI code
 *    page; cmdGetDevVenderProduct writes the OEM (console) code page.
 *  - Linux (libudiskapi.so): the same names, no ordinals; DeviceHandle is
 *    pointer-sized. wchar_t is 32 bits: a TraceSink receives UTF-32 text.
 *    Narrow texts in and out are UTF-8.
 *  The characters of every trace line are the same on both platforms; only
 *  the width of wchar_t differs.
 *
 * Contracts: each comment that opens with two stars documents the
 * declarations below it, up to the next such comment, and is the source
 * of their manual pages (man 3 NAME; doc/man3/README.md tells how these
 * comments read). Its first line says what the functions do; then come
 * the description, each parameter (`name`: ...), "Returns:" with one line
 * per result, "Trace:" with the lines the functions add to the trace sink
 * (the invalid handle's "INVALID device HANDLE \r\n" and a failed
 * transfer's own line aside), and where the rules above do not say it all,
 * "Threads:" and "Console:".
 */
#ifndef UDISKAPI_H
#define UDISKAPI_H

/* The version of the library this header declares, for the preprocessor:
 * `#if UDISKAPI_VERSION_NUMBER >= 10200` for what version 1.2.0 added.
 * UdiskVersion() tells the version of the library that was loaded. The
 * number is MAJOR * 10000 + MINOR * 100 + PATCH (minor and patch below 100). */
#define UDISKAPI_VERSION_MAJOR 1
#define UDISKAPI_VERSION_MINOR 0
#define UDISKAPI_VERSION_PATCH 0
#define UDISKAPI_VERSION_NUMBER (UDISKAPI_VERSION_MAJOR * 10000 + UDISKAPI_VERSION_MINOR * 100 + UDISKAPI_VERSION_PATCH)

#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#if defined(_WIN32)
#define UDISK_CALL __cdecl
#if defined(UDISK_BUILDING_LIBRARY)
#define UDISK_API __declspec(dllexport)
#else
#define UDISK_API __declspec(dllimport)
#endif
#else
#define UDISK_CALL
#if defined(UDISK_BUILDING_LIBRARY)
#define UDISK_API __attribute__((visibility("default")))
#else
#define UDISK_API
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Handle of an opened device; UDISK_INVALID_HANDLE (all bits set) on failure.
 * The library keeps a registry of the handles it opened: a closed or unknown
 * handle is refused as the system refuses an invalid one (the command's
 * transfer fails, -4), never dereferenced. */
typedef void *DeviceHandle;
#define UDISK_INVALID_HANDLE ((DeviceHandle)(~(size_t)0))

/* Result codes. UDISK_E_DECRYPT and UDISK_E_IMAGE_SIZE share -6: the command
 * tells which (only the SM2 commands decrypt, only image writers read images). */
typedef int ResultCode;
#define UDISK_OK 0
#define UDISK_E_ANSWER (-1)        /* device answered, but not as required; host-side SM2 step failed */
#define UDISK_E_HANDLE (-2)        /* invalid handle, path not opened, or close refused */
#define UDISK_E_ARGUMENT (-3)      /* null buffer, zero or out-of-range length or selector */
#define UDISK_E_TRANSFER (-4)      /* pass-through refused by the system, or non-zero SCSI status */
#define UDISK_E_REFUSED (-5)       /* no further password attempts; or no host key pair yet */
#define UDISK_E_DECRYPT (-6)       /* host-side SM2 decryption failed */
#define UDISK_E_IMAGE_SIZE (-6)    /* image file of 4 GiB or more */
#define UDISK_E_IMAGE_FILE (-7)    /* image file could not be opened, sized or read */
#define UDISK_E_LAYOUT (-8)        /* boot record and layout not written; table restored */
#define UDISK_E_FORMAT (-9)        /* format failed; table restored */
#define UDISK_E_NO_PARTITION (-10) /* the device lacks the partition the operation needs */
#define UDISK_E_CANCELLED (-11)    /* the progress callback asked to stop; a volume flow stopped on request */

/* Receiver of diagnostic lines: zero-terminated wide text of at most 1023
 * characters, most lines ending in "\r\n", valid only during the call. It is
 * called on the thread of the failing command, before that command returns,
 * and must not call the library. */
typedef void(UDISK_CALL *TraceSink)(const wchar_t *line);

/*
 * Progress of image writing: (user value, bytes written so far, total bytes),
 * called after every chunk; return 1 to go on, anything else to stop.
 * The two byte counts are unsigned 32-bit values passed as int: an image
 * between 2 and 4 GiB gives counts of 2^31 and more, which arrive negative
 * unless read as (unsigned int). Declared with UDISK_CALL (cdecl).
 */
typedef int(UDISK_CALL *ProgressCallback)(int user, int written, int total);

/*
 * Progress of image writing with a context of pointer size (UdiskWriteISO,
 * UdiskWriteRestoreISO): (the caller's context, bytes written so far, total
 * bytes) as 64-bit counts, called after every chunk; return 1 to go on,
 * anything else to stop. Declared with UDISK_CALL (cdecl).
 */
typedef int(UDISK_CALL *UdiskImageProgress)(void *context, uint64_t written, uint64_t total);

/* ---- The library: trace, result texts, version. ---- */

/** Install the receiver of the library's trace lines.
 *
 * Installs the process-wide receiver and returns the previous one. Without a
 * receiver the lines are dropped. A line for a system refusal reads
 * "<what> failed with error <code>: <the system's message>". Our own addition
 * (ordinal 72): the device's host software had no setter.
 *
 * `sink`: the new receiver (declared with UDISK_CALL), or NULL to remove it.
 * Returns:
 *   any  the receiver installed before, or NULL
 * Trace: none of its own.
 * Threads: may be called from any thread at any time; the receiver is
 *   called on the thread of the command that traces.
 */
UDISK_API TraceSink UDISK_CALL SetTraceSink(TraceSink sink);

/** Send the library's console use to a receiver of the host's.
 *
 * Installs `receiver` for the whole process and returns the previous one;
 * NULL gives the console back. While one is set, every console use of the
 * library goes to it instead: no console stream is written, no command
 * interpreter run and no standard input read. Our own addition (ordinal
 * 79): the device's host software always used the process's console.
 *
 * The receiver is called as receiver(event, exportName, text, reply,
 * capacity) and declared with UDISK_CALL. exportName names the export that
 * is running ("cmdUsbSignPcVerify"; "" for none, never NULL); text is
 * zero-terminated wide text, valid only during the call. The events:
 *
 * UDISK_CONSOLE_OUT, UDISK_CONSOLE_ERR: text is exactly what would have gone
 * to standard output or standard error ("SM2_verify Success!\n",
 * "IOCTL_DISK_GET_DRIVE_GEOMETRY ", "error: sm2fun 464\n", a line of
 * OpenSSL's error queue, the file-system maker's complaints), one call per
 * text the library prints, line end included only where it has one; reply
 * is NULL and capacity 0; the result is not used.
 *
 * UDISK_CONSOLE_PAUSE: the wait for a key after some SM2 failures ("pause").
 * text is empty. The command goes on when the receiver returns: at once,
 * unless the receiver waits itself. The result is not used.
 *
 * UDISK_CONSOLE_READ: cmdUsbSignPcVerify's re-read of an identity longer
 * than 32 characters. text is the prompt ("Please input the ID data again :
 * \n"; it is not sent as a line of its own). The receiver writes one word
 * (narrow text, zero-terminated, at most capacity - 1 bytes) into reply and
 * returns non-zero, or returns 0 for none: the command then returns -3, as
 * at the end of standard input.
 *
 * `receiver`: the new receiver, or NULL for the process's console.
 * Returns:
 *   any  the receiver installed before, or NULL
 * Trace: none of its own.
 * Threads: UdiskSetConsoleReceiver may be called from any thread at any
 *   time; it waits for a call of the receiver in progress, so the receiver
 *   it replaced is never called after it returned. The receiver is called
 *   on the thread of the command that prints, one call at a time for the
 *   whole process (calls take turns on one lock of the library, as the SM2
 *   commands do on theirs), and must not call the library.
 */
#define UDISK_CONSOLE_OUT 1
#define UDISK_CONSOLE_ERR 2
#define UDISK_CONSOLE_PAUSE 3
#define UDISK_CONSOLE_READ 4
typedef int(UDISK_CALL *ConsoleReceiver)(int event, const char *exportName, const wchar_t *text, char *reply,
                                         int capacity);
UDISK_API ConsoleReceiver UDISK_CALL UdiskSetConsoleReceiver(ConsoleReceiver receiver);

/** The meaning of a result code in words.
 *
 * English words for messages: "success" for UDISK_OK, a text for each
 * UDISK_E_* code, one for every positive value (an answer, not an error)
 * and one for codes the library does not return. A code with different
 * meanings in different commands (-5, -6) names each meaning. Ordinal 74.
 *
 * `code`: a result of any function of the library.
 * Returns:
 *   text  static text, never NULL and not to be freed
 * Trace: none of its own.
 * Threads: may be called from any thread at any time.
 */
UDISK_API const char *UDISK_CALL UdiskResultText(int code);

/** The meaning of a result code as one export means it.
 *
 * UdiskResultText names every meaning of a code that means different things
 * in different commands (-5: no further password attempts, or no host key
 * pair; -6: host-side decryption failed, or an image file of 4 GiB or more).
 * UdiskResultTextFor gives the one meant by the export `exportName`, and
 * UdiskResultName the header's macro for it ("UDISK_E_REFUSED",
 * "UDISK_E_IMAGE_SIZE"). Our own addition (ordinals 82 and 86).
 *
 * `code`: a result of the export.
 * `exportName`: the export's name ("cmdLogin", "cmdUsbEncPcDec"); NULL or a
 *   name that is not an export gives the texts of every meaning.
 * Returns:
 *   text  UdiskResultTextFor: static text, never NULL and not to be freed;
 *         the text of UdiskResultText where the code has one meaning only
 *   name  UdiskResultName: the macro's name, "answer" for a positive code
 *         (an answer, not an error), "unknown" for a code the library does
 *         not return; static text, never NULL
 * Trace: none of its own.
 * Threads: may be called from any thread at any time.
 */
UDISK_API const char *UDISK_CALL UdiskResultTextFor(int code, const char *exportName);
UDISK_API const char *UDISK_CALL UdiskResultName(int code, const char *exportName);

/** Why the last call of this thread ended as it did.
 *
 * Every export that takes a device handle or path (OpenDevice and every
 * cmd... function, CloseDevice, UdiskGetTotalSectorCount64, the host-key
 * and verdict exports) records its outcome for the calling thread when it
 * returns, as errno or GetLastError do; the other exports (SetTraceSink,
 * UdiskSetConsoleReceiver, UdiskSetWireReceiver, UdiskStopVolumeFlow,
 * UdiskResultText, UdiskResultTextFor, UdiskResultName, UdiskVersion and
 * UdiskLastCallInfo itself) leave the record as it is. UdiskLastCallInfo
 * copies the record into `info`. Our own addition (ordinal 81): the result
 * code alone cannot tell a system refusal from a device's refusal (-4), nor
 * why OpenDevice failed.
 *
 * The caller sets info->size to sizeof(UdiskCallInfo) first; the library
 * fills as much of the struct as both know and sets size to that, so that
 * a later, longer struct keeps working with a program built against this
 * one. The record's fields:
 *  - category: UDISK_WHY_... below: success, or what failed;
 *  - result: the export's result (OpenDevice: 0 for a handle, -2 for
 *    UDISK_INVALID_HANDLE);
 *  - exportName: the export that recorded it ("" before the first call);
 *  - systemError, systemText: when the system refused (UDISK_WHY_SYSTEM,
 *    the open failures, an image file or volume request it refused): its
 *    error number (errno on Linux, GetLastError on Windows) and its message
 *    in UTF-8 (strerror, FormatMessageW), else 0 and "";
 *  - step: what the library was doing then ("IO_in_d", "cmdLogin disk
 *    update-properties", "device claim", "cmdWriteISO read image"), or "";
 *  - scsiStatus: the device's non-zero SCSI status (UDISK_WHY_DEVICE_STATUS),
 *    else -1; senseLength, sense: the sense data that came with it (0 bytes
 *    when none), and senseKey, asc, ascq decoded from it (fixed or
 *    descriptor format), each -1 without sense data;
 *  - cdb, cdbLength: the command block of the request that failed (a
 *    refused transfer), else 0 bytes;
 *  - detail: more words where the library has them: the argument check's
 *    trace line, which file and field of a virtual device is unusable, the
 *    program holding a busy device; else "";
 *  - hint: what the user can do, where the library knows it (a node opened
 *    without the rights: "install the udev rule 70-udiskapi.rules, or run as
 *    root"); else "".
 * Texts are zero-terminated UTF-8, cut to their arrays.
 *
 * Categories:
 *   UDISK_WHY_SUCCESS  the call succeeded (a positive answer included)
 *   UDISK_WHY_ARGUMENT  an argument was refused before anything was sent (-3)
 *   UDISK_WHY_HANDLE  the invalid, a closed or an unknown handle (-2; -4 for
 *       a closed or unknown one, as the system refuses it)
 *   UDISK_WHY_SYSTEM  the system refused a request to the device or its
 *       volume (-4, or -2 from CloseDevice)
 *   UDISK_WHY_DEVICE_STATUS  the device answered a command with a non-zero
 *       SCSI status (-4)
 *   UDISK_WHY_DEVICE_REFUSED  the device's status answer refused a password:
 *       a positive result (attempts left) or -5 (no further attempts)
 *   UDISK_WHY_CANCELLED  the progress callback or a stop request ended it (-11)
 *   UDISK_WHY_NO_HOST_KEY  no host key pair exists yet (-5 of the SM2 commands)
 *   UDISK_WHY_ANSWER  the device answered, but not as required, or a
 *       host-side SM2 step failed (-1)
 *   UDISK_WHY_DECRYPT  host-side SM2 decryption failed (-6)
 *   UDISK_WHY_IMAGE  the image file is too large or could not be read (-6, -7)
 *   UDISK_WHY_VOLUME  the layout or the format of a volume flow failed (-8, -9)
 *   UDISK_WHY_NO_PARTITION  the device lacks the partition it needs (-10)
 *   UDISK_WHY_BUSY  another thread or process held the device past the
 *       time-out (-4)
 *   UDISK_WHY_NO_DEVICE  OpenDevice (or a volume flow's open): no such file
 *       or device
 *   UDISK_WHY_PERMISSION  OpenDevice: the user lacks the rights to the node
 *       (hint says what gives them)
 *   UDISK_WHY_NOT_SCSI  OpenDevice: the node opened and its handle is
 *       returned, but it takes no SCSI commands (a virtio disk, a file): every
 *       command on it will fail
 *   UDISK_WHY_VIRTUAL_STATE  OpenDevice: a virtual device's directory or
 *       state cannot be used; detail names the file and the field
 *   UDISK_WHY_OPEN  OpenDevice: the system refused the open for another
 *       reason (systemError)
 *   UDISK_WHY_INTERNAL  a host-side failure of the library (memory)
 *
 * `info`: receives the record; info->size must be set.
 * Returns:
 *   0   the record is in `info`
 *   -3  `info` is null, or info->size is smaller than the first version of
 *       the struct (offsetof(UdiskCallInfo, hint) + sizeof info->hint)
 * Trace: none of its own.
 * Threads: the record is the calling thread's own: a call on another thread
 *   does not change it.
 */
#define UDISK_WHY_SUCCESS 0
#define UDISK_WHY_ARGUMENT 1
#define UDISK_WHY_HANDLE 2
#define UDISK_WHY_SYSTEM 3
#define UDISK_WHY_DEVICE_STATUS 4
#define UDISK_WHY_DEVICE_REFUSED 5
#define UDISK_WHY_CANCELLED 6
#define UDISK_WHY_NO_HOST_KEY 7
#define UDISK_WHY_ANSWER 8
#define UDISK_WHY_DECRYPT 9
#define UDISK_WHY_IMAGE 10
#define UDISK_WHY_VOLUME 11
#define UDISK_WHY_NO_PARTITION 12
#define UDISK_WHY_BUSY 13
#define UDISK_WHY_NO_DEVICE 14
#define UDISK_WHY_PERMISSION 15
#define UDISK_WHY_NOT_SCSI 16
#define UDISK_WHY_VIRTUAL_STATE 17
#define UDISK_WHY_OPEN 18
#define UDISK_WHY_INTERNAL 19
typedef struct UdiskCallInfo {
    unsigned int size; /* set by the caller: sizeof(UdiskCallInfo) */
    int category;      /* UDISK_WHY_... */
    int result;
    int systemError;
    int scsiStatus;          /* -1: none */
    int senseKey, asc, ascq; /* -1: no sense data */
    int senseLength;
    int cdbLength;
    unsigned char sense[32];
    unsigned char cdb[16];
    char exportName[64];
    char step[128];
    char systemText[256];
    char detail[512];
    char hint[256];
} UdiskCallInfo;
UDISK_API int UDISK_CALL UdiskLastCallInfo(UdiskCallInfo *info);

/** Receive every command block the library sends, for debugging.
 *
 * Installs `receiver` for the whole process and returns the previous one;
 * NULL removes it. Once set, the receiver is called after every request a
 * command sends (refused or answered) with one UdiskWireRecord, valid only
 * during the call: the export that sent it, the command block, the data
 * phase's direction and length, whether the system delivered it (else its
 * error number), the device's SCSI status, the sense data and how long the
 * request took. The data itself is shown (data, dataShown) only for
 * commands that carry no secret, and data from the device only when it
 * answered with a good status; the data of password, key, random, SM2
 * exchange and hidden-area commands is never given, only its length (data
 * NULL, dataShown 0). Our own addition (ordinal 83): sg3_utils' -v view of a
 * device's traffic.
 *
 * `receiver`: the new receiver (declared with UDISK_CALL), or NULL.
 * Returns:
 *   any  the receiver installed before, or NULL
 * Trace: none of its own.
 * Threads: may be called from any thread at any time; the receiver is
 *   called on the thread of the command that sends, and must not call the
 *   library.
 */
#define UDISK_WIRE_NONE 0 /* no data phase */
#define UDISK_WIRE_IN 1   /* data from the device */
#define UDISK_WIRE_OUT 2  /* data to the device */
typedef struct UdiskWireRecord {
    unsigned int size;      /* sizeof(UdiskWireRecord) of the library that calls */
    const char *exportName; /* never NULL */
    unsigned char cdb[16];
    int cdbLength;
    int direction;             /* UDISK_WIRE_... */
    unsigned int length;       /* data-phase length in bytes */
    const unsigned char *data; /* NULL when withheld or empty */
    unsigned int dataShown;    /* bytes at data: length, or 0 */
    int delivered;             /* 0: the system refused the request */
    int systemError;           /* the system's error when refused, else 0 */
    int scsiStatus;            /* the device's status; -1 when not delivered */
    int senseLength;
    unsigned char sense[32];
    unsigned int microseconds; /* from sending to the answer */
} UdiskWireRecord;
typedef void(UDISK_CALL *WireReceiver)(const UdiskWireRecord *record);
UDISK_API WireReceiver UDISK_CALL UdiskSetWireReceiver(WireReceiver receiver);

/** The library's version.
 *
 * The shared library's SONAME carries the major version
 * (libudiskapi.so.1); UDiskApi.dll carries the version in its VERSIONINFO
 * resource. Ordinal 75. The header the caller compiled against says its
 * version in UDISKAPI_VERSION_MAJOR, _MINOR, _PATCH and _NUMBER; a library
 * of the same version returns the same three numbers.
 *
 * Returns:
 *   text  "MAJOR.MINOR.PATCH", e.g. "1.0.0": static text, never NULL,
 *         nothing to free
 * Trace: none of its own.
 * Threads: may be called from any thread at any time.
 */
UDISK_API const char *UDISK_CALL UdiskVersion(void);

/* ---- Handles. ---- */

/** Open a device, or close its handle.
 *
 * OpenDevice opens `path` for reading and writing (shared with other
 * openers) and returns its handle. Nothing is sent to the device. A virtual
 * device is created with the factory state when its directory holds none;
 * an unreadable or unknown state fails. CloseDevice closes a handle; the
 * value must not be used afterwards (commands refuse it with -4).
 *
 * `path`: a SCSI generic or block node on Linux ("/dev/sg2", "/dev/sdb"; the
 *   user needs read-write access to it), a volume on Windows ("\\.\E:"),
 *   or "virtual:<directory>" for the virtual device kept in that directory;
 *   NULL is refused.
 * `handle`: a handle OpenDevice returned.
 * Returns:
 *   handle  OpenDevice: the handle of the opened device
 *   UDISK_INVALID_HANDLE  OpenDevice: the path could not be opened;
 *           UdiskLastCallInfo tells why (no such device, the rights, a
 *           virtual device's unusable state)
 *   0       CloseDevice: closed
 *   -2      CloseDevice: the system refused, the handle is closed already,
 *           was never opened, or is the invalid value
 * Trace:
 *   "<note>\r\n"  OpenDevice: a warning about the device (a virtual device
 *           that other users can read), or why it could not be opened
 *   "cannot open <path>: <reason>\r\n"  OpenDevice on Linux: the system
 *           refused to open the node; <reason> is the system's ("Permission
 *           denied", "No such file or directory")
 *   "<path> is not a SCSI device: the system carries no SCSI commands to it (<reason>)\r\n"
 *           OpenDevice on Linux: the node opened (the handle is returned)
 *           but takes no SCSI commands (a virtio disk, a file), so the first
 *           command will fail; UdiskLastCallInfo says UDISK_WHY_NOT_SCSI
 * Threads: may be called from any thread at any time; closing a handle
 *   while another thread uses it makes that call fail cleanly (-4).
 */
UDISK_API DeviceHandle UDISK_CALL OpenDevice(const char *path);
UDISK_API int UDISK_CALL CloseDevice(DeviceHandle handle);

/* ---- Identity queries: read-only, each one vendor command. ---- */

/** Read the device's capacity in 512-byte sectors.
 *
 * The device reports 32 bits (0 to 4294967295). cmdGetTotalSectorCnt returns
 * the count as its result: tell success from failure by the sign; a count
 * above 2^31-1 cannot be told from an error code and returns -1.
 * UdiskGetTotalSectorCount64 (ordinal 73, our own addition) gives every
 * count in `count`.
 *
 * `count`: receives the sector count; written only on success.
 * Returns:
 *   >0  cmdGetTotalSectorCnt: the sector count
 *   0   UdiskGetTotalSectorCount64: the count is in `count`
 *   -1  cmdGetTotalSectorCnt: a count above 2^31-1
 *   -2  the invalid handle
 *   -3  UdiskGetTotalSectorCount64: `count` is null
 *   -4  the transfer failed
 * Trace:
 *   "cmdGetTotalSectorCnt failed\r\n"  the transfer failed
 *   "cmdGetTotalSectorCnt sector count above 2^31-1\r\n"  a count the
 *       result cannot carry
 *   "UdiskGetTotalSectorCount64 count is NULL\r\n"  `count` is null
 *   "UdiskGetTotalSectorCount64 failed\r\n"  the transfer failed
 */
UDISK_API int UDISK_CALL cmdGetTotalSectorCnt(DeviceHandle handle);
UDISK_API int UDISK_CALL UdiskGetTotalSectorCount64(DeviceHandle handle, uint64_t *count);

/** Read the index of the logical unit that carries the encrypted partition.
 *
 * No handle check of its own: the invalid handle fails the transfer (-4,
 * not -2).
 *
 * Returns:
 *   >=0  the logical unit's index
 *   -1   an index above 2^31-1, which the result cannot carry
 *   -4   the transfer failed
 * Trace:
 *   "cmdGetLunIdx failed\r\n"  the transfer failed
 *   "cmdGetLunIdx LUN index above 2^31-1\r\n"  an index the result cannot
 *       carry
 */
UDISK_API int UDISK_CALL cmdGetLunIdx(DeviceHandle handle);

/** Read the device's chip id.
 *
 * `id`: 8 bytes; receives the chip id.
 * Returns:
 *   0   the chip id is in `id`
 *   -2  the invalid handle
 *   -3  `id` is null
 *   -4  the transfer failed
 * Trace:
 *   "id buffer is NULL\r\n"  `id` is null
 *   "cmdGetChipid IO_in_d failed\r\n"  the transfer failed
 */
UDISK_API int UDISK_CALL cmdGetChipid(DeviceHandle handle, unsigned char *id /* 8 bytes */);

/** Read the device's firmware version.
 *
 * A null buffer is refused with -3, as the neighbouring queries do (the
 * device's host software did not check it).
 *
 * `version`: 8 bytes; receives the firmware version (ASCII on the virtual
 *   device, "V1.0.0.1", not terminated).
 * Returns:
 *   0   the version is in `version`
 *   -2  the invalid handle
 *   -3  `version` is null
 *   -4  the transfer failed
 * Trace:
 *   "cmdGetFirmwareVersion IO_in_d failed\r\n"  the transfer failed
 */
UDISK_API int UDISK_CALL cmdGetFirmwareVersion(DeviceHandle handle, unsigned char *version /* 8 bytes */);

/** Read the device's USB vendor id, product id and serial number.
 *
 * `vid`: receives the USB vendor id.
 * `pid`: receives the USB product id.
 * `sn`: 9 bytes; receives the serial number (ASCII, not terminated).
 * Returns:
 *   0   the ids and the serial number are in `vid`, `pid` and `sn`
 *   -2  the invalid handle
 *   -3  a pointer is null
 *   -4  the transfer failed
 * Trace:
 *   "sn is NULL\r\n"  a pointer is null
 *   "cmdGetDevVidPidSn IO_in_d failed\r\n"  the transfer failed
 */
UDISK_API int UDISK_CALL cmdGetDevVidPidSn(DeviceHandle handle, unsigned short *vid, unsigned short *pid,
                                           unsigned char *sn /* 9 bytes, not terminated */);

/** Read the device's vendor and product strings.
 *
 * Each string has up to 15 characters, in the OEM (console) code page on
 * Windows and UTF-8 on Linux. At most 15 bytes are written to each buffer,
 * the terminator only where it fits: pass 16 zeroed bytes for a terminated
 * text.
 *
 * `vendor`: 15 bytes; receives the vendor string.
 * `product`: 15 bytes; receives the product string.
 * Returns:
 *   0   the strings are in `vendor` and `product`
 *   -2  the invalid handle
 *   -3  `vendor` or `product` is null
 *   -4  the transfer failed
 * Trace:
 *   "uVender is NULL\r\n"  `vendor` is null
 *   "uProduct is NULL\r\n"  `product` is null
 */
UDISK_API int UDISK_CALL cmdGetDevVenderProduct(DeviceHandle handle, char *vendor /* 15 bytes */,
                                                char *product /* 15 bytes */);

/** Check that the device is one of the maker's.
 *
 * Compares the device's 5-byte tag with the library's (a build setting,
 * UDISK_DEVICE_TAG). Reads only; changes nothing.
 *
 * Returns:
 *   0   the tags are equal: one of the maker's devices
 *   -1  the tag differs or is shorter
 *   -2  the invalid handle
 *   -4  the transfer failed
 * Trace:
 *   "cmdIsQueltDev IO_in_d failed\r\n"  the transfer failed
 */
UDISK_API int UDISK_CALL cmdIsQueltDev(DeviceHandle handle);

/* ---- Descriptor provisioning and resets. ---- */

/** Write the device's USB identity.
 *
 * Writes the product id, the vendor id and the serial number the device
 * reports on the USB.
 *
 * `pid`: the product id, 1 to 65535.
 * `vid`: the vendor id, 1 to 65535.
 * `sn`: the serial number, zero-terminated, up to 9 ASCII characters.
 * Returns:
 *   0   written
 *   -2  the invalid handle
 *   -3  `pid` or `vid` is zero, `sn` is null or longer than 9 characters
 *   -4  the transfer failed
 * Trace:
 *   "pid is NULL\r\n"  `pid` is zero
 *   "vid is NULL\r\n"  `vid` is zero
 *   "sn is NULL\r\n"  `sn` is null (a longer one gives no line)
 *   "cmdSetPidVidSnVersionVendorProductdescriptor IO_out_d failed\r\n"  the
 *       transfer failed
 */
UDISK_API int UDISK_CALL cmdSetPidVidSnVersionVendorProductdescriptor(DeviceHandle handle, unsigned short pid,
                                                                      unsigned short vid, const char *sn);

/** Write the device's vendor and product strings.
 *
 * Windows reads the strings back in the OEM code page, so only texts that
 * both code pages spell alike read back unchanged.
 *
 * `vendor`: zero-terminated, up to 15 bytes, in the ANSI code page on
 *   Windows and UTF-8 on Linux.
 * `product`: the same for the product string.
 * Returns:
 *   0   written
 *   -2  the invalid handle
 *   -3  a text is null or longer than 15 bytes
 *   -4  the transfer failed
 * Trace:
 *   "vendor is NULL\r\n"  `vendor` is null
 *   "product is NULL\r\n"  `product` is null (a longer text gives no line)
 * Threads: two calls must not overlap, whatever their handles: the texts
 *   are converted through one buffer of the process.
 */
UDISK_API int UDISK_CALL cmdSetVendorProductdescriptor(DeviceHandle handle, const char *vendor, const char *product);

/** Reset the device's USB interface.
 *
 * The device ends its login and opened hidden areas.
 *
 * Returns:
 *   0   reset
 *   -2  the invalid handle
 *   -4  the transfer failed
 * Trace:
 *   "cmdUSBReset IO_in failed\r\n"  the transfer failed
 */
UDISK_API int UDISK_CALL cmdUSBReset(DeviceHandle handle);

/** Reset the device's controller.
 *
 * A restarting controller may drop off before it answers, so the outcome of
 * the transfer is not a result.
 *
 * Returns:
 *   0   after the handle check, whatever the transfer did
 *   -2  the invalid handle
 * Trace: none of its own.
 */
UDISK_API int UDISK_CALL cmdChipReset(DeviceHandle handle);

/* ---- Partition table and flags. Hidden sizes and addresses are in host
 * units of 1 KiB (half the device's sector numbers). ---- */

/** Read the device's partition table.
 *
 * The entries come in the device's order; the bytes' meaning is the
 * device's. A device that reports more than 8 entries gets -4 and nothing
 * is copied, rather than a copy past the caller's 16 bytes.
 *
 * `table`: 16 bytes; receives up to 8 entries of 2 bytes each.
 * `count`: receives the number of entries.
 * Returns:
 *   0   the entries are in `table`, their number in `count`
 *   -2  the invalid handle
 *   -3  a pointer is null
 *   -4  the transfer failed, or the device reported more than 8 entries
 * Trace:
 *   "tbl is NULL\r\n"  a pointer is null
 *   "cmdGetPartTbl IO_in_d failed\r\n"  the transfer failed
 *   "cmdGetPartTbl partition count N above 8\r\n"  too many entries
 */
UDISK_API int UDISK_CALL cmdGetPartTbl(DeviceHandle handle, unsigned char *table /* 16 bytes */, unsigned char *count);

/** Replace the device's partition table.
 *
 * Replaces the first `count` entries and the entry count; the rest of the
 * device's table block is written back as read. Flushes the handle's cached
 * data first.
 *
 * `table`: `count` entries of 2 bytes each.
 * `count`: the number of entries, 1 to 8.
 * Returns:
 *   0   written
 *   -2  the invalid handle
 *   -3  `table` is null, `count` is 0 or above 8
 *   -4  the table could not be read or written
 * Trace:
 *   "tbl is NULL\r\n"  `table` is null or `count` is 0 (above 8 gives no line)
 *   "cmdGetPartTbl IO_in_d failed\r\n"  the table could not be read
 *   "cmdSetPartTbl IO_out_d failed\r\n"  it could not be written
 */
UDISK_API int UDISK_CALL cmdSetPartTbl(DeviceHandle handle, const unsigned char *table, unsigned char count);

/** Read the partition flags.
 *
 * Bit 0: the encrypted partition exists; bit 1: the CD-ROM partition
 * exists; bits 0 to 3: any special partition.
 *
 * `flags`: receives the flags.
 * Returns:
 *   0   the flags are in `flags`
 *   -2  the invalid handle
 *   -3  `flags` is null
 *   -4  the transfer failed
 * Trace: none of its own.
 */
UDISK_API int UDISK_CALL cmdPartInfo(DeviceHandle handle, unsigned char *flags);

/** Give the device two bytes of partition information.
 *
 * `a`: the first byte, passed through.
 * `b`: the second byte, passed through.
 * Returns:
 *   0   sent
 *   -2  the invalid handle
 *   -4  the transfer failed
 * Trace:
 *   "cmdSetPartInfo IO_out_d failed\r\n"  the transfer failed
 */
UDISK_API int UDISK_CALL cmdSetPartInfo(DeviceHandle handle, unsigned char a, unsigned char b);

/** Switch the temporary read-only mode on or off.
 *
 * `flag`: non-zero switches it on, zero off.
 * Returns:
 *   0   switched
 *   -2  the invalid handle
 *   -4  the transfer failed
 * Trace: none of its own.
 */
UDISK_API int UDISK_CALL cmdUpdataTempReadOnly(DeviceHandle handle, int flag);

/** Read the sizes of the hidden storage, in KiB.
 *
 * cmdGetHidePartSize reads the size of the hidden partition,
 * cmdHiddenPartMaxLBA the size of the whole hidden storage (the highest
 * hidden address), and cmdGetLimitedHidePartSize the size of the limited
 * hidden partition: the hidden storage less the hidden partition, from the
 * two queries.
 *
 * `size`: receives the size (zeroed first).
 * `maxAddress`: receives the size of the hidden storage (zeroed first).
 * Returns:
 *   0   the size is in `size` or `maxAddress`
 *   -2  the invalid handle
 *   -3  the pointer is null
 *   -4  a transfer failed
 * Trace:
 *   "data buf is NULL\r\n"  cmdHiddenPartMaxLBA: `maxAddress` is null
 *   "cmdGetLimitedHidePartSize hidden size N above max address M\r\n"  the
 *       device's sizes contradict each other (-4)
 */
UDISK_API int UDISK_CALL cmdGetHidePartSize(DeviceHandle handle, unsigned int *size);
UDISK_API int UDISK_CALL cmdHiddenPartMaxLBA(DeviceHandle handle, unsigned int *maxAddress);
UDISK_API int UDISK_CALL cmdGetLimitedHidePartSize(DeviceHandle handle, unsigned int *size);

/** Move the point that divides the hidden partitions.
 *
 * Makes the hidden partition `point` KiB large; the limited hidden
 * partition takes the rest. Data is not moved.
 *
 * `point`: the new size of the hidden partition in KiB, below 2^31 (its
 *   device address, twice the number, must fit in 32 bits).
 * Returns:
 *   0   moved
 *   -2  the invalid handle
 *   -3  `point` is 2^31 or more
 *   -4  the transfer failed
 * Trace:
 *   "cmdHidePartitionPoints point N out of range\r\n"  `point` is 2^31 or more
 *   "cmdHidePartitionPoints failed\r\n"  the transfer failed
 */
UDISK_API int UDISK_CALL cmdHidePartitionPoints(DeviceHandle handle, unsigned int point);

/* ---- CD-ROM images. ---- */

/** Write an image file into the CD-ROM partition or the restore image area.
 *
 * cmdWriteISO writes into the CD-ROM partition, cmdWriteRestoreISO into the
 * device's restore image area (without the partition check). The file is
 * sent from its start in chunks of 64 KiB at device sectors 0, 128, 256,
 * ...; the last chunk is filled up with zeros. After each chunk `progress`
 * is called. A write that ends part way leaves the area partly written:
 * write the whole image again. The file is closed before the call returns.
 *
 * `path`: the image file (narrow text: ANSI code page on Windows, UTF-8 on
 *   Linux), opened for reading and sharing read and write, without waiting
 *   (a FIFO without a writer is refused at once); a regular file smaller
 *   than 4 GiB.
 * `progress`: called after each chunk with `user` unchanged, the bytes
 *   written so far (at most the total) and the file's size; return 1 to go
 *   on, anything else to stop. May be NULL.
 * `user`: passed to `progress` unchanged.
 * Returns:
 *   0    written (an empty file sends nothing)
 *   -2   the invalid handle
 *   -4   a chunk or the partition query failed
 *   -6   the file is 4 GiB or larger
 *   -7   the file could not be opened, sized or read, it is no regular
 *        file (a FIFO, a device, a directory, a file of /proc or /sys;
 *        nothing sent), or it ended before its size was reached (it shrank
 *        during the write)
 *   -10  cmdWriteISO: the device has no CD-ROM partition, checked before the
 *        file is opened
 *   -11  the callback asked to stop
 * Trace:
 *   "<function> open image failed with error <code>: <the system's message>"
 *       the file could not be opened
 *   "<function> size image failed with error <code>: <the system's message>"
 *       its size could not be read
 *   "<function> read image failed with error <code>: <the system's message>"
 *       it could not be read
 *   "<function> image is a FIFO, not a regular file\r\n"  and the same
 *       for the other kinds of file that are not regular
 *   "<function> image file ended at byte N of M\r\n"  it shrank
 *   "cmdISOBurn IO_out_d failed\r\n"  a chunk could not be written
 * Threads: the callback is called on the caller's thread; the call returns
 *   when the image is written or the write ends.
 */
UDISK_API int UDISK_CALL cmdWriteISO(DeviceHandle handle, const char *path, ProgressCallback progress, int user);
UDISK_API int UDISK_CALL cmdWriteRestoreISO(DeviceHandle handle, const char *path, ProgressCallback progress, int user);

/** Write an image file with a progress context of pointer size.
 *
 * UdiskWriteISO writes into the CD-ROM partition as cmdWriteISO does,
 * UdiskWriteRestoreISO into the restore image area as cmdWriteRestoreISO
 * does: the same chunks, checks, results and trace lines (which name
 * cmdWriteISO and cmdWriteRestoreISO). Only the progress differs: `context`
 * is a pointer, so a 64-bit caller can pass the address of its own state,
 * and the byte counts are 64-bit values, never negative. Ordinals 84 and 85.
 *
 * `path`: the image file, as for cmdWriteISO; smaller than 4 GiB.
 * `progress`: called after each chunk with `context` unchanged, the bytes
 *   written so far (at most the total) and the file's size; return 1 to go
 *   on, anything else to stop. May be NULL.
 * `context`: passed to `progress` unchanged; may be NULL.
 * Returns:
 *   0    written (an empty file sends nothing)
 *   -2   the invalid handle
 *   -4   a chunk or the partition query failed
 *   -6   the file is 4 GiB or larger
 *   -7   the file could not be opened, sized or read, it is no regular
 *        file, or it ended before its size was reached
 *   -10  UdiskWriteISO: the device has no CD-ROM partition, checked before
 *        the file is opened
 *   -11  the callback asked to stop
 * Trace:
 *   "cmdWriteISO open image failed with error <code>: <the system's message>"
 *       the file could not be opened (and the other lines of cmdWriteISO;
 *       UdiskWriteRestoreISO's name cmdWriteRestoreISO)
 *   "cmdISOBurn IO_out_d failed\r\n"  a chunk could not be written
 * Threads: the callback is called on the caller's thread; the call returns
 *   when the image is written or the write ends.
 */
UDISK_API int UDISK_CALL UdiskWriteISO(DeviceHandle handle, const char *path, UdiskImageProgress progress,
                                       void *context);
UDISK_API int UDISK_CALL UdiskWriteRestoreISO(DeviceHandle handle, const char *path, UdiskImageProgress progress,
                                              void *context);

/* ---- Volume preparation. ---- */
#define UDISK_FS_FAT 0
#define UDISK_FS_FAT32 1
#define UDISK_FS_NTFS 2

/** Lay out and format a volume: the encrypted partition or an ordinary one.
 *
 * Both flows erase the volume: they write a fresh master boot record (our
 * own bootstrap, a disk signature from the clock) and a layout of one
 * partition of type 0x07 from sector 128 that ends within the disk, then
 * quick-format it. They open the volume themselves (no handle is passed),
 * close and reopen it around their pauses (about 21 s and 9.5 s in all,
 * besides the formats), and lock and dismount it while they write.
 *
 * cmdCreateEncryptedPartition creates the encrypted partition of the unit
 * behind `path`: it switches the device's partition table for a first pass
 * (boot record, layout, FAT format of the companion area), a second pass
 * (the same with `fileSystem` on the unit's partition) and restores the
 * table as it was read, also when a step fails. When restoring fails,
 * "Set Partition Table: Failed \r\n" is printed and that write's code
 * returned. cmdFormatOrdinaryPartition lays out and formats the ordinary
 * volume of a drive letter.
 *
 * Platforms. Windows: the path is "\\.\X:"; the lock and dismount are
 * FSCTL_LOCK_VOLUME and FSCTL_DISMOUNT_VOLUME, the format is fmifs.dll's
 * FormatEx on "X:". Linux: the path is the disk's block node ("/dev/sdb").
 * The lock is an exclusive open of the whole disk: when the disk or one of
 * its partitions is mounted or held by someone, the flow fails (the library
 * never unmounts anything). The format runs mkfs.fat or mkfs.ntfs
 * (dosfstools, ntfs-3g) on the new partition's node. A drive letter X of
 * cmdFormatOrdinaryPartition stands for the device path in the environment
 * variable UDISK_DRIVE_X (for example UDISK_DRIVE_E=/dev/sdb). Virtual
 * device ("virtual:<directory>"): the volume is the image file volume.img of
 * the directory; formats need the Linux mkfs tools.
 *
 * `path`: the volume of the unit (see the platforms above).
 * `driveLetter`: the drive letter of the ordinary volume (its low byte).
 * `fileSystem`: UDISK_FS_FAT ("fat": FAT12 or FAT16), UDISK_FS_FAT32 or
 *   UDISK_FS_NTFS.
 * `label`: the volume label (narrow text); FAT takes 11 bytes in the OEM code
 *   page, NTFS 32 characters; a label the format refuses fails the format.
 * Returns:
 *   0    laid out and formatted
 *   -2   the path (or the drive's path) could not be opened; also when a
 *        reopen part way fails: the table is then restored through one more
 *        open; cmdFormatOrdinaryPartition: UDISK_DRIVE_X is not set (Linux)
 *   -3   `label` is null
 *   -4   a query failed (its code): cmdCreateEncryptedPartition's of the
 *        partition table or the LUN, cmdFormatOrdinaryPartition's of the
 *        partition flags; a failed restore returns the restoring write's
 *   -8   the boot record and layout were not written (the table restored)
 *   -9   the format failed (the table restored)
 *   -10  cmdCreateEncryptedPartition: no encrypted partition (flag bit 0),
 *        or the unit's pair of table entries is not within the table;
 *        cmdFormatOrdinaryPartition: a special partition is present (any of
 *        flag bits 0 to 3); nothing written
 *   -11  stopped on request (only for a caller that armed
 *        UdiskStopVolumeFlow): cmdCreateEncryptedPartition with the table
 *        restored, cmdFormatOrdinaryPartition before its layout or its format
 * Trace:
 *   "volume: <phase>\r\n"  as each phase starts, for example "volume: writing
 *       the boot record and layout\r\n", "volume: formatting fat\r\n",
 *       "volume: restoring the partition table\r\n"
 *   "cmdCreateEncryptedPartition no entry pair for LUN N\r\n"  the unit's
 *       entries are not within the table
 *   "volume layout: <step> failed with error <code>: <message>"  a layout
 *       that failed (-8): which step failed and why (<message> is the
 *       system's), and whether the boot record was written already; the
 *       step is one of "locking the volume", "dismounting the volume",
 *       "writing the boot record", "the boot record was written; re-reading
 *       the disk", "... reading the geometry", "... reading the disk's
 *       length", "... setting the layout", "the boot record and the layout
 *       were written; re-reading the disk"
 *   "volume layout: the volume is in use: <who>"  after a refused lock or
 *       dismount, where the system tells who (Linux: mounts, device-mapper
 *       holders, processes that have the disk or a partition open, e.g.
 *       "/dev/sdb1 is mounted on /media/data")
 * Console: progress and error lines go to standard output, never to the
 *   trace sink: "IOCTL_DISK_GET_DRIVE_GEOMETRY " (no line end) each time
 *   the volume is laid out, "Get Partition Table: Failed \r\n" and "Set
 *   Partition Table: Failed \r\n"; on Linux a failed mkfs's complaints go
 *   to standard error.
 * Threads: no other command may use the device while a flow runs. Calls
 *   run on the caller's thread; the formats of one process take turns, so
 *   two flows may run at once on different devices.
 */
UDISK_API int UDISK_CALL cmdCreateEncryptedPartition(const char *path, int fileSystem, const char *label);
UDISK_API int UDISK_CALL cmdFormatOrdinaryPartition(int driveLetter, int fileSystem, const char *label);

/** Stop a running volume flow between its steps.
 *
 * A flow runs for half a minute inside one call; a program that is asked to
 * end meanwhile (Ctrl-C, a termination signal, a closed terminal) should let
 * the step in progress finish and have the partition table put back rather
 * than leave it switched. Opt in with UDISK_STOP_ARM before the flow;
 * UDISK_STOP_NOW then asks the running flow (or the next one) to stop: it
 * checks between its steps and stops at the next check. Callers that never
 * arm get the flows' results as documented at cmdCreateEncryptedPartition.
 * Our own addition (ordinal 80).
 *
 * cmdCreateEncryptedPartition then restores the table as it was read (as
 * after a failure) and returns UDISK_E_CANCELLED (-11), or the restoring
 * write's code with "Set Partition Table: Failed \r\n" when that fails;
 * asked before its first table write it changes nothing; once its second
 * format has begun it finishes (the restore is its last step) and returns
 * 0. cmdFormatOrdinaryPartition returns UDISK_E_CANCELLED before its layout
 * (nothing written) or before its format (the volume then has the new
 * layout and no file system). Either way the flow's claim of the device
 * ends with the call.
 *
 * Armed, the flows also run their helper programs (Linux: mkfs) in a
 * process group of their own, so that an interrupt typed at the terminal
 * reaches the program only and does not cut a format short.
 *
 * `request`: UDISK_STOP_ARM (opt in; an earlier request is forgotten),
 *   UDISK_STOP_NOW (ask the flow to stop; no effect unless armed) or
 *   UDISK_STOP_OFF (opt out and forget a request).
 * Returns:
 *   0   the request was taken
 *   -3  `request` is none of the three (no trace line)
 * Trace:
 *   "volume: stopping on request\r\n"  the flow stops (traced as a phase)
 * Threads: process-wide; any thread may call it at any time, and
 *   UDISK_STOP_NOW is async-signal-safe (one lock-free store): call it from
 *   a signal handler or a console control handler.
 */
#define UDISK_STOP_OFF 0
#define UDISK_STOP_ARM 1
#define UDISK_STOP_NOW 2
UDISK_API int UDISK_CALL UdiskStopVolumeFlow(int request);

/* ---- Passwords. Passwords are byte strings used as given (no terminator,
 * no conversion); only their SM3 digests leave the host. ---- */

/** Log in and out with the user password, or change it.
 *
 * cmdLogin presents the user password: the encrypted partition appears.
 * cmdLogout ends the login. cmdChangePasswd replaces the user password.
 * cmdLogin and cmdChangePasswd need the encrypted partition (flag bit 0;
 * -10 otherwise, nothing sent), and each pauses 500 ms before it reads the
 * device's verification status. After sending, cmdLogin and cmdLogout ask
 * the system to re-read the device (Windows: IOCTL_DISK_UPDATE_PROPERTIES;
 * Linux: the rescan of the target's logical units through sysfs and, on a
 * block node, the partition-table re-read, which need root, and an open of
 * the other units' block nodes, which makes the kernel look at their media
 * and needs only read access to them; any of these is enough). When all are
 * refused, cmdLogin still reads the status: a password the device did not
 * take gives its result as below, one it took -4.
 *
 * `password`: the password's bytes.
 * `length`: its length, 1 to 255 bytes; a length of 0 or less, or above
 *   255, is refused before anything is read or sent. The same holds for
 *   `oldLength` and `newLength`. A departure from the device's host
 *   software, which counted only a length's low 8 bits: it checked a
 *   264-byte password as its first 8 bytes and made a 257-byte new password
 *   a 1-byte one, so a password was silently weaker than the one given.
 * `oldPassword`: the current password's bytes, `oldLength` of them.
 * `oldLength`: its length.
 * `newPassword`: the new password's bytes, `newLength` of them.
 * `newLength`: its length.
 * Returns:
 *   0    the device accepted the password (cmdLogout: logged out); a wrong
 *        password with no attempts left but no refusal flag also gives 0:
 *        the device's answer does not tell them apart
 *   >0   the device did not accept it and reported this count (on the
 *        virtual device, the attempts left), passed on unchanged
 *   -2   the invalid handle
 *   -3   a password is null, or a length is 0 or less or above 255
 *   -4   a transfer failed, the status could not be read after the password
 *        was sent, or the device took the password and the system refused
 *        every re-read
 *   -5   the device refuses every further attempt (locked)
 *   -10  the device has no encrypted partition
 * Trace:
 *   "key is NULL\r\n"  cmdLogin: `password` is null or `length` is zero
 *   "old buffer is NULL\r\n"  cmdChangePasswd: no current password, or a
 *       length is zero
 *   "newp buffer is NULL\r\n"  cmdChangePasswd: `newPassword` is null
 *   "<function> password length N above 255\r\n"  cmdLogin: `length` is
 *       above 255
 *   "<function> old password length N above 255\r\n"  cmdChangePasswd:
 *       `oldLength` is above 255 (and "new password" for `newLength`)
 *   "<function> disk update-properties failed with error <code>: <message>"
 *       cmdLogin, cmdLogout: the system refused the re-read; <message> is
 *       the system's
 *   "cmdHideRWStat IO_in_d failed\r\n"  the status could not be read
 */
UDISK_API int UDISK_CALL cmdLogin(DeviceHandle handle, const unsigned char *password, int length);
UDISK_API int UDISK_CALL cmdLogout(DeviceHandle handle);
UDISK_API int UDISK_CALL cmdChangePasswd(DeviceHandle handle, const unsigned char *oldPassword, int oldLength,
                                         const unsigned char *newPassword, int newLength);

/** Present or change the hidden-area, administrator and configurator passwords.
 *
 * The present forms (cmdHideRWPassword, cmdHideRPassword,
 * cmdAdministratorPassword, cmdVerifyConfiguratorPassword) take a password
 * as cmdLogin does; the change forms (cmdChangeHideRWPassword,
 * cmdChangeHideRPassword, cmdChangeAdministratorPassword,
 * cmdChangeConfiguratorPassword) take the current and the new one as
 * cmdChangePasswd does. HideR opens the hidden area read-only, HideRW
 * read-write; the administrator and configurator passwords guard the
 * device's configuration. Neither form needs a partition flag. Each pauses
 * 500 ms before it reads the device's verification status.
 *
 * `password`: the password's bytes.
 * `length`: its length; only the low 8 bits count (1 to 255 bytes), and a
 *   negative length is refused. The same holds for `oldLength` and
 *   `newLength`.
 * `oldPassword`: the current password's bytes.
 * `oldLength`: its length.
 * `newPassword`: the new password's bytes.
 * `newLength`: its length.
 * Returns:
 *   0   the device accepted the password (see cmdLogin for a wrong one with
 *       no attempts left)
 *   >0  the device did not accept it and reported this count (on the
 *       virtual device, the attempts left)
 *   -2  the invalid handle
 *   -3  a password is null, or a length is zero in its low byte or negative
 *   -4  the password could not be sent, or its status could not be read
 *   -5  the device refuses every further attempt (locked)
 * Trace:
 *   "key is NULL\r\n"  a present form: no password
 *   "old buffer is NULL\r\n"  a change form: no current password, or a
 *       length is zero
 *   "newp buffer is NULL\r\n"  a change form: `newPassword` is null
 *   "<function> IO_out_d failed\r\n"  the password could not be sent
 *       (cmdHideRPassword: the transfer's line only)
 *   "cmdHideRWStat IO_in_d failed\r\n"  the status could not be read
 */
UDISK_API int UDISK_CALL cmdHideRWPassword(DeviceHandle handle, const unsigned char *password, int length);
UDISK_API int UDISK_CALL cmdChangeHideRWPassword(DeviceHandle handle, const unsigned char *oldPassword, int oldLength,
                                                 const unsigned char *newPassword, int newLength);
UDISK_API int UDISK_CALL cmdHideRPassword(DeviceHandle handle, const unsigned char *password, int length);
UDISK_API int UDISK_CALL cmdChangeHideRPassword(DeviceHandle handle, const unsigned char *oldPassword, int oldLength,
                                                const unsigned char *newPassword, int newLength);
UDISK_API int UDISK_CALL cmdAdministratorPassword(DeviceHandle handle, const unsigned char *password, int length);
UDISK_API int UDISK_CALL cmdChangeAdministratorPassword(DeviceHandle handle, const unsigned char *oldPassword,
                                                        int oldLength, const unsigned char *newPassword, int newLength);
UDISK_API int UDISK_CALL cmdVerifyConfiguratorPassword(DeviceHandle handle, const unsigned char *password, int length);
UDISK_API int UDISK_CALL cmdChangeConfiguratorPassword(DeviceHandle handle, const unsigned char *oldPassword,
                                                       int oldLength, const unsigned char *newPassword, int newLength);

/* ---- Configuration. ---- */

/** Tell the device that its configuration is finished.
 *
 * Returns:
 *   0   told
 *   -2  the invalid handle
 *   -4  the transfer failed
 * Trace:
 *   "cmdConfigOver IO_in failed\r\n"  the transfer failed
 */
UDISK_API int UDISK_CALL cmdConfigOver(DeviceHandle handle);

/** Start the device's SM1 update.
 *
 * Returns:
 *   0   started
 *   -2  the invalid handle
 *   -4  the transfer failed
 * Trace: none of its own.
 */
UDISK_API int UDISK_CALL cmdUpdateSM1(DeviceHandle handle);

/** Close the read-only or read-write opening of the hidden area.
 *
 * cmdCloseHideR closes the opening cmdHideRPassword made, cmdCloseHideRW
 * the one cmdHideRWPassword made.
 *
 * Returns:
 *   0   closed
 *   -2  the invalid handle
 *   -4  the transfer failed
 * Trace:
 *   "cmdCloseHideR IO_in failed\r\n"  cmdCloseHideR: the transfer failed
 *   "cmdCloseHideRW IO_in failed\r\n"  cmdCloseHideRW: the transfer failed
 */
UDISK_API int UDISK_CALL cmdCloseHideR(DeviceHandle handle);
UDISK_API int UDISK_CALL cmdCloseHideRW(DeviceHandle handle);

/** Initialise the disk.
 *
 * Returns:
 *   0   the device reports the disk initialised
 *   -1  the device answered otherwise
 *   -2  the invalid handle
 *   -4  the transfer failed
 * Trace: none of its own.
 */
UDISK_API int UDISK_CALL cmdInitUDisk(DeviceHandle handle);

/* ---- Hidden partition I/O and update brackets. ---- */

/** Read and write the hidden partitions.
 *
 * cmdHiddenPartWr and cmdHiddenPartRd write and read the hidden partition,
 * cmdLimitedHiddenPartWr and cmdLimitedHiddenPartRead the limited hidden
 * partition, and cmdHiddenPartRd_OOB reads the spare records of the hidden
 * partition (16 bytes per 512-byte sector: its address and write count).
 * The device takes whole sectors inside the partition and needs the hidden
 * area opened (cmdHideRPassword for reads, cmdHideRWPassword for writes),
 * else it refuses (-4). A failed transfer is tried again up to 5 times,
 * 200 ms apart (about 1 s at most), then -4. Each call is one request: on
 * Linux it must fit the largest transfer the kernel takes for the disk
 * (/sys/block/sdX/queue/max_hw_sectors_kb; 120 KiB for a USB disk), else the
 * system refuses it ("error 22: Invalid argument", -4); transfers of 64 KiB,
 * as the udisk tool makes them, always fit.
 *
 * `address`: the first 1 KiB block (host units; the device is sent twice the
 *   number), below 2^31: doubled, a larger one would wrap past 32 bits to
 *   another sector.
 * `buffer`: `length` bytes: the data to write, or room for the data read.
 * `length`: bytes, sent as the transfer length as it is; not 0, and a whole
 *   number of 512-byte sectors (except for cmdHiddenPartRd_OOB, whose spare
 *   records are 16 bytes a sector): the device refuses another length, so
 *   the call returns -3 at once rather than -4 after the retries.
 * Returns:
 *   0   written or read
 *   -2  the invalid handle
 *   -3  `buffer` is null, `length` is 0 or not a whole number of sectors,
 *       or `address` is 2^31 or more
 *   -4  the transfer failed on every try
 * Trace:
 *   "data buf is NULL\r\n"  `buffer` is null or `length` is 0
 *   "<function> address out of range\r\n"  `address` is 2^31 or more
 *   "<function> length N is not a whole number of 512-byte sectors\r\n"
 *       `length` is not (all but cmdHiddenPartRd_OOB)
 *   "cmdHiddenPartRd IO_in_d success\r\n"  cmdHiddenPartRd: a retry worked
 *   "cmdHiddenPartRd IO_in_d failed\r\n"  cmdHiddenPartRd: the last try failed
 *   "cmdLimitedHiddenPartWr IO_out_d failed\r\n"  the last try failed
 *   "cmdLimitedHiddenPartRead IO_in_d failed\r\n"  the last try failed
 */
UDISK_API int UDISK_CALL cmdHiddenPartWr(DeviceHandle handle, unsigned int address, unsigned char *buffer,
                                         unsigned int length);
UDISK_API int UDISK_CALL cmdHiddenPartRd(DeviceHandle handle, unsigned int address, unsigned char *buffer,
                                         unsigned int length);
UDISK_API int UDISK_CALL cmdHiddenPartRd_OOB(DeviceHandle handle, unsigned int address, unsigned char *buffer,
                                             unsigned int length);
UDISK_API int UDISK_CALL cmdLimitedHiddenPartWr(DeviceHandle handle, unsigned int address, unsigned char *buffer,
                                                unsigned int length);
UDISK_API int UDISK_CALL cmdLimitedHiddenPartRead(DeviceHandle handle, unsigned int address, unsigned char *buffer,
                                                  unsigned int length);

/** Mark the beginning and the end of an update of the hidden data.
 *
 * No handle check of their own: the invalid handle fails the transfer (-4).
 *
 * Returns:
 *   0   marked
 *   -4  the transfer failed
 * Trace:
 *   "cmdBeginUpdateData failed\r\n"  cmdBeginUpdateData: the transfer failed
 *   "cmdEndUpdateData failed\r\n"  cmdEndUpdateData: the transfer failed
 */
UDISK_API int UDISK_CALL cmdBeginUpdateData(DeviceHandle handle);
UDISK_API int UDISK_CALL cmdEndUpdateData(DeviceHandle handle);

/* ---- Add and cut counters. ---- */

/** Read, step and set the add and cut counters.
 *
 * The device counts; the library carries the 32-bit values. cmdGetDataAdd
 * and cmdGetDataCut read a counter; cmdSetDataAdd and cmdSetDataCut step it
 * (add one, take one) and read the new value into `value`: a failed
 * read-back is -4 although the step was made. cmdSetInitialAdd and
 * cmdSetInitialCut set it.
 *
 * `slot`: the counter's slot, 0 to 5.
 * `value`: receives the counter's value (cmdGet..., cmdSetData...); the
 *   value to set (cmdSetInitial...).
 * Returns:
 *   0   done; the value is in `value`
 *   -2  the invalid handle
 *   -3  `slot` is above 5, or `value` is null
 *   -4  a transfer failed
 * Trace:
 *   "flag \r\n"  `slot` is above 5
 *   "buf is NULL \r\n"  `value` is null
 *   "<function> IO_in failed\r\n"  cmdSetDataAdd, cmdSetDataCut: the step failed
 *   "<function> IO_in_d failed\r\n"  cmdGetDataAdd: the read failed
 *       (cmdGetDataCut: the transfer's line only)
 *   "<function> IO_out_d failed\r\n"  cmdSetInitialAdd, cmdSetInitialCut:
 *       the transfer failed
 */
UDISK_API int UDISK_CALL cmdSetDataAdd(DeviceHandle handle, unsigned int slot, unsigned int *value);
UDISK_API int UDISK_CALL cmdGetDataAdd(DeviceHandle handle, unsigned int slot, unsigned int *value);
UDISK_API int UDISK_CALL cmdSetDataCut(DeviceHandle handle, unsigned int slot, unsigned int *value);
UDISK_API int UDISK_CALL cmdGetDataCut(DeviceHandle handle, unsigned int slot, unsigned int *value);
UDISK_API int UDISK_CALL cmdSetInitialAdd(DeviceHandle handle, unsigned int slot, unsigned int value);
UDISK_API int UDISK_CALL cmdSetInitialCut(DeviceHandle handle, unsigned int slot, unsigned int value);

/* ---- SM2 secure channel. The host-side SM2 state (the host key pair, the
 * device keys read for one exchange, the random generators) is one for the
 * process: cmdSendGenerateECKey, cmdSendBuf, cmdUsbSignPcVerify,
 * cmdPCSignUsbVerify, cmdUsbEncPcDec, UdiskLastDeviceVerdict,
 * UdiskImportHostKey and UdiskExportHostKey take turns on one process-wide
 * lock, so threads may call them at once, on one device or several; the
 * host key pair is the one the last cmdSendGenerateECKey or
 * UdiskImportHostKey made, in whatever thread. A host-side SM2 step that
 * fails gives -1, with "error: sm2fun <step>" and OpenSSL's error queue on
 * standard error; if the SM2 curve could not be built when the library was
 * loaded, they give -1 ("error: sm2fun 100"). The per-message secret of the
 * host-side encryption is handed to OpenSSL in a library context of our
 * own: the host application's random generator is never replaced, unlike
 * in the device's host software. ---- */

/** Read random bytes of the device.
 *
 * Uses no host-side SM2 state.
 *
 * `buf`: receives the bytes, `len` of them.
 * `len`: how many; only its low 16 bits count: 1 to 512.
 * Returns:
 *   0   the bytes are in `buf`
 *   -2  the invalid handle
 *   -3  `buf` is null (checked first), or a bad length
 *   -4  the transfer failed
 * Trace:
 *   "rand \r\n"  `buf` is null
 *   "len error \r\n"  a bad length
 *   "cmdGetRandom IO_in_d failed\r\n"  the transfer failed
 */
UDISK_API int UDISK_CALL cmdGetRandom(DeviceHandle handle, unsigned char *buf, unsigned int len /* 1..512 */);

/** Make the device generate a key pair of its own.
 *
 * The device's private key never leaves it. Uses no host-side SM2 state.
 *
 * Returns:
 *   0   generated
 *   -2  the invalid handle
 *   -4  the transfer failed
 * Trace:
 *   "cmdFirmwareToGenerateKeyPair IO_in failed\r\n"  the transfer failed
 */
UDISK_API int UDISK_CALL cmdFirmwareToGenerateKeyPair(DeviceHandle handle);

/** Generate the host key pair and write it to the device.
 *
 * Keeps the new pair as the process's host key (replacing the previous one)
 * and writes public and private key to the device. A pair that cannot be
 * made or fails its check is neither kept nor sent: the previous host key
 * stays.
 *
 * Returns:
 *   0   generated, kept and written
 *   -1  no pair could be made, or it failed its check; or no SM2 curve
 *   -2  the invalid handle
 *   -4  the transfer failed; the new pair stays the host key
 * Trace:
 *   "cmdSendGenerateECKey IO_out_d failed\r\n"  the transfer failed
 * Console: "EC_KEY_check_key Error!\n" on standard output when no pair
 *   could be made.
 * Threads: takes the SM2 lock.
 */
UDISK_API int UDISK_CALL cmdSendGenerateECKey(DeviceHandle handle);

/** Send a buffer encrypted under the device's public key.
 *
 * Encrypts the bytes under the device's public key (read fresh, with a fresh
 * per-message secret) and sends them; the device's decryption is read back
 * and discarded.
 *
 * `buf`: the bytes to send, `nlength` of them.
 * `nlength`: 1 to 132 (the device's host software did not bound it; its
 *   buffers hold 132).
 * Returns:
 *   0   sent and decrypted by the device
 *   -1  the device's key is not on the curve, or the host-side encryption
 *       failed (nothing sent)
 *   -2  the invalid handle
 *   -3  `buf` is null, or `nlength` is not positive or above 132
 *   -4  the key could not be read, or a transfer failed
 * Trace:
 *   " buf is NULL  \r\n"  `buf` is null
 *   " nlength is error  \r\n"  a bad length
 *   "cmdProducePubKey IO_out_d failed\r\n"  the key could not be read
 *   "cmdSendEncryptBuf IO_out_d failed\r\n"  the buffer could not be sent
 *   "cmdRecvDecryptData IO_out_d failed\r\n"  the answer could not be read
 * Console: on standard output "cmdProducePubKey error" when the key read
 *   failed ("Create ecPubKey Failed!\n" before it for a key not on the
 *   curve), "cmdSendEncryptBuf Failed\r\n" or "cmdRecvDecryptData
 *   Failed\r\n" when a transfer failed.
 * Threads: takes the SM2 lock.
 */
UDISK_API int UDISK_CALL cmdSendBuf(DeviceHandle handle, const unsigned char *buf, int nlength /* 1..132 */);

/** Have the device sign an identity and a challenge, and verify the signature.
 *
 * The device signs identity `id` and a fresh 16-byte challenge; the host
 * verifies the signature with the device's public key.
 *
 * `id`: the identity, zero-terminated, 1 to 32 characters. A longer one
 *   makes the call read another from the console until one fits.
 * Returns:
 *   0   the signature is valid
 *   -1  it is invalid or could not be verified
 *   -2  the invalid handle
 *   -3  `id` is null, or empty (found after the key read), or the end of
 *       input came while a shorter identity was read
 *   -4  a transfer failed
 * Trace:
 *   "ID is NULL \r\n"  `id` is null
 *   "nIDLength error \r\n"  `id` is empty
 *   "cmdProducePubKey IO_out_d failed\r\n"  the device's key could not be read
 *   "cmdSendIDAndSignData IO_out_d failed\r\n"  the identity could not be sent
 *   "cmdRecvSignEncryptdata IO_in_d failed\r\n"  the signature could not be
 *       read
 * Console: "SM2_verify Success!\n" on standard output for a valid signature,
 *   else "SM2_verify Failed!\n" or "SM2_verify INNER_ERROR!\n" and "error:
 *   SM2_VERIFY 575" on standard error, then a wait for a key when standard
 *   input is a terminal. An identity longer than 32 characters prints
 *   "Please input the ID data again : " and reads one word from standard
 *   input until it fits.
 * Threads: takes the SM2 lock.
 */
UDISK_API int UDISK_CALL cmdUsbSignPcVerify(DeviceHandle handle, const char *id);

/** Sign the device's identity and message with the host key, for the device to verify.
 *
 * The host signs the device's 5-character identity and 16-byte message with
 * the host key and sends the signature; the device reports its verdict and
 * the host checks its own signature. The result does not say the device's
 * verdict: UdiskLastDeviceVerdict gives it. The first identity attached to
 * a host key stays with it: a later call signs with that identity even when
 * the device changed its own.
 *
 * Returns:
 *   0   the verdict was read and the host's own check passed
 *   1   (a positive answer, not an error) the verdict could not be read but
 *       the own check passed
 *   -1  a failed step or own check
 *   -2  the invalid handle
 *   -4  a transfer failed
 *   -5  no host key in this process (after the device's identity was read)
 * Trace:
 *   "cmdGetIdAndSignData IO_out_d failed\r\n"  the identity could not be read
 *   "cmdSendEncSignData IO_out_d failed\r\n"  the signature could not be sent
 *   "cmdFrimVerifyDataResult IO_out_d failed\r\n"  the verdict could not be
 *       read (result 1)
 * Console: "\nPC verify Result : SM2_verify Success!\n" (or Failed!, or
 *   INNER_ERROR!) on standard output; after some failures a wait for a key
 *   when standard input is a terminal.
 * Threads: takes the SM2 lock.
 */
UDISK_API int UDISK_CALL cmdPCSignUsbVerify(DeviceHandle handle);

/** The device's verdict on the host's last signature.
 *
 * The 4-byte verdict as the last cmdPCSignUsbVerify of this process read it
 * (ordinal 78; our own addition, since cmdPCSignUsbVerify returns 0
 * whatever the verdict says). On the virtual device it is 1, least
 * significant byte first, for a signature it verified, 0 for one it did not.
 *
 * `verdict`: 4 bytes; receives the verdict as the device sent it.
 * Returns:
 *   0   the verdict is in `verdict`
 *   -3  `verdict` is null
 *   -5  that call read no verdict (none was made yet, or it ended before
 *       the read, or the read failed)
 * Trace:
 *   "verdict is NULL \r\n"  `verdict` is null
 * Threads: takes the SM2 lock; any thread's last cmdPCSignUsbVerify counts.
 */
UDISK_API int UDISK_CALL UdiskLastDeviceVerdict(unsigned char *verdict /* 4 bytes */);

/** Have the device encrypt data for the host, and decrypt it with the host key.
 *
 * The device encrypts `len` bytes of its data under the host public key it
 * holds; the host decrypts them with the host key.
 *
 * `out`: `len` + 1 bytes; receives the data and a terminating zero, only on
 *   success.
 * `len`: 1 to 128 (the device's host software did not bound it; its buffers
 *   hold 128).
 * Returns:
 *   0   the data is in `out`
 *   -2  the invalid handle
 *   -3  `out` is null, or `len` is 0, negative or above 128
 *   -4  the transfer failed
 *   -5  no host key in this process (after the device read)
 *   -6  the decryption failed (another key, or a damaged answer)
 * Trace:
 *   "buf is NULL \r\n"  `out` is null
 *   "len error \r\n"  a bad length
 *   "cmdRecvEncryptDataFromUSB IO_in_d failed\r\n"  the transfer failed
 * Console: "error: sm2fun 464" on standard error when the decryption failed.
 * Threads: takes the SM2 lock.
 */
UDISK_API int UDISK_CALL cmdUsbEncPcDec(DeviceHandle handle, unsigned char *out /* len + 1 bytes */,
                                        int len /* 1..128 */);

/** Load or save the host key pair as DER bytes.
 *
 * The bytes are a PKCS#8 PrivateKeyInfo, so that the pair outlives the
 * process: a program stores them where it likes (the library writes no
 * file) and loads them in a later run. Our own additions (ordinals 76 and
 * 77). UdiskImportHostKey replaces the process's host key; the device must
 * hold the same pair (each cmdSendGenerateECKey replaces it there). On
 * failure the host key stays as it was and no OpenSSL errors are left
 * queued. No identity comes with the key: the next cmdPCSignUsbVerify
 * attaches the device's. UdiskExportHostKey writes the pair into `der`;
 * the bytes hold the private key: wipe them after use.
 *
 * `der`: UdiskImportHostKey: the bytes, `len` of them; UdiskExportHostKey:
 *   room for `capacity` bytes, or NULL with `capacity` 0 to ask for the
 *   length.
 * `len`: the number of bytes, positive.
 * `capacity`: the size of `der`.
 * Returns:
 *   0   UdiskImportHostKey: loaded
 *   >0  UdiskExportHostKey: the length of the key in bytes (138 for the keys
 *       the library makes), written unless `der` is NULL
 *   -1  UdiskImportHostKey: the bytes are not exactly one PKCS#8 structure,
 *       the key is not on the SM2 curve (an SM2 key, or an EC key of the
 *       named SM2 group), its scalar is not in 1..n-1 or its public key is
 *       not its own; UdiskExportHostKey: the encoding failed
 *   -3  UdiskImportHostKey: `der` is null or `len` not positive;
 *       UdiskExportHostKey: `der` is null with a capacity, or `capacity`
 *       is negative or smaller than the length (nothing written)
 *   -5  UdiskExportHostKey: no host key yet
 * Trace: none of its own.
 * Threads: takes the SM2 lock.
 */
UDISK_API int UDISK_CALL UdiskImportHostKey(const unsigned char *der, int len);
UDISK_API int UDISK_CALL UdiskExportHostKey(unsigned char *der, int capacity);

#ifdef __cplusplus
}
#endif

#endif /* UDISKAPI_H */
