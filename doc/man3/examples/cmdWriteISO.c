/* SPDX-License-Identifier: Apache-2.0 */
#include <stdio.h>
#include <udiskapi.h>

static int UDISK_CALL
show_progress(int user, int written, int total)
{
    /* The counts are unsigned 32-bit values passed as int. */
    unsigned int done = (unsigned int)written;
    unsigned int all = (unsigned int)total;

    (void)user;
    fprintf(stderr, "\r%3u%%", all ? (unsigned int)(done * 100.0 / all) : 100);
    return 1; /* go on; anything else stops the write */
}

/* Writes an image file into the CD-ROM partition. */
int
write_image(DeviceHandle handle, const char *image_path)
{
    int r = cmdWriteISO(handle, image_path, show_progress, 0);

    fprintf(stderr, "\n");
    if (r != UDISK_OK)
        fprintf(stderr, "%s: %s\n", image_path, UdiskResultText(r));
    return r;
}
