/*
 * Allocates the matrix buffer, trying huge-page-aligned memory for large sizes on Linux and
 * otherwise using plain malloc.
 */
#include "pages.h"

#include <new>

#include "blocking.h"

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace quorvin {

namespace {

constexpr std::size_t hugePage = std::size_t(2) << 20;

}  // namespace

PageMatrix::PageMatrix(Eigen::Index rows, Eigen::Index cols) : rows_(rows), cols_(cols) {
  const std::size_t bytes =
      sizeof(double) * static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
  void* p = nullptr;
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (static_cast<double>(bytes) >= hugePagesFrom) {
    // Rounded up to whole huge pages (5 MB becomes 6 MB), so the advice below covers only this
    // buffer.
    const std::size_t whole = (bytes + hugePage - 1) / hugePage * hugePage;
    if (posix_memalign(&p, hugePage, whole) != 0) p = nullptr;
    // Advice only: where the system declines it, the buffer works as ordinary memory.
    if (p != nullptr) madvise(p, whole, MADV_HUGEPAGE);
  }
#endif
  // Also reached when the aligned request failed; with zero bytes a null pointer is no failure.
  if (p == nullptr && bytes > 0) p = std::malloc(bytes);
  if (p == nullptr && bytes > 0) throw std::bad_alloc();
  // Memory from either allocator may be released with std::free, as the deleter does.
  data_.reset(static_cast<double*>(p));
}

}  // namespace quorvin
