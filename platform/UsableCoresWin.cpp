#include "platform/UsableCores.h"

#include <windows.h>

#include <thread>

int usableCores()
{
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
        int count = 0;
        for (DWORD_PTR mask = process; mask != 0; mask &= mask - 1) {
            ++count;
        }
        return count;
    }
    // A process spread over several processor groups reports no mask: every core is its own then.
    const unsigned cores = std::thread::hardware_concurrency();
    return cores > 0 ? static_cast<int>(cores) : 1;
}
