#include "model_adjusted.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#endif

#include "base_parallel.h"
#include "input_markers.h"
#include "model_risksets.h"
#include "solve_crossprod.h"

namespace quorvin {

using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::VectorXd;

namespace {

SEXP element(SEXP list, const char* name) { return quorvin::element(list, name, "null"); }

SEXP optionalElement(SEXP list, const char* name) {
  return quorvin::optionalElement(list, name, "null");
}

void checkLength(Index got, Index n, const char* what) {
  if (got != n) {
    throw std::invalid_argument(std::string("null$") + what + " has length " +
                                std::to_string(got) + " but markers have " + std::to_string(n) +
                                " rows");
  }
}

// The risk sets of a fitted Cox model (model_risksets.h) with what its tie groups hold: the
// sum of the relative risks over each group's risk set, and the group's events, their prior
// weights and their relative risks, summed.
struct CoxGroups {
  RiskSets sets;
  std::vector<double> total;
  std::vector<double> events;
  std::vector<double> eventWeight;
  std::vector<double> eventRisk;
};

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

// Whether group g's events are tied and take Efron's approximation: its k-th event (k = 0 ..
// d-1) then sees the risk set less k/d of every tied event. A single event is the same under
// both methods and is computed as under Breslow.
bool efronGroup(const CoxGroups& sets, std::size_t g, bool efron) {
  return efron && sets.events[g] > 1;
}

// The denominator of the k-th of the d tied events of group g under Efron.
double efronTotal(const CoxGroups& sets, std::size_t g, int k) {
  return sets.total[g] - k / sets.events[g] * sets.eventRisk[g];
}

// Cumulative hazard at each observation's time, within its stratum: the sum over the tie
// groups at or before that time of the hazard increments (events / total under Breslow). Under
// Efron a tied event's own time contributes only the shares (1 - k/d) of the risk set it stays
// in.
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

// The risk-set means of the columns of M (events x w) as riskMeans() gives them, into out (and
// own), for w <= Width columns copied into `rows` (n x Width, row by row) and passed over the
// risk sets together: a pass reads one short row per observation, and the walk over each
// group's members serves every column. Each column's sums take the same steps in the same
// order as a pass of its own, so its means are the same bits whatever columns share its panel.
template <int Width>
void riskMeansPanel(const CoxGroups& groups, const std::vector<Index>& rowOf, const double* risk,
                    const ConstMat& M, Index j0, Index w, std::vector<double>& rows,
                    MatrixXd& out, MatrixXd* own, bool efron) {
  const RiskSets& sets = groups.sets;
  const Index n = M.rows();
  const Index width = Width > 0 ? Width : w;
  rows.resize(static_cast<std::size_t>(n * width));
  for (Index i0 = 0; i0 < n; i0 += coxTile) {
    const Index i1 = std::min(n, i0 + coxTile);
    for (Index c = 0; c < width; ++c) {
      const double* from = M.col(j0 + c).data();
      for (Index i = i0; i < i1; ++i) rows[i * width + c] = from[i];
    }
  }
  const double* x = rows.data();
  std::array<double, coxWidth> tiedSum{};
  std::array<double, coxWidth> average{};
  auto visit = [&](std::size_t g, Index start, Index end, const double* riskSum) {
    if (efronGroup(groups, g, efron)) {
      tiedSum.fill(0.0);
      for (Index t = start; t < end; ++t) {
        const Index i = sets.order[t];
        if (rowOf[i] < 0) continue;
        for (Index c = 0; c < width; ++c) {
          tiedSum[c] += risk == nullptr ? x[i * width + c] : risk[i] * x[i * width + c];
        }
      }
      const int d = static_cast<int>(groups.events[g]);
      average.fill(0.0);
      int k = 0;
      for (Index t = start; t < end; ++t) {
        const Index row = rowOf[sets.order[t]];
        if (row < 0) continue;
        const double total = efronTotal(groups, g, k);
        for (Index c = 0; c < width; ++c) {
          const double mean = (riskSum[c] - static_cast<double>(k) / d * tiedSum[c]) / total;
          if (own != nullptr) (*own)(row, j0 + c) = mean;
          average[c] += mean;
        }
        ++k;
      }
      for (Index c = 0; c < width; ++c) average[c] /= d;
      for (Index t = start; t < end; ++t) {
        const Index row = rowOf[sets.order[t]];
        if (row < 0) continue;
        for (Index c = 0; c < width; ++c) out(row, j0 + c) = average[c];
      }
    } else if (groups.events[g] > 0) {
      const double total = groups.total[g];
      for (Index t = start; t < end; ++t) {
        const Index row = rowOf[sets.order[t]];
        if (row < 0) continue;
        for (Index c = 0; c < width; ++c) {
          const double mean = riskSum[c] / total;
          out(row, j0 + c) = mean;
          if (own != nullptr) (*own)(row, j0 + c) = mean;
        }
      }
    }
  };
  if (risk == nullptr) {
    riskPass<Width, false>(sets, x, width, nullptr, visit);
  } else {
    riskPass<Width, true>(sets, x, width, risk, visit);
  }
}

// Row r of the result is the risk-weighted mean of each column of M over the risk set of the
// r-th event (rowOf maps an observation to its event row, -1 for censored ones); under Efron
// the average of the tied events' own means, each of which goes to its row of `own` when that
// is given (the same mean as the result for an event without ties). The columns are passed over
// the risk sets a panel of coxWidth at a time (riskMeansPanel), the rest by a panel of half that
// and one of what is left.
MatrixXd riskMeans(const CoxGroups& groups, const std::vector<Index>& rowOf, Index events,
                   const double* risk, const ConstMat& M, bool efron = false,
                   MatrixXd* own = nullptr) {
  // An event with a NaN time is in no risk set and has NaN means.
  MatrixXd out = MatrixXd::Constant(events, M.cols(), std::nan(""));
  if (own != nullptr) own->setConstant(events, M.cols(), std::nan(""));
  std::vector<double> rows;
  Index j0 = 0;
  for (; j0 + coxWidth <= M.cols(); j0 += coxWidth) {
    riskMeansPanel<coxWidth>(groups, rowOf, risk, M, j0, coxWidth, rows, out, own, efron);
  }
  constexpr Index half = coxWidth / 2;
  if (half > 1 && j0 + half <= M.cols()) {
    riskMeansPanel<half>(groups, rowOf, risk, M, j0, half, rows, out, own, efron);
    j0 += half;
  }
  if (j0 < M.cols()) {
    riskMeansPanel<0>(groups, rowOf, risk, M, j0, M.cols() - j0, rows, out, own, efron);
  }
  return out;
}

}  // namespace

LinearNull readLinearNull(SEXP null, Index n) {
  LinearNull out{matrixView(element(null, "X"), "null$X"),
                 vectorView(element(null, "weights")),
                 vectorView(element(null, "residuals")),
                 vectorView(element(null, "model_weights")),
                 vectorView(element(null, "fitted")),
                 vectorView(element(null, "coefficients")),
                 asDouble(element(null, "dispersion"))};
  if (out.X.rows() != n) checkLength(out.X.rows(), n, "X");
  checkLength(out.weights.size(), n, "weights");
  checkLength(out.residuals.size(), n, "residuals");
  checkLength(out.modelWeights.size(), n, "model_weights");
  checkLength(out.fitted.size(), n, "fitted");
  checkLength(out.coefficients.size(), out.X.cols(), "coefficients");
  return out;
}

CoxNull readCoxNull(SEXP null, Index n) {
  CoxNull out{vectorView(element(null, "time")), vectorView(element(null, "status")),
              integerView(element(null, "strata")), vectorView(element(null, "risk")),
              matrixView(element(null, "X"), "null$X")};
  checkLength(out.time.size(), n, "time");
  checkLength(out.status.size(), n, "status");
  checkLength(out.strata.size(), n, "strata");
  checkLength(out.risk.size(), n, "risk");
  if (out.X.rows() != n) checkLength(out.X.rows(), n, "X");
  const SEXP weights = optionalElement(null, "weights");
  if (weights != R_NilValue) {
    const VecView w = vectorView(weights);
    checkLength(w.size(), n, "weights");
    out.weights = w.data();
  }
  const SEXP ties = optionalElement(null, "ties");
  if (ties != R_NilValue) {
    const std::string method = asString(ties);
    if (method != "efron" && method != "breslow") {
      throw std::invalid_argument("null$ties must be \"efron\" or \"breslow\"");
    }
    out.efron = method == "efron";
  }
  return out;
}

double meanSquare(const ConstVec& v) {
  return v.size() == 0 ? 0.0 : v.squaredNorm() / static_cast<double>(v.size());
}

namespace {

// Rows per block of the projection's loops: a block of the design stays in the first-level
// cache while every column of a panel passes over it.
constexpr Index projectRows = 256;
// Bytes of the design's side that a block of the cross products' rows reads.
constexpr double crossBlockBytes = 24576;

// Column idx[j] of the markers into out.col(j).
void readColumns(const Markers& markers, const Eigen::ArrayXi& idx, Eigen::Ref<MatrixXd> out) {
  for (Index j = 0; j < idx.size(); ++j) markers.column(idx[j], out.col(j).data());
}

// The design's cross-product side held for the projection's loops: C' (q x rows) with its
// q rows padded by zeros to a multiple of four, so that a row of C is whole vector lanes.
MatrixXd paddedRows(const MatrixXd& Ct) {
  const Index padded = (Ct.rows() + 3) / 4 * 4;
  MatrixXd out = MatrixXd::Zero(padded, Ct.cols());
  out.topRows(Ct.rows()) = Ct;
  return out;
}

#if defined(__GNUC__) && defined(__x86_64__)
#define QUORVIN_PROJECT_AVX2 1

// C' g of W columns (g[w] the first of each) over V lanes of four covariates from k0: each lane
// of each column a fused sum over the rows in their order, whatever columns it runs beside.
template <int V, int W>
__attribute__((target("avx2,fma"))) void crossLanes(const double* Ct, Index padded, Index k0,
                                                    const double* const* g, Index i0, Index i1,
                                                    double* const* out) {
  __m256d acc[W][V];
QUORVIN_UNROLL
  for (int w = 0; w < W; ++w) {
QUORVIN_UNROLL
    for (int v = 0; v < V; ++v) acc[w][v] = _mm256_loadu_pd(out[w] + k0 + 4 * v);
  }
  const double* x = Ct + i0 * padded + k0;
  for (Index i = i0; i < i1; ++i, x += padded) {
    __m256d row[V];
QUORVIN_UNROLL
    for (int v = 0; v < V; ++v) row[v] = _mm256_loadu_pd(x + 4 * v);
QUORVIN_UNROLL
    for (int w = 0; w < W; ++w) {
      const __m256d b = _mm256_set1_pd(g[w][i]);
QUORVIN_UNROLL
      for (int v = 0; v < V; ++v) acc[w][v] = _mm256_fmadd_pd(row[v], b, acc[w][v]);
    }
  }
QUORVIN_UNROLL
  for (int w = 0; w < W; ++w) {
QUORVIN_UNROLL
    for (int v = 0; v < V; ++v) _mm256_storeu_pd(out[w] + k0 + 4 * v, acc[w][v]);
  }
}

// Up to three vectors of four lanes per pass: the twelve covariates of a usual design take one
// pass, and the two sides of the empirical form (24 padded lanes) two equal ones, which measured
// faster than passes of four vectors and two.
template <int W>
__attribute__((target("avx2,fma"))) void crossColumns(const MatrixXd& Ct, const double* const* g,
                                                      Index i0, Index i1, double* const* out) {
  const Index padded = Ct.rows();
  for (Index k0 = 0; k0 < padded; k0 += 12) {
    const Index v = std::min<Index>(3, (padded - k0) / 4);
    if (v == 3) crossLanes<3, W>(Ct.data(), padded, k0, g, i0, i1, out);
    if (v == 2) crossLanes<2, W>(Ct.data(), padded, k0, g, i0, i1, out);
    if (v == 1) crossLanes<1, W>(Ct.data(), padded, k0, g, i0, i1, out);
  }
}

// A block of rows at a time, every column over it, so that the block of C (about crossBlockBytes)
// stays in the first-level cache; a column's sums carry from one block to the next unchanged.
__attribute__((target("avx2,fma"))) void crossVector(const MatrixXd& Ct, const double* const* cols,
                                                     Index count, Index rows, MatrixXd& out) {
  const Index step = std::max<Index>(
      16, static_cast<Index>(crossBlockBytes / (8.0 * static_cast<double>(Ct.rows()))));
  for (Index i0 = 0; i0 < rows; i0 += step) {
    const Index i1 = std::min(rows, i0 + step);
    Index c = 0;
    for (; c + 4 <= count; c += 4) {
      const double* g[4] = {cols[c], cols[c + 1], cols[c + 2], cols[c + 3]};
      double* o[4] = {out.col(c).data(), out.col(c + 1).data(), out.col(c + 2).data(),
                      out.col(c + 3).data()};
      crossColumns<4>(Ct, g, i0, i1, o);
    }
    for (; c + 2 <= count; c += 2) {
      const double* g[2] = {cols[c], cols[c + 1]};
      double* o[2] = {out.col(c).data(), out.col(c + 1).data()};
      crossColumns<2>(Ct, g, i0, i1, o);
    }
    for (; c < count; ++c) {
      const double* g[1] = {cols[c]};
      double* o[1] = {out.col(c).data()};
      crossColumns<1>(Ct, g, i0, i1, o);
    }
  }
}

// M -= X A, four rows per vector and up to four columns per pass over X, each entry less its
// terms in covariate order (the rows past the last four by the same fused steps).
template <int W>
__attribute__((target("avx2,fma"))) void subtractColumns(const ConstMat& X, const double* const* a,
                                                         double* const* r, Index i0, Index i1) {
  const Index q = X.cols();
  const Index end4 = i0 + (i1 - i0) / 4 * 4;
  for (Index i = i0; i < end4; i += 4) {
    __m256d v[W];
QUORVIN_UNROLL
    for (int w = 0; w < W; ++w) v[w] = _mm256_loadu_pd(r[w] + i);
    for (Index k = 0; k < q; ++k) {
      const __m256d x = _mm256_loadu_pd(X.col(k).data() + i);
QUORVIN_UNROLL
      for (int w = 0; w < W; ++w) v[w] = _mm256_fnmadd_pd(x, _mm256_broadcast_sd(a[w] + k), v[w]);
    }
QUORVIN_UNROLL
    for (int w = 0; w < W; ++w) _mm256_storeu_pd(r[w] + i, v[w]);
  }
  for (int w = 0; w < W; ++w) {
    for (Index i = end4; i < i1; ++i) {
      double v = r[w][i];
      for (Index k = 0; k < q; ++k) v = std::fma(-X(i, k), a[w][k], v);
      r[w][i] = v;
    }
  }
}

// A block of rows at a time (a multiple of four, so that only the last block has rows past
// the vectors), every column over it, so that the block of X stays in cache.
__attribute__((target("avx2,fma"))) void subtractVector(const ConstMat& X, const MatrixXd& A,
                                                        Eigen::Ref<MatrixXd> M) {
  const Index rows = M.rows();
  for (Index i0 = 0; i0 < rows; i0 += projectRows) {
    const Index i1 = std::min(rows, i0 + projectRows);
    Index c = 0;
    for (; c + 4 <= M.cols(); c += 4) {
      const double* a[4] = {A.col(c).data(), A.col(c + 1).data(), A.col(c + 2).data(),
                            A.col(c + 3).data()};
      double* r[4] = {M.col(c).data(), M.col(c + 1).data(), M.col(c + 2).data(),
                      M.col(c + 3).data()};
      subtractColumns<4>(X, a, r, i0, i1);
    }
    for (; c < M.cols(); ++c) {
      const double* a[1] = {A.col(c).data()};
      double* r[1] = {M.col(c).data()};
      subtractColumns<1>(X, a, r, i0, i1);
    }
  }
}
#endif

// C' g (q values each) of the `count` columns g[c], `rows` values each, with Ct =
// paddedRows(C'). Each entry is summed over the rows in their order, a lane per covariate, so
// that a column's cross products are the same bits whatever columns share its call.
MatrixXd crossOfColumns(const MatrixXd& Ct, Index q, const double* const* cols, Index count,
                        Index rows) {
  MatrixXd out = MatrixXd::Zero(Ct.rows(), count);
#ifdef QUORVIN_PROJECT_AVX2
  if (vectorKernel()) {
    crossVector(Ct, cols, count, rows, out);
    return out.topRows(q);
  }
#endif
  for (Index i0 = 0; i0 < rows; i0 += projectRows) {
    const Index i1 = std::min(rows, i0 + projectRows);
    for (Index c = 0; c < count; ++c) {
      double* acc = out.col(c).data();
      const double* g = cols[c];
      for (Index i = i0; i < i1; ++i) {
        const double* x = Ct.col(i).data();
        const double v = g[i];
        for (Index k = 0; k < q; ++k) acc[k] += x[k] * v;
      }
    }
  }
  return out.topRows(q);
}

// out = C' M (q x w) for the columns of M (rows x w), as crossOfColumns.
MatrixXd crossOf(const MatrixXd& Ct, Index q, const ConstMat& M) {
  std::vector<const double*> cols(static_cast<std::size_t>(M.cols()));
  for (Index c = 0; c < M.cols(); ++c) cols[static_cast<std::size_t>(c)] = M.col(c).data();
  return crossOfColumns(Ct, q, cols.data(), M.cols(), M.rows());
}

// M -= X A for X (rows x q) and A (q x w), each entry less its q terms in covariate order.
void subtractFit(const ConstMat& X, const MatrixXd& A, Eigen::Ref<MatrixXd> M) {
#ifdef QUORVIN_PROJECT_AVX2
  if (vectorKernel()) {
    subtractVector(X, A, M);
    return;
  }
#endif
  const Index q = X.cols();
  const Index rows = M.rows();
  for (Index i0 = 0; i0 < rows; i0 += projectRows) {
    const Index h = std::min(rows, i0 + projectRows) - i0;
    for (Index c = 0; c < M.cols(); ++c) {
      double* r = M.col(c).data() + i0;
      for (Index k = 0; k < q; ++k) {
        const double a = A(k, c);
        const double* x = X.col(k).data() + i0;
        for (Index i = 0; i < h; ++i) r[i] -= x[i] * a;
      }
    }
  }
}

// For every column of M (n x w): M -= X solve(C' M - D' N), with Ct and Dt the paddedRows()
// of C' and D' (N null:
// no second term); the same coefficients update `also1` (also1 -= Y1 A) and `also2` when
// given. Each column is solved on its own.
void projectOut(Eigen::Ref<MatrixXd> M, const MatrixXd& Ct, const Eigen::LDLT<MatrixXd>& solver,
                const ConstMat& X, const MatrixXd* Dt, Eigen::Ref<MatrixXd>* N,
                const MatrixXd* Y1, Eigen::Ref<MatrixXd>* also1, const MatrixXd* Y2,
                Eigen::Ref<MatrixXd>* also2) {
  const Index q = X.cols();
  MatrixXd cross = crossOf(Ct, q, M);
  if (N != nullptr) cross -= crossOf(*Dt, q, *N);
  MatrixXd A(cross.rows(), cross.cols());
  VectorXd column(cross.rows());
  for (Index c = 0; c < cross.cols(); ++c) {
    column = cross.col(c);
    A.col(c) = solver.solve(column);
  }
  subtractFit(X, A, M);
  if (also1 != nullptr) subtractFit(*Y1, A, *also1);
  if (also2 != nullptr) subtractFit(*Y2, A, *also2);
}

}  // namespace

LinearFitModel::LinearFitModel(const LinearNull& fit, Index columns, bool empirical,
                               bool crossProducts)
    : fit_(fit), empirical_(empirical) {
  const Index q = fit.X.cols();
  if (q > 0) {
    const MatrixXd XtW = (fit.X.array().colwise() * fit.weights.array()).matrix().transpose();
    const MatrixXd information = XtW * fit.X;
    information_.compute(information);
    const Eigen::LLT<MatrixXd> factor(information);
    bool cross = crossProducts && factor.info() == Eigen::Success &&
                 information_.info() == Eigen::Success;
    // The model-based form needs V's row weights to be c W exactly.
    if (cross && !empirical) {
      cross = std::isfinite(fit.dispersion) && fit.dispersion > 0.0;
      for (Index i = 0; cross && i < fit.weights.size(); ++i) {
        cross = fit.modelWeights[i] == fit.weights[i] * fit.dispersion;
      }
    }
    MatrixXd sides = XtW;
    // The empirical form needs K = X' D X positive definite as well.
    if (cross && empirical) {
      const MatrixXd XtD =
          (fit.X.array().colwise() * fit.residuals.array().square()).matrix().transpose();
      const Eigen::LLT<MatrixXd> own(XtD * fit.X);
      cross = own.info() == Eigen::Success;
      if (cross) {
        factorD_ = own.matrixL();
        sides.resize(2 * q, fit.X.rows());
        sides << XtW, XtD;
      }
    }
    if (cross) {
      crossProducts_ = true;
      factor_ = factor.matrixL();
      const VectorXd Xte = fit.X.transpose() * fit.residuals;
      scoreFit_ = information_.solve(Xte);
      lessScale_ = empirical ? 1.0 : std::sqrt(fit.dispersion);
    }
    sides_ = paddedRows(sides);
    sideRows_ = sides.rows();
    crossTable_ = ColumnTable(columns, sideRows_);
  }
  rowScale_ = empirical ? VectorXd(fit.residuals) : VectorXd(fit.modelWeights.cwiseSqrt());
  weightMean_ = meanSquare(rowScale_);
}

namespace {

// Over the n values g of a column: a = g s (written into a, which may be g itself), the sum of
// a^2 and the sum of g e, each in eight running parts in the rows' order, so that a column's
// sums are the same bits wherever it lies and whatever columns share its set.
void scaledSumsPlain(const double* g, const double* s, const double* e, double* a, Index n,
                     double* sq, double* sc, Index& done) {
  Index i = 0;
  for (; i + 8 <= n; i += 8) {
    for (int k = 0; k < 8; ++k) {
      const double v = g[i + k];
      const double w = v * s[i + k];
      sc[k] = std::fma(v, e[i + k], sc[k]);
      sq[k] = std::fma(w, w, sq[k]);
      a[i + k] = w;
    }
  }
  done = i;
}

#ifdef QUORVIN_PROJECT_AVX2
// The same in two vectors of four rows, which are the eight parts.
__attribute__((target("avx2,fma"))) void scaledSumsVector(const double* g, const double* s,
                                                          const double* e, double* a, Index n,
                                                          double* sq, double* sc, Index& done) {
  __m256d q0 = _mm256_setzero_pd();
  __m256d q1 = _mm256_setzero_pd();
  __m256d c0 = _mm256_setzero_pd();
  __m256d c1 = _mm256_setzero_pd();
  Index i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256d v0 = _mm256_loadu_pd(g + i);
    const __m256d v1 = _mm256_loadu_pd(g + i + 4);
    const __m256d w0 = _mm256_mul_pd(v0, _mm256_loadu_pd(s + i));
    const __m256d w1 = _mm256_mul_pd(v1, _mm256_loadu_pd(s + i + 4));
    c0 = _mm256_fmadd_pd(v0, _mm256_loadu_pd(e + i), c0);
    c1 = _mm256_fmadd_pd(v1, _mm256_loadu_pd(e + i + 4), c1);
    q0 = _mm256_fmadd_pd(w0, w0, q0);
    q1 = _mm256_fmadd_pd(w1, w1, q1);
    _mm256_storeu_pd(a + i, w0);
    _mm256_storeu_pd(a + i + 4, w1);
  }
  _mm256_storeu_pd(sq, q0);
  _mm256_storeu_pd(sq + 4, q1);
  _mm256_storeu_pd(sc, c0);
  _mm256_storeu_pd(sc + 4, c1);
  done = i;
}
#endif

void scaledSums(const double* g, const double* s, const double* e, double* a, Index n,
                double& squares, double& score) {
  double sq[8] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
  double sc[8] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
  Index i = 0;
#ifdef QUORVIN_PROJECT_AVX2
  if (vectorKernel()) {
    scaledSumsVector(g, s, e, a, n, sq, sc, i);
  } else {
    scaledSumsPlain(g, s, e, a, n, sq, sc, i);
  }
#else
  scaledSumsPlain(g, s, e, a, n, sq, sc, i);
#endif
  double tailSquares = 0.0;
  double tailScore = 0.0;
  for (; i < n; ++i) {
    const double v = g[i];
    const double w = v * s[i];
    tailScore = std::fma(v, e[i], tailScore);
    tailSquares = std::fma(w, w, tailSquares);
    a[i] = w;
  }
  squares = (((sq[0] + sq[4]) + (sq[2] + sq[6])) + ((sq[1] + sq[5]) + (sq[3] + sq[7]))) +
            tailSquares;
  score = (((sc[0] + sc[4]) + (sc[2] + sc[6])) + ((sc[1] + sc[5]) + (sc[3] + sc[7]))) +
          tailScore;
}

}  // namespace

