/* SPDX-License-Identifier: Apache-2.0 */
#include <stdio.h>
#include <string.h>
#include <udiskapi.h>

/* Opens the hidden area for reading and writing, then closes it. */
int
open_hidden_area(DeviceHandle handle, const char *hide_rw_password)
{
    int r = cmdHideRWPassword(handle, (const unsigned char *)hide_rw_password,
        (int)strlen(hide_rw_password));

    if (r == UDISK_E_REFUSED)
        fprintf(stderr, "locked: the device takes no more attempts\n");
    else if (r > 0)
        fprintf(stderr, "wrong password, %d attempts left\n", r);
    else if (r != UDISK_OK)
        fprintf(stderr, "cmdHideRWPassword: %s\n", UdiskResultText(r));
    if (r != UDISK_OK)
        return r;
    /* ... cmdHiddenPartWr, cmdHiddenPartRd ... */
    return cmdCloseHideRW(handle);
}
