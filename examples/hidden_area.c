/* SPDX-License-Identifier: Apache-2.0 */
/*
 * hidden_area: opens the hidden area with its read-write password, writes a
 * message into it and reads it back.
 *
 *   hidden_area DEVICE PASSWORD_FILE
 *
 * DEVICE is a device path as OpenDevice takes it ("/dev/sg2", "\\.\E:",
 * "virtual:DIR"). PASSWORD_FILE holds the hidden area's read-write password
 * on its first line (passwords do not belong on the command line, where
 * other users see them). The message replaces the last 4 KiB of the hidden
 * partition. Exit status: 0 written and read back, 1 a command failed, 2 bad
 * arguments, 3 a wrong password, 4 the device takes no more attempts.
 *
 * Build: cc hidden_area.c $(pkg-config --cflags --libs udiskapi)
 */
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <udiskapi.h>

#define BLOCK_BYTES 4096 /* a whole number of the device's 512-byte sectors */
#define BLOCK_KIB (BLOCK_BYTES / 1024)

static void report(const char *call, int code) {
    fprintf(stderr, "%s failed: %d (%s)\n", call, code, UdiskResultText(code));
}

/* Reads the first line of `path` into `password` (1 to 255 bytes, without
 * the line end). Returns its length, or 0 after printing why not. */
static int read_password(const char *path, unsigned char *password, size_t size) {
    size_t length;
    FILE *file = fopen(path, "rb");
    if (file == NULL) {
        perror(path);
        return 0;
    }
    if (fgets((char *)password, (int)size, file) == NULL) password[0] = '\0';
    fclose(file);
    length = strcspn((const char *)password, "\r\n");
    if (length == 0 || length > 255) {
        fprintf(stderr, "%s: the first line must hold a password of 1 to 255 bytes\n", path);
        return 0;
    }
    return (int)length;
}

int main(int argc, char **argv) {
    unsigned char password[258]; /* 255 bytes, the line end, the terminator */
    static unsigned char message[BLOCK_BYTES], readback[BLOCK_BYTES];
    unsigned int size_kib = 0, address;
    char stamp[32];
    time_t now;
    DeviceHandle device;
    int length, r, status = 1;

    if (argc != 3) {
        fprintf(stderr, "usage: %s DEVICE PASSWORD_FILE\n", argv[0]);
        return 2;
    }
    length = read_password(argv[2], password, sizeof password);
    if (length == 0) return 2;

    device = OpenDevice(argv[1]);
    if (device == UDISK_INVALID_HANDLE) {
        fprintf(stderr, "%s: cannot open it (no such device, or no read-write access)\n", argv[1]);
        memset(password, 0, sizeof password);
        return 2;
    }

    /* The password commands return 0 when the device accepted the password,
     * -5 when it takes no more attempts, and otherwise the count the device
     * reports: the attempts left. Only the password's SM3 digest is sent. */
    r = cmdHideRWPassword(device, password, length);
    memset(password, 0, sizeof password); /* no longer needed */
    if (r > 0) {
        fprintf(stderr, "wrong password: %d attempts left\n", r);
        status = 3;
        goto close_device;
    }
    if (r == UDISK_E_REFUSED) {
        fprintf(stderr, "the device takes no more password attempts: %s\n", UdiskResultText(r));
        status = 4;
        goto close_device;
    }
    if (r != UDISK_OK) {
        report("cmdHideRWPassword", r);
        goto close_device;
    }

    /* Hidden sizes and addresses are in units of 1 KiB. */
    if ((r = cmdGetHidePartSize(device, &size_kib)) != UDISK_OK) {
        report("cmdGetHidePartSize", r);
        goto close_hidden;
    }
    if (size_kib < BLOCK_KIB) {
        fprintf(stderr, "the hidden partition holds %u KiB, less than the %d KiB this example writes\n", size_kib,
                BLOCK_KIB);
        goto close_hidden;
    }
    address = size_kib - BLOCK_KIB;
    printf("hidden partition: %u KiB; writing %d bytes at %u KiB\n", size_kib, BLOCK_BYTES, address);

    /* A block with a line of text at its start and zeros after it. */
    now = time(NULL);
    strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", localtime(&now));
    snprintf((char *)message, sizeof message, "Written by the UDiskApi example at %s.\n", stamp);
    if ((r = cmdHiddenPartWr(device, address, message, sizeof message)) != UDISK_OK) {
        report("cmdHiddenPartWr", r);
        goto close_hidden;
    }
    if ((r = cmdHiddenPartRd(device, address, readback, sizeof readback)) != UDISK_OK) {
        report("cmdHiddenPartRd", r);
        goto close_hidden;
    }
    if (memcmp(message, readback, sizeof message) != 0) {
        fprintf(stderr, "the block read back differs from the block written\n");
        goto close_hidden;
    }
    printf("read back: %s", (const char *)readback);
    status = 0;

close_hidden:
    /* The hidden area stays open on the device until it is closed (or the
     * device is reset): close it. */
    if ((r = cmdCloseHideRW(device)) != UDISK_OK) {
        report("cmdCloseHideRW", r);
        status = 1;
    }
close_device:
    if ((r = CloseDevice(device)) != UDISK_OK) {
        report("CloseDevice", r);
        status = 1;
    }
    return status;
}