MatrixXd LinearFitModel::covariateCross(const Eigen::ArrayXi& idx,
                                       const std::vector<const double*>& g) const {
  const Index n = fit_.residuals.size();
  MatrixXd C(sideRows_, idx.size());
  std::vector<const double*> fresh;
  std::vector<Index> at;
  for (Index j = 0; j < idx.size(); ++j) {
    if (const double* kept = crossTable_.find(idx[j])) {
      C.col(j) = Eigen::Map<const VectorXd>(kept, sideRows_);
    } else {
      fresh.push_back(g[static_cast<std::size_t>(j)]);
      at.push_back(j);
    }
  }
  if (fresh.empty()) return C;
  const MatrixXd made =
      crossOfColumns(sides_, sideRows_, fresh.data(), static_cast<Index>(fresh.size()), n);
  for (std::size_t c = 0; c < at.size(); ++c) {
    const Index j = at[c];
    C.col(j) = made.col(static_cast<Index>(c));
    crossTable_.keep(idx[j], made.col(static_cast<Index>(c)).data());
  }
  return C;
}

// The values of the columns idx: where they lie in R's doubles, or read into out's columns.
std::vector<const double*> LinearFitModel::columnsOf(const Markers& markers,
                                                     const Eigen::ArrayXi& idx,
                                                     Eigen::Ref<MatrixXd> out) const {
  std::vector<const double*> g(static_cast<std::size_t>(idx.size()));
  for (Index j = 0; j < idx.size(); ++j) {
    const double* stored = markers.storedDoubles(idx[j]);
    if (stored == nullptr) {
      markers.column(idx[j], out.col(j).data());
      stored = out.col(j).data();
    }
    g[static_cast<std::size_t>(j)] = stored;
  }
  return g;
}

