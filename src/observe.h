// The observed route: every set's statistic from one score matrix, in one loop that the single
// call and the batched observed run share.
#ifndef QUORVIN_OBSERVE_H
#define QUORVIN_OBSERVE_H

#include "binding.h"
#include "host.h"
#include "parallel.h"
#include "setstat.h"

namespace quorvin {

// The statistics of K sets, split over `threads` threads: indicesOf(k) gives the column indices
// of set k and scoreOf(idx) its score vector. With one thread the sets run in list order on the
// calling thread, so indicesOf may read R objects.
template <typename Indices, typename Score>
Columns observeLoop(SEXP token, Eigen::Index K, int threads, const VarianceSource& source,
                    double tolerance, bool diagnostics, const Indices& indicesOf,
                    const Score& scoreOf) {
  Columns out;
  out.W.resize(static_cast<std::size_t>(K));
  out.rank.resize(static_cast<std::size_t>(K));
  if (diagnostics) out.diagnostics.resize(static_cast<std::size_t>(K));
  Pace pace;
  forEach(token, K, threads, pace, [&](Eigen::Index k) {
    const Eigen::ArrayXi idx = indicesOf(k);
    const SetResult set = setStatistic(source, idx, scoreOf(idx), tolerance, diagnostics);
    out.W[k] = set.W;
    out.rank[k] = set.rank;
    if (diagnostics) out.diagnostics[k] = set.diagnostics;
  });
  return out;
}

// The columns quorvinRcpp gives with replicate = FALSE, as a plain list, without its random
// draws; the sets are split over `threads` threads.
SEXP observeSets(SEXP token, SEXP outcome, SEXP status, SEXP markers, SEXP covariates, SEXP sets,
                 SEXP model, SEXP variance, SEXP tolerance, SEXP diagnostics, SEXP threads);

}  // namespace quorvin

#endif
