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
 * several threads. OpenDevice, CloseDevice, SetTraceSink, UdiskResultText and
 * UdiskVersion may be called from any thread at any time.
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
 * nor reads.
 *
 * Platform notes:
 *  - Windows (UDiskApi.dll, 32-bit): exports carry plain undecorated names
 *    under fixed ordinals; UDISK_CALL is __cdecl, and callbacks (TraceSink,
 *    ProgressCallback) must be declared with it too. DeviceHandle is a
 *    HANDLE-sized value. wchar_t is 16 bits: a TraceSink receives UTF-16
 *    text. Narrow texts in (paths, descriptor strings) use the ANSI code
 *    page; cmdGetDevVenderProduct writes the OEM (console) code page.
 *  - Linux (libudiskapi.so): the same names, no ordinals; DeviceHandle is
 *    pointer-sized. wchar_t is 32 bits: a TraceSink receives UTF-32 text.
 *    Narrow texts in and out are UTF-8.
 *  The characters of every trace line are the same on both platforms; only
 *  the width of wchar_t differs.
 */
#ifndef UDISKAPI_H
#define UDISKAPI_H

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
#define UDISK_E_ANSWER (-1)       /* device answered, but not as required; host-side SM2 step failed */
#define UDISK_E_HANDLE (-2)       /* invalid handle, path not opened, or close refused */
#define UDISK_E_ARGUMENT (-3)     /* null buffer, zero or out-of-range length or selector */
#define UDISK_E_TRANSFER (-4)     /* pass-through refused by the system, or non-zero SCSI status */
#define UDISK_E_REFUSED (-5)      /* no further password attempts; or no host key pair yet */
#define UDISK_E_DECRYPT (-6)      /* host-side SM2 decryption failed */
#define UDISK_E_IMAGE_SIZE (-6)   /* image file of 4 GiB or more */
#define UDISK_E_IMAGE_FILE (-7)   /* image file could not be opened, sized or read */
#define UDISK_E_LAYOUT (-8)       /* boot record and layout not written; table restored */
#define UDISK_E_FORMAT (-9)       /* format failed; table restored */
#define UDISK_E_NO_PARTITION (-10) /* the device lacks the partition the operation needs */
#define UDISK_E_CANCELLED (-11)   /* the progress callback asked to stop */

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

/* Installs the process-wide trace receiver and returns the previous one; NULL
 * removes it. Without a receiver the lines are dropped. A line for a system
 * refusal reads "<what> failed with error <code>: <the system's message>".
 * Our own addition (ordinal 72): the device's host software had no setter. */
UDISK_API TraceSink UDISK_CALL SetTraceSink(TraceSink sink);

/* The meaning of a result code in English words, for messages: "success" for
 * UDISK_OK, a text for each UDISK_E_* code, one for every positive value (an
 * answer, not an error) and one for codes the library does not return. A code
 * with different meanings in different commands (-5, -6) names each meaning.
 * Never NULL; the text is static (not to be freed) and the call is safe from
 * any thread. Ordinal 74. */
UDISK_API const char *UDISK_CALL UdiskResultText(int code);

/* The library's version as "MAJOR.MINOR.PATCH", e.g. "1.0.0": static text,
 * never NULL, nothing to free. The shared library's SONAME carries MAJOR
 * (libudiskapi.so.1); UDiskApi.dll carries the version in its VERSIONINFO
 * resource. Ordinal 75. */
UDISK_API const char *UDISK_CALL UdiskVersion(void);

/* Opens a device for reading and writing (shared with other openers) and
 * returns its handle, or UDISK_INVALID_HANDLE when it cannot; nothing tells
 * why, so check the handle. `path`: a SCSI generic or block node on Linux
 * ("/dev/sg2", "/dev/sdb"; the user needs read-write access to it), a volume
 * on Windows ("\\\\.\\E:"), or "virtual:<directory>" for the virtual device
 * kept in that directory (created with the factory state when missing; an
 * unreadable or unknown state fails). Nothing is sent to the device. */
UDISK_API DeviceHandle UDISK_CALL OpenDevice(const char *path);
/* Closes a handle: 0, or -2 when the system refuses, the handle is closed
 * already, was never opened or is the invalid value. The value must not be
 * used afterwards (commands refuse it with -4). */
UDISK_API int UDISK_CALL CloseDevice(DeviceHandle handle);

/* ---- Identity queries: read-only, each one vendor command. ---- */