void LinearFitModel::crossVariance(const Markers& markers, const Eigen::ArrayXi& idx,
                                   Eigen::Ref<MatrixXd> A, Eigen::Ref<VectorXd> sums,
                                   Eigen::Ref<MatrixXd> less) const {
  const Index n = A.rows();
  const Index q = fit_.X.cols();
  const std::vector<const double*> g = columnsOf(markers, idx, A);
  const MatrixXd C = covariateCross(idx, g).topRows(q);
  VectorXd u(n);
  VectorXd z(q);
  MatrixXd coefficients(q, 1);
  for (Index j = 0; j < A.cols(); ++j) {
    z = C.col(j);
    factor_.triangularView<Eigen::Lower>().solveInPlace(z);
    z *= lessScale_;
    double own = 0.0;
    double score = 0.0;
    scaledSums(g[static_cast<std::size_t>(j)], rowScale_.data(), fit_.residuals.data(),
               A.col(j).data(), n, own, score);
    if (own - z.squaredNorm() >= crossShareMin * own) {
      // R' e = G' e - C' M^-1 X' e: X' e is zero at the fit only up to its rounding.
      sums[j] = score - C.col(j).dot(scoreFit_);
      less.col(j) = z;
      continue;
    }
    // Near the covariate span (or not finite): the projected column, as without cross products.
    markers.column(idx[j], A.col(j).data());
    z = C.col(j);
    coefficients.col(0) = information_.solve(z);
    subtractFit(fit_.X, coefficients, A.col(j));
    u = A.col(j).cwiseProduct(fit_.residuals);
    sums[j] = plainSum(u.data(), n);
    A.col(j).array() *= rowScale_.array();
    less.col(j).setZero();
  }
}

