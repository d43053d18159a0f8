/* SPDX-License-Identifier: Apache-2.0 */
#include <stdio.h>
#include <udiskapi.h>

/* Sets the add counter of slot 2 to 100, steps it once and reads it. */
int
count_once(DeviceHandle handle)
{
    unsigned int stepped, read;
    int r;

    if ((r = cmdSetInitialAdd(handle, 2, 100)) == UDISK_OK &&
        (r = cmdSetDataAdd(handle, 2, &stepped)) == UDISK_OK)
        r = cmdGetDataAdd(handle, 2, &read);
    if (r != UDISK_OK) {
        fprintf(stderr, "counter: %s\n", UdiskResultText(r));
        return r;
    }
    printf("add counter 2: %u\n", read);
    return stepped == read ? 0 : -1;
}
