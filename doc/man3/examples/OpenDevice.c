/* SPDX-License-Identifier: Apache-2.0 */
#include <stdio.h>
#include <udiskapi.h>

/* Opens path ("/dev/sg2", "virtual:/tmp/dev") and closes it again. */
int
open_and_close(const char *path)
{
    DeviceHandle handle = OpenDevice(path);
    int r;

    if (handle == UDISK_INVALID_HANDLE) {
        fprintf(stderr, "%s: cannot open it (see the trace)\n", path);
        return UDISK_E_HANDLE;
    }
    /* ... commands on handle ... */
    if ((r = CloseDevice(handle)) != UDISK_OK)
        fprintf(stderr, "CloseDevice: %s\n", UdiskResultText(r));
    return r;
}