void LinearFitModel::empiricalVariance(const Markers& markers, const Eigen::ArrayXi& idx,
                                       Eigen::Ref<MatrixXd> A, Eigen::Ref<VectorXd> sums,
                                       Eigen::Ref<MatrixXd> less) const {
  const Index n = fit_.residuals.size();
  const Index q = fit_.X.cols();
  const double* e = fit_.residuals.data();
  const std::vector<const double*> g = columnsOf(markers, idx, A.topRows(n));
  const MatrixXd sides = covariateCross(idx, g);
  MatrixXd coefficients(q, 1);
  VectorXd z(q);
  VectorXd y(q);
  VectorXd u(n);
  for (Index j = 0; j < A.cols(); ++j) {
    const auto C = sides.col(j).head(q);
    coefficients.col(0) = information_.solve(VectorXd(C));
    z = sides.col(j).tail(q);
    factorD_.triangularView<Eigen::Lower>().solveInPlace(z);
    y = factorD_.transpose().triangularView<Eigen::Upper>() * coefficients.col(0) - z;
    double own = 0.0;
    double score = 0.0;
    scaledSums(g[static_cast<std::size_t>(j)], e, e, A.col(j).data(), n, own, score);
    if (own - z.squaredNorm() + y.squaredNorm() >= crossShareMin * own) {
      sums[j] = score - C.dot(scoreFit_);
      A.col(j).tail(q) = y;
      less.col(j) = z;
      continue;
    }
    // Near the covariate span (or not finite): the projected column R, whose cross terms with
    // the others come right with Z = L^-1 X' D R beside Y = -Z.
    auto R = A.col(j).head(n);
    markers.column(idx[j], R.data());
    subtractFit(fit_.X, coefficients, R);
    const double* r = R.data();
    z = crossOfColumns(sides_, sideRows_, &r, 1, n).col(0).tail(q);
    factorD_.triangularView<Eigen::Lower>().solveInPlace(z);
    u = R.cwiseProduct(fit_.residuals);
    sums[j] = plainSum(u.data(), n);
    R = u;
    A.col(j).tail(q) = -z;
    less.col(j) = z;
  }
}

