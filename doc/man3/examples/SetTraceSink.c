/* SPDX-License-Identifier: Apache-2.0 */
#include <stdio.h>
#include <udiskapi.h>

static void UDISK_CALL
print_line(const wchar_t *line)
{
    fprintf(stderr, "udiskapi: %ls", line);
}

/* Shows the line a refused argument traces; puts the old sink back. */
int
show_trace_lines(DeviceHandle handle)
{
    TraceSink previous = SetTraceSink(print_line);
    /* -3, and the line "id buffer is NULL\r\n" */
    int r = cmdGetChipid(handle, NULL);

    SetTraceSink(previous);
    return r == UDISK_E_ARGUMENT ? 0 : -1;
}
