/* SPDX-License-Identifier: Apache-2.0 */
/*
 * A program as Microsoft's toolchain builds it: compiled for the MSVC ABI,
 * linked with the download's UDiskApi.lib and no C runtime. It opens the
 * virtual device "virtual:device" (a directory beside it) and prints the
 * library's version, the device's capacity and the maker check:
 * "1.0.0 7864320 0".
 */
#include <udiskapi.h>

__declspec(dllimport) void *__stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(void *file, const void *data, unsigned long length,
                                              unsigned long *written, void *overlapped);
__declspec(dllimport) void __stdcall ExitProcess(unsigned int status);

static void put(const char *text) {
    unsigned long length = 0, written = 0;
    while (text[length] != '\0') length++;
    WriteFile(GetStdHandle((unsigned long)-11 /* STD_OUTPUT_HANDLE */), text, length, &written, 0);
}

static void put_number(int value) {
    char digits[16];
    int at = 15;
    unsigned int magnitude = value < 0 ? 0u - (unsigned int)value : (unsigned int)value;
    digits[at] = '\0';
    do {
        digits[--at] = (char)('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) digits[--at] = '-';
    put(digits + at);
}

void start(void) {
    DeviceHandle device = OpenDevice("virtual:device");
    if (device == UDISK_INVALID_HANDLE) {
        put("cannot open virtual:device\n");
        ExitProcess(2);
    }
    put(UdiskVersion());
    put(" ");
    put_number(cmdGetTotalSectorCnt(device));
    put(" ");
    put_number(cmdIsQueltDev(device));
    put("\n");
    ExitProcess(CloseDevice(device) == UDISK_OK ? 0 : 1);
}