/* Positive result: the device's capacity in 512-byte sectors; -2, or -4
 * ("cmdGetTotalSectorCnt failed\r\n"). Tell success from failure by the
 * sign. A count above 2^31-1 cannot be told from an error code here: it
 * returns -1 ("cmdGetTotalSectorCnt sector count above 2^31-1\r\n");
 * UdiskGetTotalSectorCount64 gives every count. */
UDISK_API int UDISK_CALL cmdGetTotalSectorCnt(DeviceHandle handle);
/* The device's total sector count (the device reports 32 bits: 0 to
 * 4294967295) in *count. Returns 0, or -2 (invalid handle), -3 (null count),
 * -4 (transfer failed); *count is written only on success. Ordinal 73. */
UDISK_API int UDISK_CALL UdiskGetTotalSectorCount64(DeviceHandle handle, uint64_t *count);
/* Positive (or zero) result: the index of the logical unit that carries the
 * encrypted partition; -4 ("cmdGetLunIdx failed\r\n"); an index above 2^31-1
 * returns -1 (traced). No handle check of its own: the invalid handle fails
 * the transfer (-4, not -2). */
UDISK_API int UDISK_CALL cmdGetLunIdx(DeviceHandle handle);
/* The 8-byte chip id into `id`: 0; null `id` -3 ("id buffer is NULL\r\n");
 * -4 ("cmdGetChipid IO_in_d failed\r\n"). */
UDISK_API int UDISK_CALL cmdGetChipid(DeviceHandle handle, unsigned char *id /* 8 bytes */);
/* The 8 bytes of the firmware version (ASCII on the virtual device,
 * "V1.0.0.1", not terminated): 0; -4 ("cmdGetFirmwareVersion IO_in_d
 * failed\r\n"). A null buffer is refused with -3, as the neighbouring
 * queries do (the device's host software did not check it). */
UDISK_API int UDISK_CALL cmdGetFirmwareVersion(DeviceHandle handle, unsigned char *version /* 8 bytes */);
/* The USB vendor id, product id and 9-byte serial number (ASCII, not
 * terminated): 0; any null pointer -3 ("sn is NULL\r\n"); -4
 * ("cmdGetDevVidPidSn IO_in_d failed\r\n"). */
UDISK_API int UDISK_CALL cmdGetDevVidPidSn(DeviceHandle handle, unsigned short *vid, unsigned short *pid,
                                           unsigned char *sn /* 9 bytes, not terminated */);
/* The vendor and product strings, up to 15 characters each, in the OEM
 * (console) code page on Windows and UTF-8 on Linux; at most 15 bytes are
 * written to each buffer, the terminator only where it fits (pass 16 zeroed
 * bytes for a terminated text). 0; null `vendor` -3 ("uVender is NULL\r\n"),
 * null `product` -3 ("uProduct is NULL\r\n"); -4. */
UDISK_API int UDISK_CALL cmdGetDevVenderProduct(DeviceHandle handle, char *vendor /* 15 bytes */,
                                                char *product /* 15 bytes */);
/* The maker check: 0 when the device's 5-byte tag equals the library's
 * (a build setting, UDISK_DEVICE_TAG), -1 when it differs or is shorter;
 * -4 ("cmdIsQueltDev IO_in_d failed\r\n"). Reads only; changes nothing. */
UDISK_API int UDISK_CALL cmdIsQueltDev(DeviceHandle handle);

/* ---- Descriptor provisioning and resets. ---- */

/* Writes the USB identity: product id, vendor id (1 to 65535 each) and a
 * serial number of up to 9 ASCII characters (zero-terminated). 0; a zero
 * `pid` -3 ("pid is NULL\r\n"), zero `vid` -3 ("vid is NULL\r\n"), null `sn`
 * -3 ("sn is NULL\r\n"), `sn` longer than 9 -3 without a line; -4. */
UDISK_API int UDISK_CALL cmdSetPidVidSnVersionVendorProductdescriptor(DeviceHandle handle, unsigned short pid,
                                                                      unsigned short vid, const char *sn);
/* Writes the vendor and product strings, zero-terminated texts of up to 15
 * bytes each in the ANSI code page on Windows, UTF-8 on Linux. 0; null
 * `vendor` -3 ("vendor is NULL\r\n"), null `product` -3 ("product is
 * NULL\r\n"), a text longer than 15 bytes -3 without a line; -4. Windows
 * reads them back in the OEM code page, so only texts both spell alike read
 * back unchanged. Two calls must not overlap (a conversion buffer of the
 * process). */
