// Memory for a large matrix that the threads fill once and then read many times (the observed
// run's score columns). Fresh memory costs a page fault at its first write, one per 4 KB page;
// over a few hundred megabytes, and more so inside a virtual machine, those faults cost as much
// as making the columns. Where the system offers transparent huge pages on request (Linux), the
// buffer is aligned to them and asks for them, so that a first write faults once per 2 MB.
#ifndef QUORVIN_PAGES_H
#define QUORVIN_PAGES_H

#include <cstddef>
#include <cstdlib>
#include <memory>

#include <Eigen/Dense>

namespace quorvin {

class PageMatrix {
 public:
  PageMatrix() = default;
  // rows x cols doubles, not initialised; throws std::bad_alloc when they cannot be had.
  PageMatrix(Eigen::Index rows, Eigen::Index cols);

  Eigen::Map<Eigen::MatrixXd> matrix() { return {data_.get(), rows_, cols_}; }
  Eigen::Map<const Eigen::MatrixXd> view() const { return {data_.get(), rows_, cols_}; }

 private:
  struct Free {
    void operator()(double* p) const { std::free(p); }
  };
  std::unique_ptr<double, Free> data_;
  Eigen::Index rows_ = 0;
  Eigen::Index cols_ = 0;
};

}  // namespace quorvin

#endif
