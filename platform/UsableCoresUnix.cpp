#include "platform/UsableCores.h"

#include <thread>

#if defined(__linux__)
#include <cerrno>
#include <sched.h>

#include <vector>
#endif

int usableCores()
{
#if defined(__linux__)
    // The set grows until the kernel's mask fits: a machine may have more cores than a cpu_set_t holds.
    for (int cores = 1024; cores <= 1024 * 1024; cores *= 2) {
        const size_t size = CPU_ALLOC_SIZE(cores);
        std::vector<unsigned char> storage(size);
        auto* set = reinterpret_cast<cpu_set_t*>(storage.data());
        if (sched_getaffinity(0, size, set) == 0) {
            const int count = CPU_COUNT_S(size, set);
            return count > 0 ? count : 1;
        }
        if (errno != EINVAL) {
            break;
        }
    }
#endif
    const unsigned cores = std::thread::hardware_concurrency();
    return cores > 0 ? static_cast<int>(cores) : 1;
}