UDISK_API int UDISK_CALL cmdSetVendorProductdescriptor(DeviceHandle handle, const char *vendor,
                                                       const char *product);
/* Resets the device's USB interface: 0; -4 ("cmdUSBReset IO_in failed\r\n").
 * The device ends its login and opened hidden areas. */
UDISK_API int UDISK_CALL cmdUSBReset(DeviceHandle handle);
/* Resets the controller: 0 after the invalid-handle check, whatever the
 * transfer did (a restarting controller may drop off before it answers). */
UDISK_API int UDISK_CALL cmdChipReset(DeviceHandle handle);

/* ---- Partition table and flags. Hidden sizes and addresses are in host
 * units of 1 KiB (half the device's sector numbers). ---- */

/* The partition table: `count` entries of 2 bytes each into `table` (room
 * for 8), in the device's order; the bytes' meaning is the device's. 0; a
 * null pointer -3 ("tbl is NULL\r\n"); -4 ("cmdGetPartTbl IO_in_d
 * failed\r\n"). A device that reports more than 8 entries gets -4 ("cmdGetPartTbl
 * partition count N above 8\r\n") and nothing is copied, rather than a copy
 * past the caller's 16 bytes. */
UDISK_API int UDISK_CALL cmdGetPartTbl(DeviceHandle handle, unsigned char *table /* 16 bytes */,
                                       unsigned char *count);
/* Replaces the first `count` (1 to 8) entries and the entry count; the rest
 * of the device's table block is written back as read. Flushes the handle's
 * cached data first. 0; null `table` or `count` 0 -3 ("tbl is NULL\r\n"),
 * `count` above 8 -3; -4 ("cmdGetPartTbl IO_in_d failed\r\n" or
 * "cmdSetPartTbl IO_out_d failed\r\n"). */
UDISK_API int UDISK_CALL cmdSetPartTbl(DeviceHandle handle, const unsigned char *table, unsigned char count);
/* The partition flags into `flags`: bit 0 the encrypted partition exists,
 * bit 1 the CD-ROM partition exists, bits 0-3 any special partition. 0; null
 * -3; -4. */
UDISK_API int UDISK_CALL cmdPartInfo(DeviceHandle handle, unsigned char *flags);
/* Gives the device two bytes of partition information, passed through: 0;
 * -4 ("cmdSetPartInfo IO_out_d failed\r\n"). */
UDISK_API int UDISK_CALL cmdSetPartInfo(DeviceHandle handle, unsigned char a, unsigned char b);
/* Temporary read-only mode on (`flag` non-zero) or off: 0; -4. */
UDISK_API int UDISK_CALL cmdUpdataTempReadOnly(DeviceHandle handle, int flag);
/* Size of the hidden partition in KiB into `size` (zeroed first): 0; null
 * -3; -4. */
UDISK_API int UDISK_CALL cmdGetHidePartSize(DeviceHandle handle, unsigned int *size);
/* Size of the whole hidden storage in KiB (the highest hidden address) into
 * `maxAddress` (zeroed first): 0; null -3 ("data buf is NULL\r\n"); -4. */
UDISK_API int UDISK_CALL cmdHiddenPartMaxLBA(DeviceHandle handle, unsigned int *maxAddress);
/* Size of the limited hidden partition in KiB: the hidden storage less the
 * hidden partition. 0; null -3; either query's failure code as it came. */
UDISK_API int UDISK_CALL cmdGetLimitedHidePartSize(DeviceHandle handle, unsigned int *size);
/* Makes the hidden partition `point` KiB large; the limited one takes the
 * rest. Data is not moved. 0; -4 ("cmdHidePartitionPoints failed\r\n"). A
 * point of 2^31 or more is refused with -3 ("cmdHidePartitionPoints point N
 * out of range\r\n"): its device address would wrap past 32 bits. */
UDISK_API int UDISK_CALL cmdHidePartitionPoints(DeviceHandle handle, unsigned int point);

