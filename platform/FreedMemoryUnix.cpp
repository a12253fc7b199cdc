#include "platform/FreedMemory.h"

#include <cstdlib> // defines __GLIBC__ where it is glibc

#if defined(__GLIBC__)
#include <malloc.h>
#endif

void returnFreedMemory()
{
#if defined(__GLIBC__)
    // Also the free pages inside each heap, not only at its end (glibc 2.8 on).
    static_cast<void>(malloc_trim(0));
#endif
}
