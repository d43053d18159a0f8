/* SPDX-License-Identifier: Apache-2.0 */
#include <stdio.h>
#include <udiskapi.h>

static void UDISK_CALL
print_request(const UdiskWireRecord *record)
{
    int i;

    fprintf(stderr, "%s cdb:", record->exportName);
    for (i = 0; i < record->cdbLength; i++)
        fprintf(stderr, " %02x", record->cdb[i]);
    fprintf(stderr, " status %d, %u us\n", record->scsiStatus,
        record->microseconds);
}

/* Shows the command block of a chip id query; removes the receiver again. */
int
show_requests(DeviceHandle handle)
{
    unsigned char id[8];
    WireReceiver previous = UdiskSetWireReceiver(print_request);
    int r = cmdGetChipid(handle, id);

    UdiskSetWireReceiver(previous);
    return r;
}
