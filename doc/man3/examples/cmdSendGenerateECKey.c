/* SPDX-License-Identifier: Apache-2.0 */
#include <stdio.h>
#include <udiskapi.h>

/*
 * Gives host and device a new host key pair; UdiskExportHostKey(3)
 * keeps it for later runs.
 */
int
new_host_key(DeviceHandle handle)
{
    int r = cmdSendGenerateECKey(handle);

    if (r == UDISK_E_TRANSFER)
        fprintf(stderr, "the device did not take the key, "
                        "though this process uses it\n");
    else if (r != UDISK_OK)
        fprintf(stderr, "cmdSendGenerateECKey: %s\n", UdiskResultText(r));
    return r;
}
