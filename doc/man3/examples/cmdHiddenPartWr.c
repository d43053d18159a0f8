/* SPDX-License-Identifier: Apache-2.0 */
#include <stdio.h>
#include <string.h>
#include <udiskapi.h>

/* Stores 4 KiB at hidden block 16 (1 KiB units) and reads them back. */
int
store_hidden_block(DeviceHandle handle, const char *hide_rw_password)
{
    static unsigned char data[4096], back[4096];
    int r;

    r = cmdHideRWPassword(handle, (const unsigned char *)hide_rw_password,
        (int)strlen(hide_rw_password));
    if (r != UDISK_OK)
        return r;
    memset(data, 0xA5, sizeof data);
    r = cmdHiddenPartWr(handle, 16, data, sizeof data);
    if (r == UDISK_OK)
        r = cmdHiddenPartRd(handle, 16, back, sizeof back);
    if (r != UDISK_OK)
        fprintf(stderr, "hidden block: %s\n", UdiskResultText(r));
    else if (memcmp(data, back, sizeof data) != 0)
        r = -1;
    cmdCloseHideRW(handle);
    return r;
}
