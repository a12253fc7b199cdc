#pragma once

/// Hands the pages of memory freed so far back to the system where the allocator keeps them (glibc keeps what its
/// threads' heaps freed between blocks still in use, resident); nothing elsewhere. For after a phase that freed much
/// of what many threads allocated, before one that needs as much again.
void returnFreedMemory();
