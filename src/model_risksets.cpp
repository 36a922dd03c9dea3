#include "model_risksets.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace quorvin {

using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::VectorXd;

RiskSets riskSets(const Eigen::Ref<const Eigen::VectorXd>& time, const int* strata) {
  const Index n = time.size();
  auto stratum = [strata](Index i) { return strata == nullptr ? 0 : strata[i]; };
  RiskSets out;
  out.order.reserve(static_cast<std::size_t>(n));
  // NaN times first leave: no order puts them anywhere, and the sort needs one that does.
  for (Index i = 0; i < n; ++i) {
    if (!std::isnan(time[i])) out.order.push_back(i);
  }
  // Stable, so that tied observations keep their input order, which the sums follow.
  std::stable_sort(out.order.begin(), out.order.end(), [&](Index a, Index b) {
    if (stratum(a) != stratum(b)) return stratum(a) < stratum(b);
    return time[a] > time[b];
  });
  const std::vector<Index>& order = out.order;
  for (std::size_t k = 0; k < order.size();) {
    const Index first = order[k];
    std::size_t end = k + 1;
    while (end < order.size() && stratum(order[end]) == stratum(first) &&
           time[order[end]] == time[first]) {
      ++end;
    }
    out.opens.push_back(k == 0 || stratum(order[k - 1]) != stratum(first) ? 1 : 0);
    out.groupEnd.push_back(static_cast<Index>(end));
    k = end;
  }
  return out;
}


CoxGroups coxGroups(const ConstVec& time, const ConstVec& status, const int* strata,
                    const double* risk, const double* weights) {
  const Index n = time.size();
  CoxGroups out;
  out.sets = riskSets(time, strata);
  const RiskSets& sets = out.sets;
  const std::vector<double> ones(risk == nullptr ? static_cast<std::size_t>(n) : 0, 1.0);
  const double* values = risk == nullptr ? ones.data() : risk;
  riskPass<1, false>(sets, values, 1, nullptr,
                     [&](std::size_t, Index start, Index end, const double* riskSum) {
                       double events = 0.0;
                       double eventWeight = 0.0;
                       double eventRisk = 0.0;
                       for (Index t = start; t < end; ++t) {
                         const Index i = sets.order[t];
                         events += status[i];
                         eventWeight += weights == nullptr ? status[i] : status[i] * weights[i];
                         if (status[i] != 0) eventRisk += values[i];
                       }
                       out.total.push_back(riskSum[0]);
                       out.events.push_back(events);
                       out.eventWeight.push_back(eventWeight);
                       out.eventRisk.push_back(eventRisk);
                     });
  return out;
}

VectorXd cumulativeHazard(const CoxGroups& groups, const ConstVec& status, Index n, bool efron) {
  const std::vector<Index>& groupEnd = groups.sets.groupEnd;
  // A NaN time is in no risk set: its hazard is NaN.
  VectorXd c = VectorXd::Constant(n, std::nan(""));
  double hazard = 0.0;
  for (Index g = static_cast<Index>(groupEnd.size()) - 1; g >= 0; --g) {
    const bool tied = efronGroup(groups, g, efron);
    double own = 0.0;
    if (tied) {
      const int d = static_cast<int>(groups.events[g]);
      const double meanWeight = groups.eventWeight[g] / d;
      double step = 0.0;
      double ownStep = 0.0;
      for (int k = 0; k < d; ++k) {
        const double total = efronTotal(groups, g, k);
        step += meanWeight / total;
        ownStep += meanWeight * (1.0 - static_cast<double>(k) / d) / total;
      }
      own = hazard + ownStep;
      hazard += step;
    } else if (groups.events[g] > 0) {
      hazard += groups.eventWeight[g] / groups.total[g];
    }
    const Index start = g == 0 ? 0 : groupEnd[g - 1];
    for (Index t = start; t < groupEnd[g]; ++t) {
      const Index i = groups.sets.order[t];
      c[i] = tied && status[i] != 0 ? own : hazard;
    }
    if (groups.sets.opens[g]) hazard = 0.0;
  }
  return c;
}

