/*
 * Allocates the raw memory of a PageBuffer, aligned to huge pages when it is large and from malloc
 * otherwise; both kinds are released by std::free.
 */
#include "input_pages.h"

#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "base_blocking.h"

namespace quorvin {

PageBuffer::PageBuffer(std::size_t count) {
  const std::size_t bytes = sizeof(double) * count;
  if (bytes == 0) return;
  void* p = nullptr;
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::size_t hugePage = std::size_t(2) << 20;
  if (static_cast<double>(bytes) >= hugePagesFrom) {
    // Rounded up to whole huge pages: 3 MB asked for becomes 4 MB.
    const std::size_t whole = (bytes + hugePage - 1) / hugePage * hugePage;
    if (posix_memalign(&p, hugePage, whole) != 0) p = nullptr;
    // Advice only: where the system declines it, the buffer works as ordinary memory.
    if (p != nullptr) (void)madvise(p, whole, MADV_HUGEPAGE);
  }
#endif
  // Also the fallback when the aligned request failed.
  if (p == nullptr) p = std::malloc(bytes);
  if (p == nullptr) throw std::bad_alloc();
  data_.reset(static_cast<double*>(p));
}

}  // namespace quorvin
