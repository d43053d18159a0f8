/* SPDX-License-Identifier: Apache-2.0 */
#include <stdio.h>
#include <string.h>
#include <udiskapi.h>

/* Prints -5 as a password command and as an SM2 command mean it. */
int
print_shared_meanings(void)
{
    const char *login = UdiskResultTextFor(UDISK_E_REFUSED, "cmdLogin");
    const char *sign =
        UdiskResultTextFor(UDISK_E_REFUSED, "cmdPCSignUsbVerify");

    printf("cmdLogin: %s (%s)\n", login,
        UdiskResultName(UDISK_E_REFUSED, "cmdLogin"));
    printf("cmdPCSignUsbVerify: %s\n", sign);
    return strcmp(login, sign) != 0 ? 0 : -1;
}
