/* SPDX-License-Identifier: Apache-2.0 */
#include <signal.h>
#include <stdio.h>
#include <udiskapi.h>

/* Ctrl-C asks the flow to stop after its current step. */
static void
on_interrupt(int signal_number)
{
    (void)signal_number;
    UdiskStopVolumeFlow(UDISK_STOP_NOW);
}

/*
 * Creates the encrypted partition behind path unless interrupted; an
 * interrupt leaves the partition table as it was. Here the interrupt
 * comes at once, so nothing is changed.
 */
int
create_unless_interrupted(const char *path)
{
    void (*previous)(int) = signal(SIGINT, on_interrupt);
    int r;

    UdiskStopVolumeFlow(UDISK_STOP_ARM);
    raise(SIGINT); /* the user presses Ctrl-C */
    r = cmdCreateEncryptedPartition(path, UDISK_FS_FAT32, "SECURE");
    UdiskStopVolumeFlow(UDISK_STOP_OFF);
    signal(SIGINT, previous);
    if (r == UDISK_E_CANCELLED) {
        fprintf(
            stderr, "%s: stopped; the partition table is as it was\n", path);
        return 0;
    }
    return r == UDISK_OK ? -1 : r;
}