void LinearFitModel::residuals(const Markers& markers, const Eigen::ArrayXi& idx,
                               Eigen::Ref<MatrixXd> R) const {
  readColumns(markers, idx, R);
  if (fit_.X.cols() == 0) return;
  std::vector<const double*> g(static_cast<std::size_t>(idx.size()));
  for (Index j = 0; j < idx.size(); ++j) g[static_cast<std::size_t>(j)] = R.col(j).data();
  const MatrixXd C = covariateCross(idx, g).topRows(fit_.X.cols());
  MatrixXd A(C.rows(), C.cols());
  VectorXd column(C.rows());
  for (Index c = 0; c < C.cols(); ++c) {
    column = C.col(c);
    A.col(c) = information_.solve(column);
  }
  subtractFit(fit_.X, A, R);
}

void LinearFitModel::variance(const Markers& markers, const Eigen::ArrayXi& idx,
                              Eigen::Ref<MatrixXd> A, Eigen::Ref<VectorXd> sums,
                              Eigen::Ref<MatrixXd> less) const {
  if (crossProducts_ && empirical_) {
    empiricalVariance(markers, idx, A, sums, less);
    return;
  }
  if (crossProducts_) {
    crossVariance(markers, idx, A, sums, less);
    return;
  }
  residuals(markers, idx, A);
  const Index n = A.rows();
  VectorXd u(n);
  for (Index j = 0; j < A.cols(); ++j) {
    u = A.col(j).cwiseProduct(fit_.residuals);
    sums[j] = plainSum(u.data(), n);
    if (empirical_) {
      A.col(j) = u;
    } else {
      A.col(j).array() *= rowScale_.array();
    }
  }
}

