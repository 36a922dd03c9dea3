// The risk sets of a Cox model and the one pass over them that every Cox score column takes.
// The observations are ordered by stratum, then by time decreasing, and cut into tie groups
// whose members share stratum and time, hence risk set; the pass adds the observations to
// running sums in that order, so that each risk-set sum costs one addition per observation
// instead of a sum over the whole risk set. The plain score model (model_score.cpp) is the case
// of one stratum, unit risks and Breslow's ties; a fitted null model (model_adjusted.cpp) adds
// strata, relative risks, prior weights and Efron's ties on top of the same pass: its tie groups
// with their sums (CoxGroups), Efron's denominators, the cumulative hazard and the risk-set
// means of its columns are here too.
#ifndef QUORVIN_RISKSETS_H
#define QUORVIN_RISKSETS_H

#include <array>
#include <cmath>
#include <cstddef>
#include <vector>

#include <Eigen/Dense>

#include "base_blocking.h"
#include "base_types.h"

namespace quorvin {

struct RiskSets {
  std::vector<Eigen::Index> order;     // the observations with a time, in risk-set order
  std::vector<Eigen::Index> groupEnd;  // one past the last position (in order) of each group
  std::vector<char> opens;             // whether the group is the first of its stratum
};

// The risk sets of `time` within the 0-based stratum codes `strata` (null: one stratum). A NaN
// time belongs to no risk set and is left out of `order`.
RiskSets riskSets(const Eigen::Ref<const Eigen::VectorXd>& time, const int* strata);

// One pass in risk-set order over w columns held row by row (rows[i * w + c] is row i of column
// c, w <= coxWidth; Width > 0 fixes w at compile time). After the members of tie group g are
// added, visit(g, start, end, riskSum) is called with riskSum[c] the sum of column c over the
// group's risk set (positions start .. end-1 of order are the group), weighted by weight[i]
// when Weighted. The sums restart with each stratum. visit may overwrite the group's own rows:
// later groups never read them.
template <int Width, bool Weighted, typename Visit>
void riskPass(const RiskSets& sets, const double* rows, Eigen::Index w, const double* weight,
              Visit&& visit) {
  using Eigen::Index;
  static_assert(Width <= coxWidth, "riskPass: Width above coxWidth");
  const Index width = Width > 0 ? Width : w;
  std::array<double, coxWidth> sum{};
  std::array<double, coxWidth> carry{};
  std::array<double, coxWidth> riskSum{};
  Index start = 0;
  for (std::size_t g = 0; g < sets.groupEnd.size(); ++g) {
    if (sets.opens[g]) {
      sum.fill(0.0);
      carry.fill(0.0);
    }
    const Index end = sets.groupEnd[g];
    for (Index t = start; t < end; ++t) {
      const Index i = sets.order[t];
      const double* x = rows + i * width;
      for (Index c = 0; c < width; ++c) {
        // Neumaier-compensated: long risk sets of continuous markers otherwise lose digits that
        // the direct sum over each risk set keeps. Written as a selection so that no branch is
        // taken.
        const double a = sum[c];
        const double b = Weighted ? weight[i] * x[c] : x[c];
        const double next = a + b;
        const bool larger = std::abs(a) >= std::abs(b);
        const double high = larger ? a : b;
        const double low = larger ? b : a;
        carry[c] += (high - next) + low;
        sum[c] = next;
      }
    }
    // An infinite or NaN sum keeps its value: its carry would be NaN.
    for (Index c = 0; c < width; ++c) {
      riskSum[c] = std::isfinite(sum[c]) ? sum[c] + carry[c] : sum[c];
    }
    visit(g, start, end, static_cast<const double*>(riskSum.data()));
    start = end;
  }
}

// The risk sets of a fitted Cox model with what its tie groups hold: the
// sum of the relative risks over each group's risk set, and the group's events, their prior
// weights and their relative risks, summed.
struct CoxGroups {
  RiskSets sets;
  std::vector<double> total;
  std::vector<double> events;
  std::vector<double> eventWeight;
  std::vector<double> eventRisk;
};

// The tie groups of `time` within `strata` (null: one stratum) with their sums: the relative
// risks `risk` (null: all 1), the event indicator `status` and the prior weights `weights`
// (null: none).
CoxGroups coxGroups(const ConstVec& time, const ConstVec& status, const int* strata,
                    const double* risk, const double* weights);

// Whether group g's events are tied and take Efron's approximation: its k-th event (k = 0 ..
// d-1) then sees the risk set less k/d of every tied event. A single event is the same under
// both methods and is computed as under Breslow.
inline bool efronGroup(const CoxGroups& sets, std::size_t g, bool efron) {
  return efron && sets.events[g] > 1;
}

// The denominator of the k-th of the d tied events of group g under Efron.
inline double efronTotal(const CoxGroups& sets, std::size_t g, int k) {
  return sets.total[g] - k / sets.events[g] * sets.eventRisk[g];
}

// Cumulative hazard at each observation's time, within its stratum: the sum over the tie
// groups at or before that time of the hazard increments (events / total under Breslow). Under
// Efron a tied event's own time contributes only the shares (1 - k/d) of the risk set it stays
// in.
Eigen::VectorXd cumulativeHazard(const CoxGroups& groups, const ConstVec& status, Eigen::Index n,
                                 bool efron);

// The buffers of riskMeansInto(), kept by a caller that makes many sets' means so that each set
// writes memory already mapped instead of faulting in fresh pages.
struct RiskScratch {
  std::vector<double> rows;
  std::vector<double> byPosition;
  std::vector<double> ownByPosition;
  std::vector<Eigen::Index> eventRows;
};

// Row r of out (events x M.cols()) is the risk-weighted mean of each column of M over the risk
// set of the r-th event (rowOf maps an observation to its event row, -1 for censored ones);
// under Efron the average of the tied events' own means, each of which goes to its row of *own
// when that is given (the same mean as out's for an event without ties). The columns are passed
// over the risk sets a panel of coxWidth at a time (riskMeansPanel), the rest by a panel of
// half that and one of what is left, with the buffers of `scratch`.
void riskMeansInto(const CoxGroups& groups, const std::vector<Eigen::Index>& rowOf,
                   const double* risk, const ConstMat& M, bool efron,
                   Eigen::Ref<Eigen::MatrixXd> out, Eigen::Ref<Eigen::MatrixXd>* own,
                   RiskScratch& scratch);

}  // namespace quorvin

#endif
