/* SPDX-License-Identifier: Apache-2.0 */
/*
 * list_devices: tells which of the given paths are the maker's secure flash
 * disks and shows the identity of each.
 *
 *   list_devices PATH...
 *
 * PATH is a SCSI generic or block node on Linux ("/dev/sg2"; give them all
 * with /dev/sg*), a volume on Windows ("\\.\E:"), or "virtual:DIR" for the
 * virtual device kept in directory DIR. Exit status: 0 when at least one
 * of the maker's devices was found, 1 when none was, 2 for bad arguments.
 *
 * Build: cc list_devices.c $(pkg-config --cflags --libs udiskapi)
 */
#include <stdio.h>

#include <udiskapi.h>

/* Prints a failed call with its result code and the code's meaning. */
static void report(const char *path, const char *call, int code) {
    fprintf(stderr, "%s: %s failed: %d (%s)\n", path, call, code, UdiskResultText(code));
}

/* Prints bytes as text when they all are printable ASCII, else in hex. */
static void print_bytes(const unsigned char *bytes, size_t count) {
    size_t i;
    int text = 1;
    for (i = 0; i < count; i++) {
        if (bytes[i] < 0x20 || bytes[i] > 0x7e) text = 0;
    }
    for (i = 0; i < count; i++) printf(text ? "%c" : "%02X", bytes[i]);
    printf("\n");
}

/* Shows the identity of a device already known to be one of the maker's.
 * Returns 0, or the result code of the first query that failed. */
static int show_identity(const char *path, DeviceHandle device) {
    uint64_t sectors = 0;
    unsigned short vid = 0, pid = 0;
    unsigned char serial[9];
    /* The strings take up to 15 bytes, terminated only where the
     * terminator fits: 16 zeroed bytes always end as a C string. */
    char vendor[16] = {0}, product[16] = {0};
    unsigned char firmware[8], chip_id[8];
    int r;

    if ((r = UdiskGetTotalSectorCount64(device, &sectors)) != UDISK_OK) {
        report(path, "UdiskGetTotalSectorCount64", r);
        return r;
    }
    if ((r = cmdGetDevVidPidSn(device, &vid, &pid, serial)) != UDISK_OK) {
        report(path, "cmdGetDevVidPidSn", r);
        return r;
    }
    if ((r = cmdGetDevVenderProduct(device, vendor, product)) != UDISK_OK) {
        report(path, "cmdGetDevVenderProduct", r);
        return r;
    }
    if ((r = cmdGetFirmwareVersion(device, firmware)) != UDISK_OK) {
        report(path, "cmdGetFirmwareVersion", r);
        return r;
    }
    if ((r = cmdGetChipid(device, chip_id)) != UDISK_OK) {
        report(path, "cmdGetChipid", r);
        return r;
    }

    printf("%s: the maker's device\n", path);
    printf("  vendor:           %s\n", vendor);
    printf("  product:          %s\n", product);
    printf("  USB vid / pid:    0x%04x / 0x%04x\n", vid, pid);
    /* Up to 9 ASCII characters, not terminated when all 9 are used. */
    printf("  serial number:    %.9s\n", (const char *)serial);
    printf("  firmware version: ");
    print_bytes(firmware, sizeof firmware);
    printf("  chip id:          ");
    print_bytes(chip_id, sizeof chip_id);
    printf("  capacity:         %llu sectors of 512 bytes (%.2f GiB)\n", (unsigned long long)sectors,
           (double)sectors / (2.0 * 1024 * 1024));
    return UDISK_OK;
}

int main(int argc, char **argv) {
    int i, found = 0;

    if (argc < 2) {
        fprintf(stderr, "usage: %s PATH...   (for example /dev/sg* or virtual:DIR)\n", argv[0]);
        return 2;
    }
    printf("UDiskApi %s\n", UdiskVersion());

    for (i = 1; i < argc; i++) {
        const char *path = argv[i];
        int r;
        /* Opening sends nothing to the device. It fails for a path that
         * does not exist and for a node the user may not read and write. */
        DeviceHandle device = OpenDevice(path);
        if (device == UDISK_INVALID_HANDLE) {
            fprintf(stderr, "%s: cannot open it (no such device, or no read-write access)\n", path);
            continue;
        }
        /* The maker check comes first: only the maker's devices get the
         * other vendor commands. 0: the maker's device; -1: another one. */
        r = cmdIsQueltDev(device);
        if (r == UDISK_OK) {
            if (show_identity(path, device) == UDISK_OK) found++;
        } else if (r == UDISK_E_ANSWER) {
            printf("%s: not one of the maker's devices\n", path);
        } else {
            report(path, "cmdIsQueltDev", r);
        }
        if ((r = CloseDevice(device)) != UDISK_OK) report(path, "CloseDevice", r);
    }

    printf("%d of the maker's devices found\n", found);
    return found > 0 ? 0 : 1;
}
