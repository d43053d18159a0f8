/* SPDX-License-Identifier: Apache-2.0 */
#include <stdio.h>
#include <string.h>
#include <udiskapi.h>

/* Replaces a record of the hidden partition between update marks. */
int
update_record(DeviceHandle handle, const char *hide_rw_password)
{
    /* The text takes 9 bytes; the initialiser zeroes the other 1015, and sizeof passes all 1024. */
    static unsigned char record[1024] = "version 2";
    int r, ended;

    r = cmdHideRWPassword(handle, (const unsigned char *)hide_rw_password,
        (int)strlen(hide_rw_password));
    if (r != UDISK_OK)
        return r;
    if ((r = cmdBeginUpdateData(handle)) != UDISK_OK) {
        fprintf(stderr, "cmdBeginUpdateData: %s\n", UdiskResultText(r));
        cmdCloseHideRW(handle);
        return r;
    }
    r = cmdHiddenPartWr(handle, 0, record, sizeof record);
    /* The end mark and the close follow even a failed write; ended is kept apart so that r
       survives. */
    ended = cmdEndUpdateData(handle);
    cmdCloseHideRW(handle);
    /* The write's error outranks the end mark's. */
    return r != UDISK_OK ? r : ended;
}
