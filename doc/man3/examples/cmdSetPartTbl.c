/* SPDX-License-Identifier: Apache-2.0 */
#include <stdio.h>
#include <udiskapi.h>

/*
 * Writes the table back as it was read: the pattern of any change,
 * which keeps the entries it does not mean to touch.
 */
int
rewrite_partition_table(DeviceHandle handle)
{
    unsigned char table[16], count;
    int r;

    if ((r = cmdGetPartTbl(handle, table, &count)) == UDISK_OK)
        r = cmdSetPartTbl(handle, table, count);
    if (r != UDISK_OK)
        fprintf(stderr, "partition table: %s\n", UdiskResultText(r));
    return r;
}