namespace {

// The risk-set means of the columns of M (events x w) as riskMeansInto() gives them, for
// w <= Width columns copied into `rows` (n x Width, row by row) and passed over the risk sets together: a
// pass reads one short row per observation, and the walk over each group's members serves
// every column. Each column's sums take the same steps in the same order as a pass of its own,
// so its means are the same bits whatever columns share its panel. The means go to `byPosition`
// (and `ownByPosition`) a row of Width per event in risk-set order, so that the pass writes in
// sequence; riskMeansInto() puts them in the events' rows a column at a time.
template <int Width>
void riskMeansPanel(const CoxGroups& groups, const std::vector<Index>& rowOf, const double* risk,
                    const ConstMat& M, Index j0, Index w, std::vector<double>& rows,
                    double* byPosition, double* ownByPosition, bool efron) {
  const RiskSets& sets = groups.sets;
  const Index n = M.rows();
  const Index width = Width > 0 ? Width : w;
  if (rows.size() < static_cast<std::size_t>(n * width)) {
    rows.resize(static_cast<std::size_t>(n * width));
  }
  for (Index i0 = 0; i0 < n; i0 += coxTile) {
    const Index i1 = std::min(n, i0 + coxTile);
    for (Index c = 0; c < width; ++c) {
      const double* from = M.col(j0 + c).data();
      for (Index i = i0; i < i1; ++i) rows[i * width + c] = from[i];
    }
  }
  const double* x = rows.data();
  Index position = 0;  // of the group's first event among the events in risk-set order
  auto visit = [&](std::size_t g, Index start, Index end, const double* riskSum) {
    if (efronGroup(groups, g, efron)) {
      // Local sums, which the compiler keeps in registers across the loops below.
      double tiedSum[coxWidth] = {};
      double average[coxWidth] = {};
      double whole[coxWidth];
      for (Index c = 0; c < width; ++c) whole[c] = riskSum[c];
      int tied = 0;  // the group's events (d when the status is 0 or 1)
      for (Index t = start; t < end; ++t) {
        const Index i = sets.order[t];
        if (rowOf[i] < 0) continue;
        ++tied;
        const double* row = x + i * width;
        if (risk == nullptr) {
          for (Index c = 0; c < width; ++c) tiedSum[c] += row[c];
        } else {
          for (Index c = 0; c < width; ++c) tiedSum[c] += risk[i] * row[c];
        }
      }
      const int d = static_cast<int>(groups.events[g]);
      // The same steps with and without the own means, each loop free of a branch.
      for (int k = 0; k < tied; ++k) {
        const double total = efronTotal(groups, g, k);
        const double share = static_cast<double>(k) / d;
        if (ownByPosition == nullptr) {
          for (Index c = 0; c < width; ++c) average[c] += (whole[c] - share * tiedSum[c]) / total;
          continue;
        }
        double* ownRow = ownByPosition + (position + k) * width;
        for (Index c = 0; c < width; ++c) {
          const double mean = (whole[c] - share * tiedSum[c]) / total;
          ownRow[c] = mean;
          average[c] += mean;
        }
      }
      for (Index c = 0; c < width; ++c) average[c] /= d;
      for (int k = 0; k < tied; ++k) {
        double* row = byPosition + (position + k) * width;
        for (Index c = 0; c < width; ++c) row[c] = average[c];
      }
      position += tied;
    } else if (groups.events[g] > 0) {
      const double total = groups.total[g];
      std::array<double, coxWidth> mean{};
      for (Index c = 0; c < width; ++c) mean[c] = riskSum[c] / total;
      for (Index t = start; t < end; ++t) {
        if (rowOf[sets.order[t]] < 0) continue;
        double* row = byPosition + position * width;
        for (Index c = 0; c < width; ++c) row[c] = mean[c];
        if (ownByPosition != nullptr) {
          for (Index c = 0; c < width; ++c) ownByPosition[position * width + c] = mean[c];
        }
        ++position;
      }
    }
  };
  if (risk == nullptr) {
    riskPass<Width, false>(sets, x, width, nullptr, visit);
  } else {
    riskPass<Width, true>(sets, x, width, risk, visit);
  }
}

}  // namespace

void riskMeansInto(const CoxGroups& groups, const std::vector<Index>& rowOf, const double* risk,
                   const ConstMat& M, bool efron, Eigen::Ref<MatrixXd> out,
                   Eigen::Ref<MatrixXd>* own, RiskScratch& scratch) {
  // The events' rows in risk-set order: the order in which the pass meets them.
  std::vector<Index>& eventRows = scratch.eventRows;
  eventRows.clear();
  for (const Index i : groups.sets.order) {
    if (rowOf[i] >= 0) eventRows.push_back(rowOf[i]);
  }
  const Index ordered = static_cast<Index>(eventRows.size());
  // An event with a NaN time is in no risk set and has NaN means; every other row is written.
  if (ordered < out.rows()) {
    out.setConstant(std::nan(""));
    if (own != nullptr) own->setConstant(std::nan(""));
  }
  const std::size_t positions = static_cast<std::size_t>(ordered * coxWidth);
  if (scratch.byPosition.size() < positions) scratch.byPosition.resize(positions);
  if (own != nullptr && scratch.ownByPosition.size() < positions) {
    scratch.ownByPosition.resize(positions);
  }
  const double* byPosition = scratch.byPosition.data();
  const double* ownByPosition = scratch.ownByPosition.data();
  double* ownPositions = own != nullptr ? scratch.ownByPosition.data() : nullptr;
  auto place = [&](Index j0, Index w) {
    for (Index c = 0; c < w; ++c) {
      double* to = out.col(j0 + c).data();
      for (Index p = 0; p < ordered; ++p) to[eventRows[p]] = byPosition[p * w + c];
      if (own == nullptr) continue;
      double* ownTo = own->col(j0 + c).data();
      for (Index p = 0; p < ordered; ++p) ownTo[eventRows[p]] = ownByPosition[p * w + c];
    }
  };
  std::vector<double>& rows = scratch.rows;
  Index j0 = 0;
  for (; j0 + coxWidth <= M.cols(); j0 += coxWidth) {
    riskMeansPanel<coxWidth>(groups, rowOf, risk, M, j0, coxWidth, rows,
                             scratch.byPosition.data(), ownPositions, efron);
    place(j0, coxWidth);
  }
  constexpr Index half = coxWidth / 2;
  if (half > 1 && j0 + half <= M.cols()) {
    riskMeansPanel<half>(groups, rowOf, risk, M, j0, half, rows, scratch.byPosition.data(),
                         ownPositions, efron);
    place(j0, half);
    j0 += half;
  }
  if (j0 < M.cols()) {
    const Index w = M.cols() - j0;
    riskMeansPanel<0>(groups, rowOf, risk, M, j0, w, rows, scratch.byPosition.data(),
                      ownPositions, efron);
    place(j0, w);
  }
}

}  // namespace quorvin
