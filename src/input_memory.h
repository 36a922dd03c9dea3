// The machine's physical memory, for refusing work that could never fit rather than letting
// the system swap or kill R. Kept apart from the R headers: Windows' header does not mix with
// them.
#ifndef QUORVIN_MEMORY_H
#define QUORVIN_MEMORY_H

namespace quorvin {

// In bytes; 0 where the system does not tell.
double physicalMemory();

}  // namespace quorvin

#endif
