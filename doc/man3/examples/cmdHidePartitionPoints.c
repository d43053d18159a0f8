/* SPDX-License-Identifier: Apache-2.0 */
#include <stdio.h>
#include <udiskapi.h>

/* Splits the hidden storage into two halves. */
int
split_hidden_storage(DeviceHandle handle)
{
    unsigned int storage;
    int r;

    if ((r = cmdHiddenPartMaxLBA(handle, &storage)) == UDISK_OK)
        r = cmdHidePartitionPoints(handle, storage / 2);
    if (r != UDISK_OK)
        fprintf(stderr, "split: %s\n", UdiskResultText(r));
    return r;
}
