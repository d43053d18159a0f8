/* SPDX-License-Identifier: Apache-2.0 */
#include <stdio.h>
#include <udiskapi.h>

/* Initialises the disk. */
int
initialise_disk(DeviceHandle handle)
{
    int r = cmdInitUDisk(handle);

    if (r == UDISK_E_ANSWER)
        fprintf(stderr, "the device did not initialise the disk\n");
    else if (r != UDISK_OK)
        fprintf(stderr, "cmdInitUDisk: %s\n", UdiskResultText(r));
    return r;
}
