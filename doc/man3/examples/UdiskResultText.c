/* SPDX-License-Identifier: Apache-2.0 */
#include <stdio.h>
#include <udiskapi.h>

/* Prints what each result code of the library means. */
int
print_result_codes(void)
{
    int code;

    for (code = UDISK_OK; code >= UDISK_E_CANCELLED; code--)
        printf("%4d  %s\n", code, UdiskResultText(code));
    return 0;
}
