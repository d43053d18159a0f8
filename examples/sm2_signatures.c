/* SPDX-License-Identifier: Apache-2.0 */
/*
 * sm2_signatures: the two SM2 signature exchanges with the device, the host's
 * side signing with a host key pair loaded from a PKCS#8 file.
 *
 *   sm2_signatures DEVICE KEY_FILE [IDENTITY]
 *
 * 1. The device signs IDENTITY (1 to 32 characters, default "example host")
 *    and a fresh challenge; the library checks the signature with the
 *    device's public key (cmdUsbSignPcVerify).
 * 2. The host signs the device's message with the loaded host key and the
 *    device checks it with the host public key it holds (cmdPCSignUsbVerify);
 *    UdiskLastDeviceVerdict gives the device's verdict.
 *
 * KEY_FILE is a PKCS#8 private key, DER or unencrypted PEM ("-----BEGIN
 * PRIVATE KEY-----"), of the host key pair the device holds, for example one
 * made with `udisk key generate host --save KEY_FILE` (which also writes the
 * pair to the device). The device needs its own key pair too (`udisk key
 * generate device`). Exit status: 0 both signatures verified, 1 a signature
 * was rejected or a command failed, 2 bad arguments or key file.
 *
 * Build: cc sm2_signatures.c $(pkg-config --cflags --libs udiskapi)
 */
#include <stdio.h>
#include <string.h>

#include <udiskapi.h>

#define MAX_KEY_FILE 8192

static void report(const char *call, int code) {
    fprintf(stderr, "%s failed: %d (%s)\n", call, code, UdiskResultText(code));
}

