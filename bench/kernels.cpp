// Timings of the package's own Gram routine against Eigen's building blocks on the same shapes,
// compiled with the package's flags from the package's own header (the include path points at the
// src/ directory that was built), so that both sides come from the same build.
// [[Rcpp::depends(RcppEigen)]]
#include <RcppEigen.h>

#include <algorithm>
#include <chrono>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

#include "solve_gram.h"
// The product kernel that solve_gram.h calls lives in its own unit; it is compiled into this one so
// that the benchmark needs nothing but its own source file.
#include "solve_crossprod.cpp"

namespace {

using Clock = std::chrono::steady_clock;
using Eigen::Index;
using Eigen::MatrixXd;

double since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The median, as bench::mark reports for the other contenders.
double median(std::vector<double> x) {
  std::sort(x.begin(), x.end());
  const std::size_t h = x.size() / 2;
  return x.size() % 2 == 1 ? x[h] : 0.5 * (x[h - 1] + x[h]);
}

Eigen::ArrayXi zeroBased(const Rcpp::IntegerVector& set) {
  Eigen::ArrayXi idx(set.size());
  for (R_xlen_t j = 0; j < set.size(); ++j) idx[j] = set[j] - 1;
  return idx;
}

}  // namespace

// Seconds spent forming every set's variance in each of three ways (median of `repeats`), the
// number of package results that are not exactly symmetric, and the largest relative
// difference between the package's V and Eigen's rank update:
// - gram: the package's gramCols(G, idx, centre), gathering its columns as it goes;
// - rank: Eigen's selfadjointView().rankUpdate() on the set's columns already gathered into a
//   contiguous n x m matrix (the gathering is not timed);
// - full: the general product A' A on the same gathered matrix.
// [[Rcpp::export]]
Rcpp::List kernel_variance(const Eigen::Map<Eigen::MatrixXd> G, const Rcpp::List sets,
                           const Eigen::Map<Eigen::VectorXd> centre, int repeats) {
  const Eigen::VectorXd shift = centre;
  std::vector<double> times[3];
  int asymmetric = 0;
  double largest = 0.0;
  for (int r = 0; r < repeats; ++r) {
    double spent[3] = {0.0, 0.0, 0.0};
    for (R_xlen_t k = 0; k < sets.size(); ++k) {
      const Eigen::ArrayXi idx = zeroBased(sets[k]);
      const Index m = idx.size();
      Clock::time_point start = Clock::now();
      const MatrixXd V = quorvin::gramCols(G, idx, shift);
      spent[0] += since(start);

      MatrixXd A(G.rows(), m);
      for (Index j = 0; j < m; ++j) {
        A.col(j) = G.col(idx[j]);
        if (shift.size() > 0) A.col(j).array() -= shift[idx[j]];
      }
      MatrixXd R = MatrixXd::Zero(m, m);
      start = Clock::now();
      R.selfadjointView<Eigen::Lower>().rankUpdate(A.transpose());
      spent[1] += since(start);

      MatrixXd F(m, m);
      start = Clock::now();
      F.noalias() = A.transpose() * A;
      spent[2] += since(start);

      if (r == 0) {
        if (!(V.array() == V.transpose().array()).all()) ++asymmetric;
        R.triangularView<Eigen::StrictlyUpper>() = R.transpose();
        const double scale = std::max(R.cwiseAbs().maxCoeff(), 1e-300);
        largest = std::max(largest, (V - R).cwiseAbs().maxCoeff() / scale);
      }
    }
    for (int t = 0; t < 3; ++t) times[t].push_back(spent[t]);
  }
  return Rcpp::List::create(Rcpp::Named("gram") = median(times[0]),
                            Rcpp::Named("rank") = median(times[1]),
                            Rcpp::Named("full") = median(times[2]),
                            Rcpp::Named("asymmetric") = asymmetric,
                            Rcpp::Named("difference") = largest);
}

// Seconds of one plain Eigen product L' M (as the replicate score product S = U' Z), the
// median of `repeats`.
// [[Rcpp::export]]
double kernel_product(const Eigen::Map<Eigen::MatrixXd> L, const Eigen::Map<Eigen::MatrixXd> M,
                      int repeats) {
  std::vector<double> times;
  MatrixXd S(L.cols(), M.cols());
  for (int r = 0; r < repeats; ++r) {
    const Clock::time_point start = Clock::now();
    S.noalias() = L.transpose() * M;
    times.push_back(since(start));
  }
  return median(times);
}

// Seconds for `threads` threads that each form `repeats` Gram matrices of a block of their own
// (n x m, small enough to stay in the core's cache) with the package's kernel, started together
// (the median of five runs). Every thread does the same work whatever their number, so on a
// machine whose cores run undisturbed the time stays that of one thread; how far it grows is
// the ceiling this machine puts on any threaded speed-up of the kernel's work (cores that share
// their units with other work, a clock that drops as more cores run).
// [[Rcpp::export]]
double kernel_ceiling(int threads, int n, int m, int repeats) {
#ifdef _OPENMP
  const MatrixXd block = MatrixXd::Random(n, m);
  std::vector<double> sink(static_cast<std::size_t>(threads), 0.0);
  std::vector<double> times;
  for (int run = 0; run < 5; ++run) {
    const Clock::time_point start = Clock::now();
#pragma omp parallel num_threads(threads)
    {
      const MatrixXd own = block;
      MatrixXd V = MatrixXd::Zero(m, m);
      for (int r = 0; r < repeats; ++r) quorvin::addGram(V, own);
      sink[static_cast<std::size_t>(omp_get_thread_num())] = V(0, 0);
    }
    times.push_back(since(start));
  }
  if (sink[0] != sink[0]) Rcpp::stop("the kernel gave NaN");
  return median(times);
#else
  (void)threads;
  (void)n;
  (void)m;
  (void)repeats;
  Rcpp::stop("bench/kernels.cpp was compiled without OpenMP");
#endif
}