/*
 * CD-ROM image writing. Sends the file `path` (narrow text: ANSI code page on
 * Windows, UTF-8 on Linux; opened for reading, sharing read and write,
 * without waiting: a FIFO without a writer is refused at once) from
 * its start in chunks of 64 KiB at device sectors 0, 128, 256, ...; the last
 * chunk is filled up with zeros. After each chunk `progress` (may be NULL) is
 * called with `user` unchanged, the bytes written so far (at most the total)
 * and the file's size. The call returns on the caller's thread when the
 * image is written or the write ends.
 * Results: 0 written (an empty file sends nothing); -2 invalid handle; -4 a
 * chunk or the partition query failed; -6 the file is 4 GiB or larger; -7
 * the file could not be opened, sized or read, it is no regular file (a
 * FIFO, a device, a directory, a file of /proc or /sys; traced "cmdWriteISO
 * image is a FIFO, not a regular file\r\n" and so on, nothing sent), or it
 * ended before its size was reached (it shrank during the write); -10 (cmdWriteISO) the device has
 * no CD-ROM partition, checked before the file is opened; -11 the callback
 * asked to stop. A write that ends part way leaves the area partly written:
 * write the whole image again. The file is closed before the call returns.
 */
UDISK_API int UDISK_CALL cmdWriteISO(DeviceHandle handle, const char *path, ProgressCallback progress, int user);
/* The same into the device's restore image area, without the partition check. */
UDISK_API int UDISK_CALL cmdWriteRestoreISO(DeviceHandle handle, const char *path, ProgressCallback progress,
                                            int user);

/* ---- Volume preparation. Both flows erase the volume: they write a fresh master
 * boot record (our own bootstrap, a disk signature from the clock) and a
 * layout of one partition of type 0x07 from sector 128 that ends within the
 * disk, then quick-format it. They open the volume themselves (no handle is
 * passed), close and reopen it around their pauses (about 21 s and 9.5 s in
 * all, besides the formats), and lock and dismount it while they write; no
 * other command may use the device meanwhile. Calls run on the caller's
 * thread; formats of one process are serialised.
 *
 * fileSystem: UDISK_FS_FAT ("fat": FAT12 or FAT16), UDISK_FS_FAT32, UDISK_FS_NTFS.
 * label: the volume label (narrow text); FAT takes 11 bytes in the OEM code
 * page, NTFS 32 characters; a label the format refuses fails the format.
 *
 * Console: progress and error lines go to standard output
 * ("IOCTL_DISK_GET_DRIVE_GEOMETRY ", "Get Partition Table: Failed \r\n",
 * "Set Partition Table: Failed \r\n"), never to the TraceSink. The TraceSink
 * gets one line as each phase starts, beginning with "volume: " (for example
 * "volume: writing the boot record and layout\r\n", "volume: formatting fat\r\n",
 * "volume: restoring the partition table\r\n").
 *
 * Platforms:
 *  - Windows: path "\\.\X:"; the lock and dismount are FSCTL_LOCK_VOLUME and
 *    FSCTL_DISMOUNT_VOLUME, the format is fmifs.dll's FormatEx on "X:".
 *  - Linux: path the disk's block node ("/dev/sdb"). The lock is an exclusive
 *    open of the whole disk: when the disk or one of its partitions is mounted
 *    or held by someone, the flow fails (the library never unmounts anything).
 *    The format runs mkfs.fat or mkfs.ntfs (dosfstools, ntfs-3g) on the new
 *    partition's node. A drive letter X of cmdFormatOrdinaryPartition stands
 *    for the device path in the environment variable UDISK_DRIVE_X (for
 *    example UDISK_DRIVE_E=/dev/sdb); unset, the flow returns -2.
 *  - Virtual device ("virtual:<directory>"): the volume is the image file
 *    volume.img of the directory; formats need the Linux mkfs tools. ---- */
#define UDISK_FS_FAT 0
#define UDISK_FS_FAT32 1
#define UDISK_FS_NTFS 2

/*
 * Creates the encrypted partition of the unit behind `path`: switches the
 * device's partition table for a first pass (boot record, layout, FAT format
 * of the companion area), a second pass (the same with `fileSystem` on the
 * unit's partition) and restores the table as it was read. Returns 0; -2 path
 * not opened (also when a reopen part way fails: the table is then restored
 * through one more open); -3 null label; -10 no encrypted partition (flag bit 0), or the
 * unit's pair of table entries is not within the table (nothing written);
 * -8 layout or -9 format failed, with the table restored; or the code of a
 * failed partition-table or LUN query. When restoring the table fails,
 * "Set Partition Table: Failed \r\n" is printed and that write's code returned.
 */
UDISK_API int UDISK_CALL cmdCreateEncryptedPartition(const char *path, int fileSystem, const char *label);

