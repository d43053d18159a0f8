/* SPDX-License-Identifier: Apache-2.0 */
#include <stdio.h>
#include <udiskapi.h>

/* Prints the partition table's entries, two bytes each. */
int
print_partition_table(DeviceHandle handle)
{
    unsigned char table[16], count;
    int i, r;

    if ((r = cmdGetPartTbl(handle, table, &count)) != UDISK_OK) {
        fprintf(stderr, "cmdGetPartTbl: %s\n", UdiskResultText(r));
        return r;
    }
    for (i = 0; i < count; i++)
        printf("entry %d: %02X %02X\n", i, table[2 * i], table[2 * i + 1]);
    return 0;
}
