// Memory for large buffers that are written once and then read many times (the observed run's
// score columns, the rows of Cox score columns over long outcomes). Fresh memory costs a page
// fault at its first write, one per 4 KB page; over hundreds of megabytes, and more so inside a
// virtual machine, those faults cost as much as the work that fills the buffer, and they do
// not get cheaper with more threads; and a pass that reads rows in random order (time order,
// over Cox rows) misses the address translation cache on nearly every row. Where the system
// offers transparent huge pages on request (Linux), a buffer of at least hugePagesFrom bytes
// is aligned to them and asks for them: a first write faults once per 2 MB, and a translation
// covers 2 MB.
#ifndef QUORVIN_PAGES_H
#define QUORVIN_PAGES_H

#include <cstddef>
#include <cstdlib>
#include <memory>

#include <Eigen/Dense>

namespace quorvin {

class PageBuffer {
 public:
  PageBuffer() = default;
  // `count` doubles, not initialised; throws std::bad_alloc when they cannot be had.
  explicit PageBuffer(std::size_t count);

  double* data() { return data_.get(); }
  const double* data() const { return data_.get(); }

 private:
  struct Free {
    void operator()(double* p) const { std::free(p); }
  };
  std::unique_ptr<double, Free> data_;
};

// A rows x cols matrix in such a buffer.
class PageMatrix {
 public:
  PageMatrix() = default;
  PageMatrix(Eigen::Index rows, Eigen::Index cols)
      : buffer_(static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols)),
        rows_(rows),
        cols_(cols) {}

  Eigen::Map<Eigen::MatrixXd> matrix() { return {buffer_.data(), rows_, cols_}; }
  Eigen::Map<const Eigen::MatrixXd> view() const { return {buffer_.data(), rows_, cols_}; }

 private:
  PageBuffer buffer_;
  Eigen::Index rows_ = 0;
  Eigen::Index cols_ = 0;
};

}  // namespace quorvin

#endif
