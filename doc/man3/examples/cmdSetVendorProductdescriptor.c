/* SPDX-License-Identifier: Apache-2.0 */
#include <stdio.h>
#include <string.h>
#include <udiskapi.h>

/* Writes the vendor and product strings and reads them back. */
int
name_device(DeviceHandle handle)
{
    char vendor[16] = {0}, product[16] = {0};
    int r;

    r = cmdSetVendorProductdescriptor(handle, "Example Corp", "Secure Disk");
    if (r == UDISK_OK)
        r = cmdGetDevVenderProduct(handle, vendor, product);
    if (r != UDISK_OK) {
        fprintf(stderr, "strings: %s\n", UdiskResultText(r));
        return r;
    }
    return strcmp(vendor, "Example Corp") == 0 &&
                   strcmp(product, "Secure Disk") == 0
               ? 0
               : -1;
}
