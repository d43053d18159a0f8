/* SPDX-License-Identifier: Apache-2.0 */
#include <stdio.h>
#include <udiskapi.h>

/* Tells why a call failed: the system, the device's status, or another cause.
 */
int
explain_failure(DeviceHandle handle)
{
    unsigned char id[8];
    UdiskCallInfo info;
    int r = cmdGetChipid(handle, id);

    /* Only size is set beforehand; the other fields stay uninitialised until UdiskLastCallInfo
       succeeds. */
    info.size = sizeof info;
    /* Asked straight after cmdGetChipid, with no library call between, so info describes that call
       while r keeps its result. */
    if (UdiskLastCallInfo(&info) != UDISK_OK)
        return -1;
    /* Both sources must agree: UDISK_OK with any category but UDISK_WHY_SUCCESS gives -1. */
    if (r == UDISK_OK)
        return info.category == UDISK_WHY_SUCCESS ? 0 : -1;
    if (info.category == UDISK_WHY_SYSTEM)
        fprintf(stderr, "%s: the system refused: %s (error %d)\n",
            info.exportName, info.systemText, info.systemError);
    else if (info.category == UDISK_WHY_DEVICE_STATUS)
        fprintf(stderr, "%s: the device answered status %d, sense key %d\n",
            info.exportName, info.scsiStatus, info.senseKey);
    else
        fprintf(stderr, "%s: %s\n", info.exportName,
            UdiskResultTextFor(r, info.exportName));
    return r;
}