/*
 * Lays out and formats the ordinary volume of drive letter `driveLetter`
 * (low byte). Returns 0; -2 the drive's path not opened; -3 null label;
 * -10 a special partition is present (any of flag bits 0 to 3; nothing
 * written); -8 layout failed; -9 format failed; or cmdPartInfo's code.
 */
UDISK_API int UDISK_CALL cmdFormatOrdinaryPartition(int driveLetter, int fileSystem, const char *label);

/* ---- User password. Passwords are byte strings used as given (no
 * terminator, no conversion); only the low 8 bits of each length count, so
 * 1 to 255 bytes (256 counts as 0); a negative length, like one whose low
 * byte is zero, is refused with -3 before anything is read or sent. The same
 * holds for every password below. Only their SM3 digests leave the host.
 *
 * Results of the password commands: 0 the device accepted the password; -5
 * it refuses every further attempt (locked); a positive number: it did not
 * accept it and reported this count (on the virtual device, the attempts
 * left), passed on unchanged. A wrong password with no attempts left but no
 * refusal flag also gives 0: the device's answer does not tell them apart.
 * -4 after the password was sent means the status could not be read
 * ("cmdHideRWStat IO_in_d failed\r\n" for every kind). Each pauses 500 ms
 * before its status query. ---- */

/* Presents the user password: the encrypted partition appears. Needs the
 * encrypted partition (flag bit 0; -10 otherwise, nothing sent); a null
 * password or zero length -3 ("key is NULL\r\n"). After sending it, asks the
 * system to re-read the device (Windows: IOCTL_DISK_UPDATE_PROPERTIES;
 * Linux: the rescan of the target's logical units through sysfs and, on a
 * block node, the partition-table re-read, which need root, and an open of
 * the other units' block nodes, which makes the kernel look at their media
 * and needs only read access to them; any of these is enough): all refused,
 * the line "cmdLogin disk update-properties failed with error <code>: <the
 * system's message>", and the status is still read: a password the device
 * did not take gives its result as above, one it took -4. */
UDISK_API int UDISK_CALL cmdLogin(DeviceHandle handle, const unsigned char *password, int length);
/* Ends the login, then the same system request as cmdLogin: 0; -4 when the
 * command or the system request failed (then "cmdLogout disk update-properties
 * failed with error <code>: <the system's message>"). */
UDISK_API int UDISK_CALL cmdLogout(DeviceHandle handle);
/* Changes the user password. Null `oldPassword` or a zero length -3 ("old
 * buffer is NULL\r\n"); null `newPassword` -3 ("newp buffer is NULL\r\n");
 * needs the encrypted partition (-10). Results as above. */
UDISK_API int UDISK_CALL cmdChangePasswd(DeviceHandle handle, const unsigned char *oldPassword, int oldLength,
                                         const unsigned char *newPassword, int newLength);

/* ---- Hidden-area and role passwords, configuration commands. The present
 * forms (cmd...Password) take a password as cmdLogin does ("key is NULL\r\n");
 * the change forms (cmdChange...Password) take the current and the new one as
 * cmdChangePasswd does. Results as for the user password; neither form needs
 * a partition flag. HideR opens the hidden area read-only, HideRW
 * read-write; the administrator and configurator passwords guard the
 * device's configuration. A failed send is -4 with "<function> IO_out_d
 * failed\r\n" (cmdHideRPassword: the transfer's line only). ---- */
UDISK_API int UDISK_CALL cmdHideRWPassword(DeviceHandle handle, const unsigned char *password, int length);
UDISK_API int UDISK_CALL cmdChangeHideRWPassword(DeviceHandle handle, const unsigned char *oldPassword,
                                                 int oldLength, const unsigned char *newPassword, int newLength);
UDISK_API int UDISK_CALL cmdHideRPassword(DeviceHandle handle, const unsigned char *password, int length);
UDISK_API int UDISK_CALL cmdChangeHideRPassword(DeviceHandle handle, const unsigned char *oldPassword,
                                                int oldLength, const unsigned char *newPassword, int newLength);
UDISK_API int UDISK_CALL cmdAdministratorPassword(DeviceHandle handle, const unsigned char *password, int length);
UDISK_API int UDISK_CALL cmdChangeAdministratorPassword(DeviceHandle handle, const unsigned char *oldPassword,
                                                        int oldLength, const unsigned char *newPassword,
                                                        int newLength);
