#include "platform/FreedMemory.h"

// The Windows heap gives back the pages of large free blocks on its own.
void returnFreedMemory() {}
