/* SPDX-License-Identifier: Apache-2.0 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <udiskapi.h>

/*
 * Saves the host key pair of this process to file and loads it back,
 * as a later run would. The file holds the private key: keep it
 * private.
 */
int
keep_host_key(DeviceHandle handle, const char *file)
{
    unsigned char *der;
    int length, r;
    FILE *f;

    if ((r = cmdSendGenerateECKey(handle)) != UDISK_OK)
        return r;
    /* A NULL buffer of capacity 0 asks for the length. */
    if ((length = UdiskExportHostKey(NULL, 0)) < 0)
        return length;
    if ((der = malloc((size_t)length)) == NULL)
        return -1;
    r = UdiskExportHostKey(der, length);
    if (r == length && (f = fopen(file, "wb")) != NULL) {
        r = fwrite(der, 1, (size_t)length, f) == (size_t)length ? UDISK_OK : -1;
        fclose(f);
    } else if (r >= 0) {
        r = -1;
    }
    /* ... a later run reads the file into der ... */
    if (r == UDISK_OK)
        r = UdiskImportHostKey(der, length);
    memset(der, 0, (size_t)length);
    free(der);
    if (r != UDISK_OK)
        fprintf(stderr, "host key: %s\n",
            r < 0 ? UdiskResultText(r) : "not written");
    return r;
}
