/* SPDX-License-Identifier: Apache-2.0 */
#include <stdio.h>
#include <string.h>
#include <udiskapi.h>

/* Logs in (the encrypted partition appears) and out again. */
int
log_in_and_out(DeviceHandle handle, const char *user_password)
{
    int r = cmdLogin(handle, (const unsigned char *)user_password,
        (int)strlen(user_password));

    if (r > 0) {
        fprintf(stderr, "wrong password, %d attempts left\n", r);
        return r;
    }
    if (r != UDISK_OK) {
        fprintf(stderr, "cmdLogin: %s\n", UdiskResultText(r));
        return r;
    }
    /* ... work on the encrypted partition ... */
    if ((r = cmdLogout(handle)) != UDISK_OK)
        fprintf(stderr, "cmdLogout: %s\n", UdiskResultText(r));
    return r;
}