UDISK_API int UDISK_CALL cmdVerifyConfiguratorPassword(DeviceHandle handle, const unsigned char *password,
                                                       int length);
UDISK_API int UDISK_CALL cmdChangeConfiguratorPassword(DeviceHandle handle, const unsigned char *oldPassword,
                                                       int oldLength, const unsigned char *newPassword,
                                                       int newLength);
/* Tells the device that its configuration is finished: 0; -4 ("cmdConfigOver
 * IO_in failed\r\n"). */
UDISK_API int UDISK_CALL cmdConfigOver(DeviceHandle handle);
/* Starts the device's SM1 update: 0; -4. */
UDISK_API int UDISK_CALL cmdUpdateSM1(DeviceHandle handle);
/* Closes the read-only (HideR) or read-write (HideRW) opening of the hidden
 * area: 0; -4 ("cmdCloseHideR IO_in failed\r\n", "cmdCloseHideRW IO_in
 * failed\r\n"). */
UDISK_API int UDISK_CALL cmdCloseHideR(DeviceHandle handle);
UDISK_API int UDISK_CALL cmdCloseHideRW(DeviceHandle handle);
/* Initialises the disk: 0 when the device reports it initialised, -1 when it
 * answers otherwise; -4. */
UDISK_API int UDISK_CALL cmdInitUDisk(DeviceHandle handle);

/* ---- Hidden partition I/O and update brackets. `address`: the first 1 KiB
 * block (host units; the device is sent twice the number). `length`: bytes,
 * sent as the transfer length as it is; the device takes whole sectors
 * inside the partition and needs the hidden area opened (cmdHideRPassword
 * for reads, cmdHideRWPassword for writes), else it refuses (-4). Null
 * `buffer` or zero `length` -3 ("data buf is NULL\r\n"). An address of 2^31 or
 * more is refused with -3 ("<function> address out of range\r\n"): doubled,
 * it would wrap past 32 bits to another sector. A failed transfer is tried
 * again up to 5 times, 200 ms apart (about 1 s at most), then -4; the read
 * traces "cmdHiddenPartRd IO_in_d success\r\n" after a retry that worked and
 * "cmdHiddenPartRd IO_in_d failed\r\n" after the last, the limited ones
 * "<function> IO_out_d failed\r\n" / "IO_in_d failed\r\n" after the last.
 * cmdHiddenPartRd_OOB reads the spare records of the hidden partition
 * (16 bytes per 512-byte sector: its address and write count). Each call is
 * one request: on Linux it must fit the largest transfer the kernel takes
 * for the disk (/sys/block/sdX/queue/max_hw_sectors_kb; 120 KiB for a USB
 * disk), else the system refuses it ("error 22: Invalid argument", -4);
 * transfers of 64 KiB, as the udisk tool makes them, always fit. ---- */
UDISK_API int UDISK_CALL cmdHiddenPartWr(DeviceHandle handle, unsigned int address, unsigned char *buffer,
                                         unsigned int length);
UDISK_API int UDISK_CALL cmdHiddenPartRd(DeviceHandle handle, unsigned int address, unsigned char *buffer,
                                         unsigned int length);
UDISK_API int UDISK_CALL cmdHiddenPartRd_OOB(DeviceHandle handle, unsigned int address, unsigned char *buffer,
                                             unsigned int length);
UDISK_API int UDISK_CALL cmdLimitedHiddenPartWr(DeviceHandle handle, unsigned int address, unsigned char *buffer,
                                                unsigned int length);
UDISK_API int UDISK_CALL cmdLimitedHiddenPartRead(DeviceHandle handle, unsigned int address,
                                                  unsigned char *buffer, unsigned int length);
/* Mark the beginning and end of an update of the hidden data: 0; -4
 * ("cmdBeginUpdateData failed\r\n", "cmdEndUpdateData failed\r\n"). No handle
 * check of their own: the invalid handle fails the transfer (-4). */
UDISK_API int UDISK_CALL cmdBeginUpdateData(DeviceHandle handle);
UDISK_API int UDISK_CALL cmdEndUpdateData(DeviceHandle handle);

/* ---- Add and cut counters, slots 0 to 5 (above: -3, "flag \r\n"); a null
 * `value` -3 ("buf is NULL \r\n"). The device counts; the library carries the
 * 32-bit values. cmdSetDataAdd and cmdSetDataCut step the counter (add one,
 * take one) and read the new value into `value`: a failed read-back is -4
 * although the step was made. cmdGet... read, cmdSetInitial... set. Failures
 * -4 ("<function> IO_in failed\r\n", "IO_in_d failed\r\n", "IO_out_d
 * failed\r\n"; cmdGetDataCut: the transfer's line only). ---- */
