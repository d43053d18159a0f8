/* SPDX-License-Identifier: Apache-2.0 */
#include <stdio.h>
#include <udiskapi.h>

/* Starts the device's SM1 update. */
int
start_sm1_update(DeviceHandle handle)
{
    int r = cmdUpdateSM1(handle);

    if (r != UDISK_OK)
        fprintf(stderr, "cmdUpdateSM1: %s\n", UdiskResultText(r));
    return r;
}
