/* SPDX-License-Identifier: Apache-2.0 */
#include <inttypes.h>
#include <stdio.h>
#include <udiskapi.h>

/* Prints the capacity; every count fits UdiskGetTotalSectorCount64. */
int
print_capacity(DeviceHandle handle)
{
    uint64_t sectors;
    int r;

    if ((r = UdiskGetTotalSectorCount64(handle, &sectors)) != 0) {
        fprintf(stderr, "UdiskGetTotalSectorCount64: %s\n", UdiskResultText(r));
        return r;
    }
    printf("%" PRIu64 " sectors (%" PRIu64 " MiB)\n", sectors, sectors / 2048);
    /* The older call returns the same count, up to 2^31-1. */
    return cmdGetTotalSectorCnt(handle) == (int)sectors ? 0 : -1;
}
