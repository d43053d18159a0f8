// SPDX-License-Identifier: Apache-2.0
// The library's entry routine: static initialisation is the runtime's work,
// so every reason code (process and thread attach and detach) just succeeds.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
