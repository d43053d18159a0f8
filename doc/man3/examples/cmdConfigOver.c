/* SPDX-License-Identifier: Apache-2.0 */
#include <stdio.h>
#include <string.h>
#include <udiskapi.h>

/* Ends provisioning: the configurator's password, then the end mark. */
int
finish_configuration(DeviceHandle handle, const char *config_password)
{
    int r = cmdVerifyConfiguratorPassword(handle,
        (const unsigned char *)config_password, (int)strlen(config_password));

    if (r == UDISK_OK)
        r = cmdConfigOver(handle);
    if (r != UDISK_OK)
        fprintf(stderr, "configuration: %s\n",
            r > 0 ? "wrong password" : UdiskResultText(r));
    return r;
}
