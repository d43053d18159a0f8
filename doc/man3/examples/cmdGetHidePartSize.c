/* SPDX-License-Identifier: Apache-2.0 */
#include <stdio.h>
#include <udiskapi.h>

/* Prints the sizes of the hidden storage and its partitions, in KiB. */
int
print_hidden_sizes(DeviceHandle handle)
{
    unsigned int hidden, limited, storage;
    int r;

    if ((r = cmdGetHidePartSize(handle, &hidden)) == UDISK_OK &&
        (r = cmdGetLimitedHidePartSize(handle, &limited)) == UDISK_OK)
        r = cmdHiddenPartMaxLBA(handle, &storage);
    if (r != UDISK_OK) {
        fprintf(stderr, "hidden sizes: %s\n", UdiskResultText(r));
        return r;
    }
    printf(
        "hidden %u KiB + limited %u KiB = %u KiB\n", hidden, limited, storage);
    return hidden + limited == storage ? 0 : -1;
}
