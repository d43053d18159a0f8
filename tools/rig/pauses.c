/* SPDX-License-Identifier: Apache-2.0 */
/* A preload for the programs the rig runs against the real device: the
 * library's fixed pauses (200 ms to 3 s: status queries, retries, the volume
 * flows) return at once, as the recording clock makes them in the unit
 * suites, so no test in the guest waits for them. Shorter sleeps (a wait
 * for the system, in steps of a few milliseconds) and everything else
 * about time are left alone. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <time.h>

static int fixedPause(const struct timespec *request) {
    return request && request->tv_nsec >= 0 && request->tv_nsec <= 999999999 &&
           (request->tv_sec > 0 || request->tv_nsec >= 100000000);
}

int nanosleep(const struct timespec *request, struct timespec *remaining) {
    static int (*next)(const struct timespec *, struct timespec *);
    if (fixedPause(request)) {
        if (remaining) remaining->tv_sec = remaining->tv_nsec = 0;
        return 0;
    }
    if (!next) next = (int (*)(const struct timespec *, struct timespec *))dlsym(RTLD_NEXT, "nanosleep");
    return next(request, remaining);
}

int clock_nanosleep(clockid_t clock, int flags, const struct timespec *request, struct timespec *remaining) {
    static int (*next)(clockid_t, int, const struct timespec *, struct timespec *);
    if (flags == 0 && fixedPause(request)) {
        if (remaining) remaining->tv_sec = remaining->tv_nsec = 0;
        return 0;
    }
    if (!next) {
        next = (int (*)(clockid_t, int, const struct timespec *, struct timespec *))dlsym(RTLD_NEXT, "clock_nanosleep");
    }
    return next(clock, flags, request, remaining);
}