void LinearFitModel::contributions(const Markers& markers, const Eigen::ArrayXi& idx,
                                   Eigen::Ref<MatrixXd> U) const {
  residuals(markers, idx, U);
  for (Index j = 0; j < U.cols(); ++j) U.col(j).array() *= fit_.residuals.array();
}

// What a Cox fit's columns share: the risk sets, the events, the hazard weights and the
// covariates' own pieces (centred, their risk-set means, the information they span).
struct CoxFitModel::Fit {
  std::vector<double> weighted;  // risk times prior weight, when there are weights
  const double* risk = nullptr;
  CoxGroups sets;
  bool efron = false;
  bool separate = false;
  std::vector<Index> rowOf;
  std::vector<Index> events;
  VectorXd hazardWeights;
  VectorXd lessScale;     // (separate)
  VectorXd eventWeights;  // (weights)
  // The covariates (q > 0): centred, their means at the events (and the information's own),
  // and the pieces of the projection in the information metric.
  MatrixXd Xc;
  MatrixXd meansX;
  MatrixXd ownX;
  MatrixXd XwT;    // (Xc .* r c)'
  MatrixXd lessT;  // (scaled own or plain means of X)'
  Eigen::LDLT<MatrixXd> information;
  // The model-based information from cross products (crossInformation): the lower factor F of
  // I_XX = F F', and I_XX^-1 U_X for the covariates' own score U_X.
  bool cross = false;
  MatrixXd factor;
  VectorXd scoreFit;
};

