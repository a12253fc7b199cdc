// The cores a Windows process may use: its affinity mask, not the machine's count.
#include "platform/UsableCores.h"

#include "support/Win32Checks.h"

#include <windows.h>

using Win32Checks::check;

int main()
{
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    check(GetProcessAffinityMask(GetCurrentProcess(), &process, &system) != 0, "the process affinity mask is read");
    int inMask = 0;
    for (DWORD_PTR mask = process; mask != 0; mask &= mask - 1) {
        ++inMask;
    }
    check(usableCores() == inMask, "every core of the mask counts");

    // Held to its lowest core, as a job object or `start /affinity 1` holds it.
    const DWORD_PTR lowest = process & (~process + 1);
    check(SetProcessAffinityMask(GetCurrentProcess(), lowest) != 0, "the process is held to one core");
    check(usableCores() == 1, "one core in the mask gives one");
    SetProcessAffinityMask(GetCurrentProcess(), process);
    return Win32Checks::finish();
}
