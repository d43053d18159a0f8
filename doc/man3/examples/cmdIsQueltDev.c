/* SPDX-License-Identifier: Apache-2.0 */
#include <stdio.h>
#include <udiskapi.h>

/* Goes on only with one of the maker's devices. */
int
require_maker_device(DeviceHandle handle)
{
    int r = cmdIsQueltDev(handle);

    if (r == UDISK_E_ANSWER)
        fprintf(stderr, "not one of the maker's devices\n");
    else if (r != UDISK_OK)
        fprintf(stderr, "cmdIsQueltDev: %s\n", UdiskResultText(r));
    return r;
}
