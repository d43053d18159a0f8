/*
 * UDiskApi: host-side interface of the secure USB flash disk.
 *
 * Flat C interface, caller-cleans (cdecl) calling convention. Every command
 * takes the DeviceHandle returned by OpenDevice and returns a ResultCode:
 * 0 on success, a negative UDISK_E_* code on failure, or a positive answer
 * where the command's documentation says so.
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

/* Handle of an opened device; UDISK_INVALID_HANDLE (all bits set) on failure. */
typedef void *DeviceHandle;
#define UDISK_INVALID_HANDLE ((DeviceHandle)(~(size_t)0))

/* Result codes. */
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

/* Receiver of diagnostic lines (zero-terminated wide text, most ending in "\r\n"). */
typedef void(UDISK_CALL *TraceSink)(const wchar_t *line);

/*
 * Progress of image writing: (user value, bytes written so far, total bytes),
 * called after every chunk; return 1 to go on, anything else to stop.
 * The two byte counts are unsigned 32-bit values passed as int: an image
 * between 2 and 4 GiB gives counts of 2^31 and more, which arrive negative
 * unless read as (unsigned int). Declared with UDISK_CALL (cdecl).
 */
typedef int(UDISK_CALL *ProgressCallback)(int user, int written, int total);

/* Installs the process-wide trace receiver (NULL removes it); returns the previous one. */
UDISK_API TraceSink UDISK_CALL SetTraceSink(TraceSink sink);

/* The meaning of a result code in English words, for messages: "success" for
 * UDISK_OK, a text for each UDISK_E_* code, one for every positive value (an
 * answer, not an error) and one for codes the library does not return. A code
 * with different meanings in different commands (-5, -6) names each meaning.
 * Never NULL; the text is static (not to be freed) and the call is safe from
 * any thread. Ordinal 74. */
UDISK_API const char *UDISK_CALL UdiskResultText(int code);

/* The library's version as "MAJOR.MINOR.PATCH": static text, never NULL. */
UDISK_API const char *UDISK_CALL UdiskVersion(void);

/* Device handle. A path of the form "virtual:<directory>" opens the virtual device. */
UDISK_API DeviceHandle UDISK_CALL OpenDevice(const char *path);
UDISK_API int UDISK_CALL CloseDevice(DeviceHandle handle);

/* Identity queries. */

/* The device's total sector count as a positive result. A count above
 * 2^31-1 cannot be told from an error code here: it returns -1 (traced);
 * UdiskGetTotalSectorCount64 gives every count. */
UDISK_API int UDISK_CALL cmdGetTotalSectorCnt(DeviceHandle handle);
/* The device's total sector count (the device reports 32 bits: 0 to
 * 4294967295) in *count. Returns 0, or -2 (invalid handle), -3 (null count),
 * -4 (transfer failed); *count is written only on success. Ordinal 73. */
UDISK_API int UDISK_CALL UdiskGetTotalSectorCount64(DeviceHandle handle, uint64_t *count);
/* Index of the logical unit that carries the encrypted partition, as a
 * positive result; an index above 2^31-1 returns -1 (traced). No handle
 * check of its own: the invalid handle fails the transfer (-4). */
UDISK_API int UDISK_CALL cmdGetLunIdx(DeviceHandle handle);
UDISK_API int UDISK_CALL cmdGetChipid(DeviceHandle handle, unsigned char *id /* 8 bytes */);
UDISK_API int UDISK_CALL cmdGetFirmwareVersion(DeviceHandle handle, unsigned char *version /* 8 bytes */);
UDISK_API int UDISK_CALL cmdGetDevVidPidSn(DeviceHandle handle, unsigned short *vid, unsigned short *pid,
                                           unsigned char *sn /* 9 bytes, not terminated */);
UDISK_API int UDISK_CALL cmdGetDevVenderProduct(DeviceHandle handle, char *vendor /* 15 bytes */,
                                                char *product /* 15 bytes */);
UDISK_API int UDISK_CALL cmdIsQueltDev(DeviceHandle handle);

/* Descriptor provisioning and resets. */
UDISK_API int UDISK_CALL cmdSetPidVidSnVersionVendorProductdescriptor(DeviceHandle handle, unsigned short pid,
                                                                      unsigned short vid, const char *sn);
UDISK_API int UDISK_CALL cmdSetVendorProductdescriptor(DeviceHandle handle, const char *vendor,
                                                       const char *product);
UDISK_API int UDISK_CALL cmdUSBReset(DeviceHandle handle);
UDISK_API int UDISK_CALL cmdChipReset(DeviceHandle handle);

/* Partition table and flags. Hidden sizes and addresses are in host units (half the device's). */
UDISK_API int UDISK_CALL cmdGetPartTbl(DeviceHandle handle, unsigned char *table /* 16 bytes */,
                                       unsigned char *count);
UDISK_API int UDISK_CALL cmdSetPartTbl(DeviceHandle handle, const unsigned char *table, unsigned char count);
UDISK_API int UDISK_CALL cmdPartInfo(DeviceHandle handle, unsigned char *flags);
UDISK_API int UDISK_CALL cmdSetPartInfo(DeviceHandle handle, unsigned char a, unsigned char b);
UDISK_API int UDISK_CALL cmdUpdataTempReadOnly(DeviceHandle handle, int flag);
UDISK_API int UDISK_CALL cmdGetHidePartSize(DeviceHandle handle, unsigned int *size);
UDISK_API int UDISK_CALL cmdHiddenPartMaxLBA(DeviceHandle handle, unsigned int *maxAddress);
UDISK_API int UDISK_CALL cmdGetLimitedHidePartSize(DeviceHandle handle, unsigned int *size);
UDISK_API int UDISK_CALL cmdHidePartitionPoints(DeviceHandle handle, unsigned int point);

