// The line process_probe prints for one process:
//   pid=<id> handles=<n> entries=<n> private=<bytes> pagefile=<bytes> workingset=<bytes>
// The memory counters are SIZE_T, pointer-wide: a 64-bit service past 4 GiB must read as what it
// holds, not as what is left of it in 32 bits, or the load check's limits would pass it.
#pragma once
#include <windows.h>
#include <psapi.h>

#include <cstdio>
#include <string>

inline std::string processReport(DWORD pid, DWORD handles, long entries,
                                 const PROCESS_MEMORY_COUNTERS_EX& memory) {
    char line[256];
    std::snprintf(line, sizeof line,
                  "pid=%lu handles=%lu entries=%ld private=%llu pagefile=%llu workingset=%llu", pid, handles,
                  entries, static_cast<unsigned long long>(memory.PrivateUsage),
                  static_cast<unsigned long long>(memory.PagefileUsage),
                  static_cast<unsigned long long>(memory.WorkingSetSize));
    return line;
}
