/* SPDX-License-Identifier: Apache-2.0 */
/*
 * write_image: writes an image file (an ISO 9660 image, for example) into the
 * device's CD-ROM partition, with a progress bar; Ctrl-C stops it.
 *
 *   write_image DEVICE IMAGE_FILE
 *
 * DEVICE is a device path as OpenDevice takes it ("/dev/sg2", "\\.\E:",
 * "virtual:DIR"). The image must be smaller than 4 GiB. A write that stops
 * part way (Ctrl-C, a failure) leaves the CD-ROM partition partly written:
 * write the whole image again. Exit status: 0 written, 1 failed or stopped,
 * 2 bad arguments.
 *
 * Build: cc write_image.c $(pkg-config --cflags --libs udiskapi)
 */
#include <signal.h>
#include <stdio.h>

#include <udiskapi.h>

#define BAR_WIDTH 40

/* Set by Ctrl-C; the progress callback then asks the library to stop. */
static volatile sig_atomic_t stop_requested = 0;
/* The percentage the bar shows; -1 before the first chunk. */
static int last_percent = -1;

static void on_interrupt(int signal_number) {
    (void)signal_number;
    stop_requested = 1;
}

/* Called by cmdWriteISO after every 64 KiB chunk, on the calling thread.
 * The byte counts are unsigned 32-bit values passed as int: read them as
 * unsigned int, or images over 2 GiB show negative counts. `user` is the
 * value given to cmdWriteISO (unused here). Returns 1 to go on, 0 to stop.
 * Declared UDISK_CALL: the library calls it with its own convention. */
static int UDISK_CALL on_progress(int user, int written, int total) {
    unsigned int done = (unsigned int)written, all = (unsigned int)total;
    int percent = all > 0 ? (int)((double)done * 100.0 / all) : 100;
    (void)user;
    if (percent != last_percent) {
        int filled = percent * BAR_WIDTH / 100, i;
        fprintf(stderr, "\r[");
        for (i = 0; i < BAR_WIDTH; i++) fputc(i < filled ? '#' : '.', stderr);
        fprintf(stderr, "] %3d%%  %.1f of %.1f MiB", percent, done / 1048576.0, all / 1048576.0);
        fflush(stderr);
        last_percent = percent;
    }
    return stop_requested ? 0 : 1;
}

int main(int argc, char **argv) {
    DeviceHandle device;
    int r, status = 1;

    if (argc != 3) {
        fprintf(stderr, "usage: %s DEVICE IMAGE_FILE\n", argv[0]);
        return 2;
    }
    device = OpenDevice(argv[1]);
    if (device == UDISK_INVALID_HANDLE) {
        fprintf(stderr, "%s: cannot open it (no such device, or no read-write access)\n", argv[1]);
        return 2;
    }

    signal(SIGINT, on_interrupt);
    /* Synchronous: returns when the image is written or the write ended. */
    r = cmdWriteISO(device, argv[2], on_progress, 0);
    if (last_percent >= 0) fprintf(stderr, "\n"); /* end the bar's line */
    signal(SIGINT, SIG_DFL);

    if (r == UDISK_OK) {
        printf("%s written into the CD-ROM partition\n", argv[2]);
        status = 0;
    } else {
        fprintf(stderr, "cmdWriteISO failed: %d (%s)\n", r, UdiskResultText(r));
        if (r == UDISK_E_IMAGE_SIZE) { /* -6 is also UDISK_E_DECRYPT, which only the SM2 commands return */
            fprintf(stderr, "%s: the image must be smaller than 4 GiB\n", argv[2]);
        } else if (r != UDISK_E_IMAGE_FILE && r != UDISK_E_NO_PARTITION) {
            /* Ctrl-C (-11) or a failed chunk: some chunks may be written already. */
            fprintf(stderr, "the CD-ROM partition may be partly written: write the whole image again\n");
        }
    }

    if ((r = CloseDevice(device)) != UDISK_OK) {
        fprintf(stderr, "CloseDevice failed: %d (%s)\n", r, UdiskResultText(r));
        status = 1;
    }
    return status;
}
