/* SPDX-License-Identifier: Apache-2.0 */
#include <stdio.h>
#include <string.h>
#include <udiskapi.h>

/* Refuses a library older than the 1.x this program was written for. */
int
check_version(void)
{
    const char *version = UdiskVersion();

    printf("UDiskApi %s\n", version);
    return strncmp(version, "1.", 2) == 0 ? 0 : -1;
}
