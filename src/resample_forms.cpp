#include <algorithm>

#include "resample_run.h"
#include "solve_gram.h"
#include "solve_setsolve.h"

namespace quorvin {
namespace replicate {

// A task is a set and a chunk of replicates, which share the set's residual columns.
void empiricalForms(const Run& run, const SetColumns& columnsOf, const MatrixXd& E,
                    const MatrixXd& S, Index b0, Index count, const TwoLevels* levels) {
  const Index n = E.rows();
  const Index chunks = (count + chunkWidth - 1) / chunkWidth;
  const Index K = run.K();
  forEach(run.token, K * chunks, run.threads, run.pace, [&](Index t) {
    const Index k = t % K;
    const Index c0 = (t / K) * chunkWidth;
    const Index last = std::min(count, c0 + chunkWidth);
    const ArrayXi& at = run.local[k];
    const MatrixXd R = columnsOf(run.sets[k]);
    const Index m = R.cols();
    VectorXd s(at.size());
    if (pairRoute(n, m) != PairRoute::pairs) {
      const ArrayXi all = allColumns(m);
      VarianceSource replicate(R);
      replicate.heed = run.heed;
      VectorXd held;
      for (Index b = c0; b < last; ++b) {
        replicate.rowScale = E.col(b).data();
        run.refer(replicate, k, E.col(b).squaredNorm() / static_cast<double>(n), held);
        for (Index j = 0; j < at.size(); ++j) s[j] = S(at[j], b);
        run.store(k, b0 + b, setStatistic(replicate, all, s, run.tolerance, false).W);
      }
      return;
    }
    // V_b = R_S' diag(e_b^2) R_S for a group of replicates from one pass over the pairwise
    // products of R_S's rows; the group is as large as the budget for their Grams allows.
    // Its width depends on the set alone, the last group padded with zero weights, so that
    // every product has one shape and a replicate's V does not depend on its neighbours.
    const Index group = pairGroup(m);
    for (Index g0 = c0; g0 < last; g0 += group) {
      const Index g = std::min(group, last - g0);
      const MatrixXd H = weightedGrams(
          R, levels != nullptr ? g : group,
          [&](Index i, Index b) {
            if (b >= g) return 0.0;
            const double e = E(i, g0 + b);
            return e * e;
          },
          levels != nullptr ? levels + g0 : nullptr);
      for (Index b = 0; b < g; ++b) {
        for (Index j = 0; j < at.size(); ++j) s[j] = S(at[j], g0 + b);
        const MatrixXd V = fromLower(H.col(b), m);
        if (run.squares == nullptr) {
          run.store(k, b0 + g0 + b, solveSet(V, s, run.tolerance, run.heed).W);
        } else {
          const double weight = E.col(g0 + b).squaredNorm() / static_cast<double>(n);
          Left left = Left::some;
          run.store(k, b0 + g0 + b,
                    unitFreeSolve(V, s, run.before(k, weight), run.tolerance, run.heed, left).W);
        }
      }
    }
  });
}

}  // namespace replicate
}  // namespace quorvin
