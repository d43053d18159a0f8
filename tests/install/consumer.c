/* SPDX-License-Identifier: Apache-2.0 */
/* A program of a library user: the installed header and library only. */
#include <stdio.h>
#include <udiskapi.h>

int main(int argc, char **argv) {
    DeviceHandle device = argc == 2 ? OpenDevice(argv[1]) : UDISK_INVALID_HANDLE;
    if (device == UDISK_INVALID_HANDLE) return 2;
    printf("%s %d %d\n", UdiskVersion(), cmdGetTotalSectorCnt(device), cmdIsQueltDev(device));
    return CloseDevice(device) == UDISK_OK ? 0 : 1;
}
