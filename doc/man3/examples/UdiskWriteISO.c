/* SPDX-License-Identifier: Apache-2.0 */
#include <stdint.h>
#include <stdio.h>
#include <udiskapi.h>

struct write_state {
    const char *name;
    uint64_t written;
};

static int UDISK_CALL
show_progress(void *context, uint64_t written, uint64_t total)
{
    struct write_state *state = context;

    state->written = written;
    fprintf(stderr, "\r%s: %3u%%", state->name,
        total ? (unsigned int)(written * 100 / total) : 100);
    return 1; /* go on; anything else stops the write */
}

/* Writes an image file into the CD-ROM partition, the progress kept in the
 * caller's own state. */
int
write_image(DeviceHandle handle, const char *image_path)
{
    struct write_state state = {image_path, 0};
    int r = UdiskWriteISO(handle, image_path, show_progress, &state);

    fprintf(stderr, "\n");
    if (r != UDISK_OK)
        fprintf(stderr, "%s: %s after %llu bytes\n", image_path,
            UdiskResultText(r), (unsigned long long)state.written);
    return r;
}
