/* SPDX-License-Identifier: Apache-2.0 */
#include <stdio.h>
#include <udiskapi.h>

/* Fills a 32-byte nonce from the device's random generator. */
int
device_nonce(DeviceHandle handle, unsigned char nonce[32])
{
    int r = cmdGetRandom(handle, nonce, 32);

    if (r != UDISK_OK)
        fprintf(stderr, "cmdGetRandom: %s\n", UdiskResultText(r));
    return r;
}
