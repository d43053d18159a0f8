/* A preload for the programs the rig runs against the real device: the
 * library's fixed pauses (status queries, retries, the volume flows) return
 * at once, as the recording clock makes them in the unit suites, so no test
 * in the guest waits for real. Everything else about time is left alone. */
#define _GNU_SOURCE
#include <errno.h>
#include <time.h>

int nanosleep(const struct timespec *request, struct timespec *remaining) {
    if (!request || request->tv_nsec < 0 || request->tv_nsec > 999999999) {
        errno = EINVAL;
        return -1;
    }
    if (remaining) remaining->tv_sec = remaining->tv_nsec = 0;
    return 0;
}

int clock_nanosleep(clockid_t clock, int flags, const struct timespec *request, struct timespec *remaining) {
    (void)clock;
    (void)flags;
    if (!request || request->tv_nsec < 0 || request->tv_nsec > 999999999) return EINVAL;
    if (remaining) remaining->tv_sec = remaining->tv_nsec = 0;
    return 0;
}
