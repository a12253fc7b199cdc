#pragma once

/// How many processor cores this process may run on: those of its affinity (sched_getaffinity on Linux, the process
/// affinity mask on Windows), not all the machine has, so that a process held to one core (taskset, a container's
/// cpuset, a job object) does not start a thread per core it will never get. At least 1.
int usableCores();
