/* SPDX-License-Identifier: Apache-2.0 */
#include <stdio.h>
#include <udiskapi.h>

/* Prints the vendor and product strings (the 16th byte terminates). */
int
print_strings(DeviceHandle handle)
{
    char vendor[16] = {0}, product[16] = {0};
    int r;

    r = cmdGetDevVenderProduct(handle, vendor, product);
    if (r != UDISK_OK) {
        fprintf(stderr, "cmdGetDevVenderProduct: %s\n", UdiskResultText(r));
        return r;
    }
    printf("%s %s\n", vendor, product);
    return 0;
}
