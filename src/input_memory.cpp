/*
 * Asks the operating system for the size of physical memory and gives 0 when the query fails.
 */
#include "input_memory.h"

#ifdef _WIN32
#define NOMINMAX
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace quorvin {

double physicalMemory() {
#ifdef _WIN32
  MEMORYSTATUSEX status;
  status.dwLength = sizeof status;
  if (GlobalMemoryStatusEx(&status) == 0) return 0;
  return static_cast<double>(status.ullTotalPhys);
#else
  // Both factors become doubles first, so the product cannot overflow a 32-bit long.
  const double pages = static_cast<double>(sysconf(_SC_PHYS_PAGES));
  const double pageSize = static_cast<double>(sysconf(_SC_PAGESIZE));
  if (pages <= 0 || pageSize <= 0) return 0;
  return pages * pageSize;
#endif
}

}  // namespace quorvin