UDISK_API int UDISK_CALL cmdSetDataAdd(DeviceHandle handle, unsigned int slot, unsigned int *value);
UDISK_API int UDISK_CALL cmdGetDataAdd(DeviceHandle handle, unsigned int slot, unsigned int *value);
UDISK_API int UDISK_CALL cmdSetDataCut(DeviceHandle handle, unsigned int slot, unsigned int *value);
UDISK_API int UDISK_CALL cmdGetDataCut(DeviceHandle handle, unsigned int slot, unsigned int *value);
UDISK_API int UDISK_CALL cmdSetInitialAdd(DeviceHandle handle, unsigned int slot, unsigned int value);
UDISK_API int UDISK_CALL cmdSetInitialCut(DeviceHandle handle, unsigned int slot, unsigned int value);

/* ---- SM2 secure channel. The host-side SM2 state (the host key pair, the
 * device keys read for one exchange, the random generators) is one for the
 * process: cmdSendGenerateECKey, cmdSendBuf, cmdUsbSignPcVerify,
 * cmdPCSignUsbVerify, cmdUsbEncPcDec, UdiskImportHostKey and
 * UdiskExportHostKey take turns on one process-wide lock, so threads may call
 * them at once, on one device or several; the host key pair is the one the
 * last cmdSendGenerateECKey or UdiskImportHostKey made, in whatever thread.
 * cmdGetRandom and cmdFirmwareToGenerateKeyPair use no host-side state.
 * A host-side SM2 step that fails gives -1, with "error: sm2fun <step>" and
 * OpenSSL's error queue on standard error; if the SM2 curve could not be
 * built when the library was loaded, they give -1 ("error: sm2fun 100").
 * The per-message secret of the host-side encryption is handed to OpenSSL in
 * a library context of our own: the host application's random generator is
 * never replaced, unlike in the device's host software. ---- */

/* `len` (only its low 16 bits count; 1 to 512) random bytes of the device
 * into `buf`: 0; null `buf` -3 ("rand \r\n", checked first); bad length -3
 * ("len error \r\n"); -4 ("cmdGetRandom IO_in_d failed\r\n"). */
UDISK_API int UDISK_CALL cmdGetRandom(DeviceHandle handle, unsigned char *buf, unsigned int len /* 1..512 */);
/* The device generates a new key pair of its own (its private key never
 * leaves it): 0; -4 ("cmdFirmwareToGenerateKeyPair IO_in failed\r\n"). */
UDISK_API int UDISK_CALL cmdFirmwareToGenerateKeyPair(DeviceHandle handle);
/* Generates the host key pair, keeps it as the process's host key (replacing
 * the previous one) and writes public and private key to the device: 0; -4
 * ("cmdSendGenerateECKey IO_out_d failed\r\n"; the new pair stays the host
 * key). A pair that cannot be made or fails its check is neither kept nor
 * sent: -1 with "EC_KEY_check_key Error!\n" on standard output, the previous
 * host key stays. */
UDISK_API int UDISK_CALL cmdSendGenerateECKey(DeviceHandle handle);
/* Encrypts `nlength` (1 to 132) bytes under the device's public key (read
 * fresh, with a fresh per-message secret) and sends them; the device's
 * decryption is read back and discarded. 0;
 * null `buf` -3 (" buf is NULL  \r\n");
 * `nlength` not positive or above 132 -3 (" nlength is error  \r\n"; the
 * device's host software did not bound it, its buffers hold 132); the key
 * read's code (-4; -1 for a key not on the curve, "Create ecPubKey
 * Failed!\n" on standard output), with "cmdProducePubKey error" on standard
 * output; -1 when the host-side encryption fails, nothing sent; -4 with
 * "cmdSendEncryptBuf Failed\r\n" or "cmdRecvDecryptData Failed\r\n" on
 * standard output. */
