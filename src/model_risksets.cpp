#include "model_risksets.h"

#include <algorithm>

namespace quorvin {

using Eigen::Index;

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

}  // namespace quorvin