/* The value of one base64 character, -1 for any other character. */
static int base64_value(int c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

/* Decodes the base64 text between `begin` and `end` into `out` (room for
 * three quarters of the text), skipping line ends and stopping at '='.
 * Returns the byte count, -1 for a character that is not base64. */
static int base64_decode(const char *begin, const char *end, unsigned char *out) {
    unsigned long bits = 0;
    int count = 0, length = 0;
    for (; begin < end && *begin != '='; begin++) {
        int value;
        if (*begin == '\r' || *begin == '\n') continue;
        if ((value = base64_value((unsigned char)*begin)) < 0) return -1;
        bits = (bits << 6) | (unsigned long)value;
        if (++count == 4) {
            out[length++] = (unsigned char)(bits >> 16);
            out[length++] = (unsigned char)(bits >> 8);
            out[length++] = (unsigned char)bits;
            bits = 0;
            count = 0;
        }
    }
    if (count == 2) out[length++] = (unsigned char)(bits >> 4);
    if (count == 3) {
        out[length++] = (unsigned char)(bits >> 10);
        out[length++] = (unsigned char)(bits >> 2);
    }
    return length;
}

/* Reads the key file into `der`: DER as it is, PEM decoded. Returns the
 * length of the DER bytes, or 0 after printing why not. `buffer` and `der`
 * hold MAX_KEY_FILE bytes each; both hold the private key afterwards. */
static int read_key_file(const char *path, char *buffer, unsigned char *der) {
    static const char begin[] = "-----BEGIN PRIVATE KEY-----";
    static const char end[] = "-----END PRIVATE KEY-----";
    size_t length;
    const char *body, *stop;
    int decoded;
    FILE *file = fopen(path, "rb");
    if (file == NULL) {
        perror(path);
        return 0;
    }
    length = fread(buffer, 1, MAX_KEY_FILE - 1, file);
    if (ferror(file) || !feof(file) || length == 0) {
        fprintf(stderr, "%s: cannot read it, or it is empty or larger than %d bytes\n", path, MAX_KEY_FILE - 1);
        fclose(file);
        return 0;
    }
    fclose(file);
    buffer[length] = '\0';

    if (strncmp(buffer, "-----BEGIN", 10) != 0) { /* DER: the bytes as they are */
        memcpy(der, buffer, length);
        return (int)length;
    }
    if (strncmp(buffer, begin, sizeof begin - 1) != 0) {
        fprintf(stderr,
                "%s: not an unencrypted PKCS#8 PEM key (\"%s\"); an encrypted key must be "
                "decrypted by the program first\n",
                path, begin);
        return 0;
    }
    body = buffer + sizeof begin - 1;
    stop = strstr(body, end);
    decoded = stop != NULL ? base64_decode(body, stop, der) : -1;
    if (decoded <= 0) {
        fprintf(stderr, "%s: damaged PEM block\n", path);
        return 0;
    }
    return decoded;
}

int main(int argc, char **argv) {
    static char file_bytes[MAX_KEY_FILE];
    static unsigned char der[MAX_KEY_FILE];
    const char *identity = argc == 4 ? argv[3] : "example host";
    unsigned char verdict[4];
    DeviceHandle device;
    int length, r, status = 1;

    if (argc != 3 && argc != 4) {
        fprintf(stderr, "usage: %s DEVICE KEY_FILE [IDENTITY]\n", argv[0]);
        return 2;
    }
    /* A longer identity would make the library ask for another one on the console. */
    if (strlen(identity) < 1 || strlen(identity) > 32) {
        fprintf(stderr, "the identity must have 1 to 32 characters\n");
        return 2;
    }

    /* The host key pair is one for the whole process: load it before any
     * exchange. The library keeps a copy; wipe ours. */
    length = read_key_file(argv[2], file_bytes, der);
    r = length > 0 ? UdiskImportHostKey(der, length) : UDISK_OK;
    memset(file_bytes, 0, sizeof file_bytes);
    memset(der, 0, sizeof der);
    if (length == 0) return 2;
    if (r != UDISK_OK) {
        fprintf(stderr, "%s: not an SM2 key pair in PKCS#8 form\n", argv[2]);
        report("UdiskImportHostKey", r);
        return 2;
    }

    device = OpenDevice(argv[1]);
    if (device == UDISK_INVALID_HANDLE) {
        fprintf(stderr, "%s: cannot open it (no such device, or no read-write access)\n", argv[1]);
        return 2;
    }

    /* 1. The device signs; the library verifies (and prints its own
     *    "SM2_verify ..." line on standard output). */
    r = cmdUsbSignPcVerify(device, identity);
    if (r == UDISK_OK) {
        printf("the device's signature of \"%s\" is valid\n", identity);
    } else if (r == UDISK_E_ANSWER) {
        printf("the device's signature did not verify\n");
        goto close_device;
    } else {
        report("cmdUsbSignPcVerify", r);
        goto close_device;
    }

    /* 2. The host signs; the device verifies. cmdPCSignUsbVerify returns 0
     *    whatever the device decided: its verdict is a value of its own, 1
     *    (least significant byte first) for a signature it accepted. */
    r = cmdPCSignUsbVerify(device);
    if (r == 1) {
        fprintf(stderr, "the host's signature was sent, but the device's verdict could not be read\n");
        goto close_device;
    }
    if (r != UDISK_OK) {
        report("cmdPCSignUsbVerify", r);
        goto close_device;
    }
    if ((r = UdiskLastDeviceVerdict(verdict)) != UDISK_OK) {
        report("UdiskLastDeviceVerdict", r);
        goto close_device;
    }
    if (verdict[0] == 1 && verdict[1] == 0 && verdict[2] == 0 && verdict[3] == 0) {
        printf("the device accepted the host's signature\n");
        status = 0;
    } else {
        printf(
            "the device rejected the host's signature (verdict %02X%02X%02X%02X): "
            "does it hold the key pair of %s?\n",
            verdict[0], verdict[1], verdict[2], verdict[3], argv[2]);
    }

close_device:
    if ((r = CloseDevice(device)) != UDISK_OK) {
        report("CloseDevice", r);
        status = 1;
    }
    return status;
}
