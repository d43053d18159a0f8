/* SPDX-License-Identifier: Apache-2.0 */
#include <stdio.h>
#include <udiskapi.h>

/* Prints the chip id as 16 hexadecimal digits. */
int
print_chip_id(DeviceHandle handle)
{
    unsigned char id[8];
    int i, r;

    if ((r = cmdGetChipid(handle, id)) != UDISK_OK) {
        fprintf(stderr, "cmdGetChipid: %s\n", UdiskResultText(r));
        return r;
    }
    for (i = 0; i < 8; i++)
        printf("%02X", id[i]);
    printf("\n");
    return 0;
}
