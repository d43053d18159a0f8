/* SPDX-License-Identifier: Apache-2.0 */
#include <stdio.h>
#include <udiskapi.h>

/* Lines the library prints end up in the program's log, not on its console. */
static int UDISK_CALL
to_log(int event, const char *exportName, const wchar_t *text, char *reply,
    int capacity)
{
    (void)reply;
    (void)capacity;
    if (event == UDISK_CONSOLE_OUT || event == UDISK_CONSOLE_ERR)
        fprintf(stderr, "log: %s: %ls\n", exportName, text);
    return 0; /* a pause goes on at once; a re-read gets no identity */
}

/* Proves the device's key with the library's "SM2_verify Success!" in the log.
 */
int
verify_quietly(DeviceHandle handle)
{
    ConsoleReceiver previous = UdiskSetConsoleReceiver(to_log);
    int r = cmdUsbSignPcVerify(handle, "station-7");

    UdiskSetConsoleReceiver(previous);
    return r;
}
