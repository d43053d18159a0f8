/* SPDX-License-Identifier: Apache-2.0 */
#include <stdio.h>
#include <udiskapi.h>

/* Keeps the device read-only while a check runs, then writable. */
int
check_read_only(DeviceHandle handle)
{
    int r;

    if ((r = cmdUpdataTempReadOnly(handle, 1)) != UDISK_OK) {
        fprintf(stderr, "read-only on: %s\n", UdiskResultText(r));
        return r;
    }
    /* ... the check ... */
    if ((r = cmdUpdataTempReadOnly(handle, 0)) != UDISK_OK)
        fprintf(stderr, "read-only off: %s\n", UdiskResultText(r));
    return r;
}