UDISK_API int UDISK_CALL cmdSendBuf(DeviceHandle handle, const unsigned char *buf, int nlength /* 1..132 */);
/* The device signs identity `id` (zero-terminated, 1 to 32 characters) and a
 * fresh 16-byte challenge; the host verifies the signature with the device's
 * public key. 0 valid, with "SM2_verify Success!\n" on standard output; -1
 * invalid or unverifiable ("SM2_verify Failed!\n" or "SM2_verify
 * INNER_ERROR!\n", "error: SM2_VERIFY 575" on standard error), then a wait
 * for a key when standard input is a terminal; -4 for a failed transfer.
 * Null `id` -3 ("ID is NULL \r\n"); an empty one -3 ("nIDLength error \r\n")
 * after the key read. Reads the console: an identity longer than 32
 * characters prints "Please input the ID data again : " and reads one word
 * from standard input until it fits (-3 at end of input). */
UDISK_API int UDISK_CALL cmdUsbSignPcVerify(DeviceHandle handle, const char *id);
/* The host signs the device's 5-character identity and 16-byte message with
 * the host key and sends the signature; the device reports its verdict and
 * the host checks its own signature. 0 verdict read and own check passed; 1
 * (a positive answer, not an error) the verdict could not be read but the
 * own check passed; -5 no host key in this process (after the device's
 * identity was read); -1 a failed step or own check; -4 a failed transfer.
 * Prints "\nPC verify Result : SM2_verify Success!\n" (or Failed!, or
 * INNER_ERROR!) on standard output, and after some failures waits for a key
 * when standard input is a terminal. The first identity attached to a host
 * key stays with it: a later call signs with that identity even when the
 * device changed its own. */
UDISK_API int UDISK_CALL cmdPCSignUsbVerify(DeviceHandle handle);
/* The device's 4-byte verdict on the host's signature as the last
 * cmdPCSignUsbVerify of this process read it (ordinal 78; our own addition,
 * since cmdPCSignUsbVerify returns 0 whatever the verdict says): 0 with the
 * bytes as the device sent them in `verdict`; null `verdict` -3 ("verdict is
 * NULL \r\n"); -5 when that call read no verdict (none was made yet, or it
 * ended before the read, or the read failed). Takes the SM2 lock. */
UDISK_API int UDISK_CALL UdiskLastDeviceVerdict(unsigned char *verdict /* 4 bytes */);
/* The device encrypts `len` (1 to 128) bytes of its data under the host
 * public key it holds; the host decrypts them with the host key into `out`
 * (`len` bytes and a terminating zero). 0; null `out` -3 ("buf is NULL
 * \r\n"); `len` 0, negative or above 128 -3 ("len error \r\n"; the device's
 * host software did not bound it, its buffers hold 128); -4
 * ("cmdRecvEncryptDataFromUSB IO_in_d failed\r\n"); -5 no host key in this
 * process (after the device read); -6 decryption failed (another key, or a
 * damaged answer; "error: sm2fun 464" on standard error). `out` is written
 * only on success. */
UDISK_API int UDISK_CALL cmdUsbEncPcDec(DeviceHandle handle, unsigned char *out /* len + 1 bytes */,
                                        int len /* 1..128 */);

/* ---- The host key pair as DER bytes (PKCS#8 PrivateKeyInfo), so that it
 * outlives the process: a program stores the bytes where it likes (the
 * library writes no file) and loads them in a later run. Our own additions;
 * they take the SM2 lock like the commands above. ---- */

/* Loads a host key pair (ordinal 76), replacing the process's host key; the
 * device must hold the same pair (each cmdSendGenerateECKey replaces it
 * there). 0; null `der` or `len` not positive -3; -1 when the bytes are not
 * exactly one PKCS#8 structure, the key is not on the SM2 curve (an SM2 key,
 * or an EC key of the named SM2 group), its scalar is not in 1..n-1 or its
 * public key is not its own. On failure the host key stays as it was and no
 * OpenSSL errors are left queued. No identity comes with the key: the next
 * cmdPCSignUsbVerify attaches the device's. */
UDISK_API int UDISK_CALL UdiskImportHostKey(const unsigned char *der, int len);
/* Writes the host key pair (ordinal 77) as a PKCS#8 PrivateKeyInfo into
 * `der` and returns its length in bytes (a positive answer; 138 for the keys
 * the library makes).
 * `der` NULL with `capacity` 0 only returns the length. -5 no host key yet;
 * -3 `der` NULL with a capacity, `capacity` negative or smaller than the
 * length (nothing written); -1 encoding failed. The bytes hold the private
 * key: wipe them after use. */
UDISK_API int UDISK_CALL UdiskExportHostKey(unsigned char *der, int capacity);

#ifdef __cplusplus
}
#endif

#endif /* UDISKAPI_H */