/*
 * CD-ROM image writing. Sends the file `path` (narrow text: ANSI code page on
 * Windows, UTF-8 on Linux; opened for reading, sharing read and write) from
 * its start in chunks of 64 KiB at device sectors 0, 128, 256, ...; the last
 * chunk is filled up with zeros. After each chunk `progress` (may be NULL) is
 * called with `user` unchanged, the bytes written so far (at most the total)
 * and the file's size. The call returns on the caller's thread when the
 * image is written or the write ends.
 * Results: 0 written (an empty file sends nothing); -2 invalid handle; -4 a
 * chunk or the partition query failed; -6 the file is 4 GiB or larger; -7
 * the file could not be opened, sized or read, or it ended before its size
 * was reached (it shrank during the write); -10 (cmdWriteISO) the device has
 * no CD-ROM partition, checked before the file is opened; -11 the callback
 * asked to stop. A write that ends part way leaves the area partly written:
 * write the whole image again. The file is closed before the call returns.
 */
UDISK_API int UDISK_CALL cmdWriteISO(DeviceHandle handle, const char *path, ProgressCallback progress, int user);
/* The same into the device's restore image area, without the partition check. */
UDISK_API int UDISK_CALL cmdWriteRestoreISO(DeviceHandle handle, const char *path, ProgressCallback progress,
                                            int user);

/* User password. Only the low 8 bits of each length count (1 to 255 bytes);
 * a negative length, like one whose low byte is zero, is refused with -3
 * before anything is read or sent. The same holds for every password below. */
UDISK_API int UDISK_CALL cmdLogin(DeviceHandle handle, const unsigned char *password, int length);
UDISK_API int UDISK_CALL cmdLogout(DeviceHandle handle);
UDISK_API int UDISK_CALL cmdChangePasswd(DeviceHandle handle, const unsigned char *oldPassword, int oldLength,
                                         const unsigned char *newPassword, int newLength);

/* Hidden-area and role passwords, configuration commands. */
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
UDISK_API int UDISK_CALL cmdConfigOver(DeviceHandle handle);
UDISK_API int UDISK_CALL cmdUpdateSM1(DeviceHandle handle);
UDISK_API int UDISK_CALL cmdCloseHideR(DeviceHandle handle);
UDISK_API int UDISK_CALL cmdCloseHideRW(DeviceHandle handle);
UDISK_API int UDISK_CALL cmdInitUDisk(DeviceHandle handle);

/* Hidden partition I/O (addresses in host units) and update brackets. */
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
UDISK_API int UDISK_CALL cmdBeginUpdateData(DeviceHandle handle);
UDISK_API int UDISK_CALL cmdEndUpdateData(DeviceHandle handle);

/* Add and cut counters, slots 0 to 5. */
UDISK_API int UDISK_CALL cmdSetDataAdd(DeviceHandle handle, unsigned int slot, unsigned int *value);
UDISK_API int UDISK_CALL cmdGetDataAdd(DeviceHandle handle, unsigned int slot, unsigned int *value);
UDISK_API int UDISK_CALL cmdSetDataCut(DeviceHandle handle, unsigned int slot, unsigned int *value);
UDISK_API int UDISK_CALL cmdGetDataCut(DeviceHandle handle, unsigned int slot, unsigned int *value);
UDISK_API int UDISK_CALL cmdSetInitialAdd(DeviceHandle handle, unsigned int slot, unsigned int value);
UDISK_API int UDISK_CALL cmdSetInitialCut(DeviceHandle handle, unsigned int slot, unsigned int value);

/* SM2 secure channel. The host-side SM2 state (the host key pair, the
 * device keys read for one exchange, the random generators) is one for the
 * process: cmdSendGenerateECKey, cmdSendBuf, cmdUsbSignPcVerify,
 * cmdPCSignUsbVerify and cmdUsbEncPcDec take turns on one process-wide lock,
 * so threads may call them at once, on one device or several. The host key
 * pair is the one the last cmdSendGenerateECKey made, in whatever thread.
 * cmdGetRandom and cmdFirmwareToGenerateKeyPair use no host-side state. */
UDISK_API int UDISK_CALL cmdGetRandom(DeviceHandle handle, unsigned char *buf, unsigned int len /* 1..512 */);
UDISK_API int UDISK_CALL cmdFirmwareToGenerateKeyPair(DeviceHandle handle);
UDISK_API int UDISK_CALL cmdSendGenerateECKey(DeviceHandle handle);
UDISK_API int UDISK_CALL cmdSendBuf(DeviceHandle handle, const unsigned char *buf, int nlength /* 1..132 */);
UDISK_API int UDISK_CALL cmdUsbSignPcVerify(DeviceHandle handle, const char *id);
UDISK_API int UDISK_CALL cmdPCSignUsbVerify(DeviceHandle handle);
UDISK_API int UDISK_CALL cmdUsbEncPcDec(DeviceHandle handle, unsigned char *out /* len + 1 bytes */,
                                        int len /* 1..128 */);

/* The host key pair as DER bytes (PKCS#8 PrivateKeyInfo), so that it outlives the process. */
UDISK_API int UDISK_CALL UdiskImportHostKey(const unsigned char *der, int len);
UDISK_API int UDISK_CALL UdiskExportHostKey(unsigned char *der, int capacity);

#ifdef __cplusplus
}
#endif

#endif /* UDISKAPI_H */
