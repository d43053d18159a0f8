/* SPDX-License-Identifier: Apache-2.0 */
#include <stdio.h>
#include <string.h>
#include <udiskapi.h>

/* Reads a hidden block through the read-only opening; closes it. */
int
peek_hidden_area(DeviceHandle handle, const char *hide_r_password)
{
    unsigned char block[1024];
    int r, closed;

    r = cmdHideRPassword(handle, (const unsigned char *)hide_r_password,
        (int)strlen(hide_r_password));
    if (r != UDISK_OK) {
        fprintf(stderr, "cmdHideRPassword: %s\n",
            r > 0 ? "wrong password" : UdiskResultText(r));
        return r;
    }
    r = cmdHiddenPartRd(handle, 0, block, sizeof block);
    /* Close it whatever the read did. */
    closed = cmdCloseHideR(handle);
    return r != UDISK_OK ? r : closed;
}
