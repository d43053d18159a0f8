/* SPDX-License-Identifier: Apache-2.0 */
#include <stdio.h>
#include <udiskapi.h>

/* Passes on the two bytes of partition information of a plan. */
int
set_partition_info(
    DeviceHandle handle, unsigned char first, unsigned char second)
{
    int r = cmdSetPartInfo(handle, first, second);

    if (r != UDISK_OK)
        fprintf(stderr, "cmdSetPartInfo: %s\n", UdiskResultText(r));
    return r;
}
