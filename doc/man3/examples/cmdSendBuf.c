/* SPDX-License-Identifier: Apache-2.0 */
#include <stdio.h>
#include <string.h>
#include <udiskapi.h>

/* Sends a message that only the device can read. */
int
send_sealed(DeviceHandle handle, const char *message)
{
    size_t length = strlen(message);
    int r;

    if (length == 0 || length > 132)
        return UDISK_E_ARGUMENT;
    r = cmdSendBuf(handle, (const unsigned char *)message, (int)length);
    if (r != UDISK_OK)
        fprintf(stderr, "cmdSendBuf: %s\n", UdiskResultText(r));
    return r;
}
