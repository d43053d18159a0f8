/* SPDX-License-Identifier: Apache-2.0 */
/* The public header compiles as C and its functions are callable from C. */
#include "udiskapi.h"

/* The result is 1 while the sum is not negative, so progress(0, 1, 1) adds up to 2 and gives 1,
   the value checked in udisk_c_calls. */
static int UDISK_CALL progress(int user, int written, int total) { return user + written + total >= 0; }
static void UDISK_CALL sink(const wchar_t *line) { (void)line; }
static int UDISK_CALL image_progress(void *context, uint64_t written, uint64_t total) {
    return context != NULL && written <= total;
}

#if !defined(UDISKAPI_VERSION_NUMBER) || \
    UDISKAPI_VERSION_NUMBER != UDISKAPI_VERSION_MAJOR * 10000 + UDISKAPI_VERSION_MINOR * 100 + UDISKAPI_VERSION_PATCH
#error "the version number is not usable by the C preprocessor"
#endif

/* Returns 0 when every call from C gave the documented result. */
int udisk_c_calls(void) {
    /* Each comparison below is 1 in C when a call gave the wrong result, so the sum counts the
       mismatches. */
    int failures = 0;
    /* Assigning through the header's typedef makes the C compiler check the signature and calling
       convention. */
    ProgressCallback callback = progress;
    TraceSink previous = SetTraceSink(sink);
    DeviceHandle handle = OpenDevice("/nonexistent/udisk/c-check");
    unsigned char id[8];
    failures += handle != UDISK_INVALID_HANDLE;
    failures += CloseDevice(UDISK_INVALID_HANDLE) != UDISK_E_HANDLE;
    failures += cmdGetTotalSectorCnt(UDISK_INVALID_HANDLE) != UDISK_E_HANDLE;
    failures += cmdGetChipid(UDISK_INVALID_HANDLE, id) != UDISK_E_HANDLE;
    failures += cmdLogin(UDISK_INVALID_HANDLE, id, 8) != UDISK_E_HANDLE;
    failures += callback(0, 1, 1) != 1;
    /* The NULL test must come first: it short-circuits, so the index never reads through a null
       pointer. */
    failures += UdiskResultText(UDISK_E_TRANSFER) == NULL || UdiskResultText(UDISK_E_TRANSFER)[0] == '\0';
    failures += cmdWriteISO(UDISK_INVALID_HANDLE, "image.iso", callback, 0) != UDISK_E_HANDLE;
    failures += cmdWriteRestoreISO(UDISK_INVALID_HANDLE, "image.iso", NULL, 0) != UDISK_E_HANDLE;
    /* The address of failures only serves as a context that is not null; image_progress never
       dereferences it. */
    failures += UdiskWriteISO(UDISK_INVALID_HANDLE, "image.iso", image_progress, &failures) != UDISK_E_HANDLE;
    failures += UdiskWriteRestoreISO(UDISK_INVALID_HANDLE, "image.iso", NULL, NULL) != UDISK_E_HANDLE;
    failures += image_progress(&failures, 1, 1) != 1;
    failures += UdiskVersion() == NULL;
    /* Without this, later tests in the same process would trace into this file's sink. */
    SetTraceSink(previous);
    return failures;
}
