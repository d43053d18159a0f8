/* SPDX-License-Identifier: Apache-2.0 */
#include <udiskapi.h>

/*
 * Restarts the controller. The result only tells the handle was valid:
 * ask the device something afterwards to know that it is back.
 */
int
restart_controller(DeviceHandle handle)
{
    unsigned char flags;
    int r;

    if ((r = cmdChipReset(handle)) != UDISK_OK)
        return r;
    return cmdPartInfo(handle, &flags);
}
