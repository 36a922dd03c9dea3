// A few numbers per marker column kept for the rest of a call: made the first time a set asks
// for the column, on whichever thread runs that set, from the column it reads anyway, and read
// by every later set that holds the column. Sets that share columns (random sets over a panel,
// pathways over genes) then pay for such numbers once per column instead of once per membership,
// without a pass of their own over every used column.
#ifndef QUORVIN_COLUMNTABLE_H
#define QUORVIN_COLUMNTABLE_H

#include <algorithm>
#include <atomic>
#include <memory>

#include <Eigen/Dense>

#include "base_blocking.h"
#include "input_pages.h"

namespace quorvin {

class ColumnTable {
 public:
  ColumnTable() = default;
  // Room for `width` values of each of `columns` columns, or none when that exceeds
  // columnTableBytes. The values are not initialised: a slot is read only once it is written.
  ColumnTable(Eigen::Index columns, Eigen::Index width) {
    if (columns <= 0 || width <= 0 ||
        8.0 * static_cast<double>(columns) * static_cast<double>(width) > columnTableBytes) {
      return;
    }
    values_ = PageBuffer(static_cast<std::size_t>(columns) * static_cast<std::size_t>(width));
    state_ = std::make_unique<std::atomic<unsigned char>[]>(static_cast<std::size_t>(columns));
    for (Eigen::Index j = 0; j < columns; ++j) state_[j].store(empty, std::memory_order_relaxed);
    width_ = width;
  }

  // Column j's values, or null while none are kept.
  const double* find(Eigen::Index j) const {
    if (width_ == 0 || state_[j].load(std::memory_order_acquire) != ready) return nullptr;
    return values_.data() + j * width_;
  }

  // Keeps `values` for column j, unless another thread is keeping them already: a column's
  // values depend on that column alone, so both threads hold the same bits, and the one that
  // loses the slot simply uses its own.
  void keep(Eigen::Index j, const double* values) const {
    if (width_ == 0) return;
    unsigned char expected = empty;
    if (!state_[j].compare_exchange_strong(expected, claimed, std::memory_order_acq_rel)) return;
    std::copy(values, values + width_, values_.data() + j * width_);
    state_[j].store(ready, std::memory_order_release);
  }

 private:
  static constexpr unsigned char empty = 0;
  static constexpr unsigned char claimed = 1;
  static constexpr unsigned char ready = 2;
  // Written through const members: the table is a memo of the model's own numbers, which stay
  // what they are whoever writes them first.
  mutable PageBuffer values_;
  std::unique_ptr<std::atomic<unsigned char>[]> state_;
  Eigen::Index width_ = 0;
};

}  // namespace quorvin

#endif
