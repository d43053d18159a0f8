/* SPDX-License-Identifier: Apache-2.0 */
#include <stdio.h>
#include <udiskapi.h>

/*
 * Creates the encrypted partition behind path ("/dev/sdb", "\\.\E:")
 * and formats it FAT32. Everything on it is lost; nothing else may use
 * the device meanwhile.
 */
int
create_encrypted_partition(const char *path)
{
    int r = cmdCreateEncryptedPartition(path, UDISK_FS_FAT32, "SECURE");

    if (r == UDISK_E_LAYOUT || r == UDISK_E_FORMAT)
        fprintf(stderr, "%s: %s (the partition table was restored)\n", path,
            UdiskResultText(r));
    else if (r != UDISK_OK)
        fprintf(stderr, "%s: %s\n", path, UdiskResultText(r));
    return r;
}