namespace {

// Centred on the mean risk-set mean over the events: the two Grams of the information then
// stay of the size of the spread of the markers, not of their level. M becomes the centred
// values; means (and own) the centred risk-set means.
void centredMeans(const CoxGroups& sets, const std::vector<Index>& rowOf, Index D,
                  const double* risk, Eigen::Ref<MatrixXd> M, MatrixXd& means, MatrixXd& own,
                  bool efron, bool separate) {
  means = riskMeans(sets, rowOf, D, risk, M, efron, separate ? &own : nullptr);
  // Each mean summed in an order that does not depend on where its column lies in memory, so
  // that a column's pieces do not depend on the columns made beside it.
  Eigen::RowVectorXd centre = Eigen::RowVectorXd::Zero(M.cols());
  for (Index j = 0; D > 0 && j < M.cols(); ++j) {
    centre[j] = plainSum(means.col(j).data(), D) / static_cast<double>(D);
  }
  // A column at a time: the matrices are stored by column.
  for (Index j = 0; j < M.cols(); ++j) {
    M.col(j).array() -= centre[j];
    means.col(j).array() -= centre[j];
    if (separate) own.col(j).array() -= centre[j];
  }
}

}  // namespace

CoxFitModel::CoxFitModel(const ConstVec& time, const ConstVec& status, const int* strata,
                         const double* risk, const ConstMat& X, const double* weights,
                         bool efron, bool empirical)
    : n_(time.size()), empirical_(empirical), fit_(new Fit) {
  Fit& f = *fit_;
  // With prior weights every sum over a risk set weighs its members by weight times risk.
  if (weights != nullptr) {
    f.weighted.resize(static_cast<std::size_t>(n_));
    for (Index i = 0; i < n_; ++i) f.weighted[i] = (risk == nullptr ? 1.0 : risk[i]) * weights[i];
    risk = f.weighted.data();
  }
  f.risk = risk;
  f.sets = coxGroups(time, status, strata, risk, weights);
  // Without tied events Efron's approximation is Breslow's, and takes its road value for value.
  bool tied = false;
  for (std::size_t g = 0; efron && !tied && g < f.sets.sets.groupEnd.size(); ++g) {
    tied = efronGroup(f.sets, g, efron);
  }
  f.efron = tied;
  f.separate = weights != nullptr || f.efron;
  f.rowOf.assign(static_cast<std::size_t>(n_), -1);
  for (Index i = 0; i < n_; ++i) {
    if (status[i] != 0) {
      f.rowOf[i] = static_cast<Index>(f.events.size());
      f.events.push_back(i);
    }
  }
  D_ = static_cast<Index>(f.events.size());
  lessRows_ = empirical ? 0 : D_;
  const VectorXd c = cumulativeHazard(f.sets, status, n_, f.efron);
  f.hazardWeights.resize(n_);
  for (Index i = 0; i < n_; ++i) {
    f.hazardWeights[i] = std::sqrt((risk == nullptr ? 1.0 : risk[i]) * c[i]);
  }
  // The information's means differ from the score's under weights (they are scaled) and under
  // Efron's ties (each tied event has its own); `lessScale` is the square root of the mean
  // prior weight of each event's tied group.
  if (f.separate) {
    f.lessScale.resize(D_);
    Index start = 0;
    for (std::size_t g = 0; g < f.sets.sets.groupEnd.size(); ++g) {
      for (Index t = start; t < f.sets.sets.groupEnd[g]; ++t) {
        const Index row = f.rowOf[f.sets.sets.order[t]];
        if (row >= 0) f.lessScale[row] = std::sqrt(f.sets.eventWeight[g] / f.sets.events[g]);
      }
      start = f.sets.sets.groupEnd[g];
    }
  }
  if (weights != nullptr) {
    f.eventWeights.resize(D_);
    for (Index r = 0; r < D_; ++r) f.eventWeights[r] = weights[f.events[r]];
  }
  if (X.cols() == 0) return;
  f.Xc = X;
  centredMeans(f.sets, f.rowOf, D_, risk, f.Xc, f.meansX, f.ownX, f.efron, f.separate);
  const MatrixXd XwT =
      (f.Xc.array().colwise() * f.hazardWeights.array().square()).matrix().transpose();
  MatrixXd informationX = XwT * f.Xc;
  f.XwT = paddedRows(XwT);
  if (f.separate) {
    const MatrixXd scaledX = f.ownX.array().colwise() * f.lessScale.array().square();
    informationX.noalias() -= scaledX.transpose() * f.ownX;
    f.lessT = paddedRows(scaledX.transpose());
  } else {
    informationX.noalias() -= f.meansX.transpose() * f.meansX;
    f.lessT = paddedRows(f.meansX.transpose());
  }
  f.information.compute(informationX);
  const Eigen::LLT<MatrixXd> factor(informationX);
  if (!empirical && factor.info() == Eigen::Success && f.information.info() == Eigen::Success) {
    // U_X is zero at the fit only up to its rounding (and the fit's tolerance): it is kept.
    MatrixXd U(D_, X.cols());
    contributionsOf(f.Xc, f.meansX, U);
    VectorXd scoreX(X.cols());
    for (Index k = 0; k < X.cols(); ++k) scoreX[k] = plainSum(U.col(k).data(), D_);
    f.cross = true;
    lessRows_ = D_ + X.cols();
    f.factor = factor.matrixL();
    f.scoreFit = f.information.solve(scoreX);
  }
}

