/* SPDX-License-Identifier: Apache-2.0 */
#include <stdio.h>
#include <udiskapi.h>

/* Prints the logical unit of the encrypted partition. */
int
print_encrypted_unit(DeviceHandle handle)
{
    int lun = cmdGetLunIdx(handle);

    if (lun < 0) {
        fprintf(stderr, "cmdGetLunIdx: %s\n", UdiskResultText(lun));
        return lun;
    }
    printf("the encrypted partition is on LUN %d\n", lun);
    return 0;
}
