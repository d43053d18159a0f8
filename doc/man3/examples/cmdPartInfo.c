/* SPDX-License-Identifier: Apache-2.0 */
#include <stdio.h>
#include <udiskapi.h>

/* Says which special partitions the device has. */
int
print_partitions(DeviceHandle handle)
{
    unsigned char flags;
    int r;

    if ((r = cmdPartInfo(handle, &flags)) != UDISK_OK) {
        fprintf(stderr, "cmdPartInfo: %s\n", UdiskResultText(r));
        return r;
    }
    printf("encrypted partition: %s\n", flags & 1 ? "yes" : "no");
    printf("CD-ROM partition:    %s\n", flags & 2 ? "yes" : "no");
    return 0;
}