CoxFitModel::~CoxFitModel() = default;

void CoxFitModel::pieces(const Markers& markers, const Eigen::ArrayXi& idx, MatrixXd& adjusted,
                         MatrixXd& means, MatrixXd& own) const {
  const Fit& f = *fit_;
  adjusted.resize(n_, idx.size());
  readColumns(markers, idx, adjusted);
  centredMeans(f.sets, f.rowOf, D_, f.risk, adjusted, means, own, f.efron, f.separate);
  if (f.Xc.cols() == 0) return;
  Eigen::Ref<MatrixXd> meansRef(means);
  if (f.separate) {
    Eigen::Ref<MatrixXd> ownRef(own);
    projectOut(adjusted, f.XwT, f.information, f.Xc, &f.lessT, &ownRef, &f.meansX, &meansRef,
               &f.ownX, &ownRef);
  } else {
    projectOut(adjusted, f.XwT, f.information, f.Xc, &f.lessT, &meansRef, &f.meansX, &meansRef,
               nullptr, nullptr);
  }
}

void CoxFitModel::contributionsOf(const ConstMat& adjusted, const ConstMat& means,
                                  Eigen::Ref<MatrixXd> U) const {
  const Fit& f = *fit_;
  for (Index j = 0; j < adjusted.cols(); ++j) {
    for (Index r = 0; r < D_; ++r) {
      const double u = adjusted(f.events[r], j) - means(r, j);
      U(r, j) = f.eventWeights.size() > 0 ? u * f.eventWeights[r] : u;
    }
  }
}

void CoxFitModel::crossInformation(const Markers& markers, const Eigen::ArrayXi& idx,
                                   Eigen::Ref<MatrixXd> A, Eigen::Ref<VectorXd> sums,
                                   Eigen::Ref<MatrixXd> less) const {
  const Fit& f = *fit_;
  const Index q = f.Xc.cols();
  // The centred markers go straight into A, and are scaled there once their score is taken.
  readColumns(markers, idx, A);
  MatrixXd means;
  MatrixXd own;
  centredMeans(f.sets, f.rowOf, D_, f.risk, A, means, own, f.efron, f.separate);
  // C = I_XG, as the adjustment forms it.
  MatrixXd C = crossOf(f.XwT, q, A);
  C -= crossOf(f.lessT, q, f.separate ? own : means);
  MatrixXd u(D_, 1);
  VectorXd z(q);
  VectorXd column(q);
  MatrixXd coefficients(q, 1);
  auto score = [&](Index j) {
    contributionsOf(A.col(j), means.col(j), u);
    return plainSum(u.data(), D_);
  };
  auto riskRows = [&](Index j) {
    if (f.separate) {
      less.col(j).head(D_) = own.col(j).cwiseProduct(f.lessScale);
    } else {
      less.col(j).head(D_) = means.col(j);
    }
  };
  for (Index j = 0; j < A.cols(); ++j) {
    z = C.col(j);
    f.factor.triangularView<Eigen::Lower>().solveInPlace(z);
    riskRows(j);
    const double whole =
        A.col(j).cwiseProduct(f.hazardWeights).squaredNorm() - less.col(j).head(D_).squaredNorm();
    if (whole - z.squaredNorm() >= crossShareMin * whole) {
      sums[j] = score(j) - C.col(j).dot(f.scoreFit);
      A.col(j).array() *= f.hazardWeights.array();
      less.col(j).tail(q) = z;
      continue;
    }
    // Near the covariate span (or not finite): the adjusted column, as without cross products.
    column = C.col(j);
    coefficients.col(0) = f.information.solve(column);
    subtractFit(f.Xc, coefficients, A.col(j));
    subtractFit(f.meansX, coefficients, means.col(j));
    if (f.separate) subtractFit(f.ownX, coefficients, own.col(j));
    riskRows(j);
    sums[j] = score(j);
    A.col(j).array() *= f.hazardWeights.array();
    less.col(j).tail(q).setZero();
  }
}

void CoxFitModel::variance(const Markers& markers, const Eigen::ArrayXi& idx,
                           Eigen::Ref<MatrixXd> A, Eigen::Ref<VectorXd> sums,
                           Eigen::Ref<MatrixXd> less) const {
  const Fit& f = *fit_;
  if (f.cross) {
    crossInformation(markers, idx, A, sums, less);
    return;
  }
  MatrixXd adjusted;
  MatrixXd means;
  MatrixXd own;
  pieces(markers, idx, adjusted, means, own);
  if (empirical_) {
    contributionsOf(adjusted, means, A);
    for (Index j = 0; j < A.cols(); ++j) sums[j] = plainSum(A.col(j).data(), D_);
    return;
  }
  MatrixXd U(D_, A.cols());
  contributionsOf(adjusted, means, U);
  for (Index j = 0; j < A.cols(); ++j) sums[j] = plainSum(U.col(j).data(), D_);
  A = adjusted.array().colwise() * f.hazardWeights.array();
  if (f.separate) {
    less = own.array().colwise() * f.lessScale.array();
  } else {
    less = means;
  }
}

void CoxFitModel::contributions(const Markers& markers, const Eigen::ArrayXi& idx,
                                Eigen::Ref<MatrixXd> U) const {
  MatrixXd adjusted;
  MatrixXd means;
  MatrixXd own;
  pieces(markers, idx, adjusted, means, own);
  contributionsOf(adjusted, means, U);
}

}  // namespace quorvin
