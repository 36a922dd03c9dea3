#include "model_adjusted.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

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

// Column idx[j] of the markers into out.col(j).
void readColumns(const Markers& markers, const Eigen::ArrayXi& idx, Eigen::Ref<MatrixXd> out) {
  for (Index j = 0; j < idx.size(); ++j) markers.column(idx[j], out.col(j).data());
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

// The buffers of one set's pieces (CoxFitModel::pieces).
struct CoxScratch {
  std::vector<double> adjusted;
  std::vector<double> means;
  std::vector<double> own;
  RiskScratch risk;
};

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
  MatrixXd XcEvents;  // the rows of Xc at the events
  MatrixXd lessT;  // (scaled own or plain means of X)'
  Eigen::LDLT<MatrixXd> information;
  // The model-based information from cross products (crossInformation): the lower factor F of
  // I_XX = F F', and I_XX^-1 U_X for the covariates' own score U_X.
  bool cross = false;
  MatrixXd factor;
  VectorXd scoreFit;
  // The buffers of the sets' pieces, one for each thread at work, kept for the call: a set then
  // writes memory that an earlier set mapped, where fresh buffers would fault in their pages
  // at every set (and contend for the process's page tables across the threads).
  mutable std::mutex spareLock;
  mutable std::vector<std::unique_ptr<CoxScratch>> spare;
  std::unique_ptr<CoxScratch> take() const {
    {
      const std::lock_guard<std::mutex> hold(spareLock);
      if (!spare.empty()) {
        std::unique_ptr<CoxScratch> out = std::move(spare.back());
        spare.pop_back();
        return out;
      }
    }
    return std::make_unique<CoxScratch>();
  }
  // A set's buffers back to the pool when it is done with them (freed when the pool cannot
  // take them).
  struct Lease {
    const Fit& fit;
    std::unique_ptr<CoxScratch> scratch;
    explicit Lease(const Fit& f) : fit(f), scratch(f.take()) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() {
      try {
        const std::lock_guard<std::mutex> hold(fit.spareLock);
        fit.spare.push_back(std::move(scratch));
      } catch (...) {
      }
    }
  };
};

namespace {

// Centred on the mean risk-set mean over the events: the two Grams of the information then
// stay of the size of the spread of the markers, not of their level. M becomes the centred
// values; means (and *own, when given) the centred risk-set means.
void centredMeans(const CoxGroups& sets, const std::vector<Index>& rowOf, Index D,
                  const double* risk, Eigen::Ref<MatrixXd> M, Eigen::Ref<MatrixXd> means,
                  Eigen::Ref<MatrixXd>* own, bool efron, RiskScratch& scratch) {
  riskMeansInto(sets, rowOf, risk, M, efron, means, own, scratch);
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
    if (own != nullptr) own->col(j).array() -= centre[j];
  }
}

// A rows x cols matrix over the buffer v, grown when it is short.
Eigen::Map<MatrixXd> over(std::vector<double>& v, Index rows, Index cols) {
  const std::size_t size = static_cast<std::size_t>(rows * cols);
  if (v.size() < size) v.resize(size);
  return {v.data(), rows, cols};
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
  f.meansX.resize(D_, X.cols());
  {
    RiskScratch scratch;
    if (f.separate) {
      f.ownX.resize(D_, X.cols());
      Eigen::Ref<MatrixXd> ownRef(f.ownX);
      centredMeans(f.sets, f.rowOf, D_, risk, f.Xc, f.meansX, &ownRef, f.efron, scratch);
    } else {
      centredMeans(f.sets, f.rowOf, D_, risk, f.Xc, f.meansX, nullptr, f.efron, scratch);
    }
  }
  const MatrixXd XwT =
      (f.Xc.array().colwise() * f.hazardWeights.array().square()).matrix().transpose();
  MatrixXd informationX = XwT * f.Xc;
  f.XwT = paddedRows(XwT);
  f.XcEvents.resize(D_, X.cols());
  for (Index r = 0; r < D_; ++r) f.XcEvents.row(r) = f.Xc.row(f.events[r]);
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

bool CoxFitModel::pieces(const Markers& markers, const Eigen::ArrayXi& idx,
                         CoxScratch& scratch) const {
  const Fit& f = *fit_;
  const Index m = idx.size();
  Eigen::Map<MatrixXd> adjusted = over(scratch.adjusted, n_, m);
  Eigen::Map<MatrixXd> means = over(scratch.means, D_, m);
  readColumns(markers, idx, adjusted);
  const bool separate = f.separate;
  Eigen::Map<MatrixXd> own = over(scratch.own, separate ? D_ : 0, separate ? m : 0);
  Eigen::Ref<MatrixXd> ownRef(own);
  centredMeans(f.sets, f.rowOf, D_, f.risk, adjusted, means, separate ? &ownRef : nullptr,
               f.efron, scratch.risk);
  if (f.Xc.cols() == 0) return separate;
  Eigen::Ref<MatrixXd> meansRef(means);
  if (separate) {
    projectOut(adjusted, f.XwT, f.information, f.Xc, &f.lessT, &ownRef, &f.meansX, &meansRef,
               &f.ownX, &ownRef);
  } else {
    projectOut(adjusted, f.XwT, f.information, f.Xc, &f.lessT, &meansRef, &f.meansX, &meansRef,
               nullptr, nullptr);
  }
  return separate;
}

void CoxFitModel::eventContributions(const Markers& markers, const Eigen::ArrayXi& idx,
                                     Eigen::Ref<MatrixXd> U) const {
  const Fit& f = *fit_;
  const Index q = f.Xc.cols();
  const Index m = idx.size();
  const Fit::Lease lease(f);
  CoxScratch& scratch = *lease.scratch;
  Eigen::Map<MatrixXd> adjusted = over(scratch.adjusted, n_, m);
  Eigen::Map<MatrixXd> means = over(scratch.means, D_, m);
  readColumns(markers, idx, adjusted);
  // The information's own means enter the cross products of the adjustment only.
  const bool separate = f.separate && q > 0;
  Eigen::Map<MatrixXd> own = over(scratch.own, separate ? D_ : 0, separate ? m : 0);
  Eigen::Ref<MatrixXd> ownRef(own);
  centredMeans(f.sets, f.rowOf, D_, f.risk, adjusted, means, separate ? &ownRef : nullptr,
               f.efron, scratch.risk);
  if (q == 0) {
    contributionsOf(adjusted, means, U);
    return;
  }
  // The adjustment as pieces() makes it (projectOut), entry for entry, but only on the rows
  // the contributions read: the events' rows of the markers and their score means. Each entry
  // takes its own q terms in covariate order, so that the rows left out change no other.
  MatrixXd cross = crossOf(f.XwT, q, adjusted);
  cross -= crossOf(f.lessT, q, separate ? ConstMat(own) : ConstMat(means));
  MatrixXd coefficients(q, m);
  VectorXd column(q);
  for (Index j = 0; j < m; ++j) {
    column = cross.col(j);
    coefficients.col(j) = f.information.solve(column);
  }
  for (Index j = 0; j < m; ++j) {
    for (Index r = 0; r < D_; ++r) U(r, j) = adjusted(f.events[r], j);
  }
  subtractFit(f.XcEvents, coefficients, U);
  subtractFit(f.meansX, coefficients, means);
  for (Index j = 0; j < m; ++j) {
    for (Index r = 0; r < D_; ++r) {
      const double u = U(r, j) - means(r, j);
      U(r, j) = f.eventWeights.size() > 0 ? u * f.eventWeights[r] : u;
    }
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
  const Fit::Lease lease(f);
  CoxScratch& scratch = *lease.scratch;
  Eigen::Map<MatrixXd> means = over(scratch.means, D_, A.cols());
  Eigen::Map<MatrixXd> own = over(scratch.own, f.separate ? D_ : 0, f.separate ? A.cols() : 0);
  Eigen::Ref<MatrixXd> ownRef(own);
  centredMeans(f.sets, f.rowOf, D_, f.risk, A, means, f.separate ? &ownRef : nullptr, f.efron,
               scratch.risk);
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
  if (empirical_) {
    eventContributions(markers, idx, A);
    for (Index j = 0; j < A.cols(); ++j) sums[j] = plainSum(A.col(j).data(), D_);
    return;
  }
  const Fit::Lease lease(f);
  CoxScratch& scratch = *lease.scratch;
  const bool separate = pieces(markers, idx, scratch);
  const Index m = idx.size();
  const Eigen::Map<MatrixXd> adjusted(scratch.adjusted.data(), n_, m);
  const Eigen::Map<MatrixXd> means(scratch.means.data(), D_, m);
  MatrixXd U(D_, A.cols());
  contributionsOf(adjusted, means, U);
  for (Index j = 0; j < A.cols(); ++j) sums[j] = plainSum(U.col(j).data(), D_);
  A = adjusted.array().colwise() * f.hazardWeights.array();
  if (separate) {
    const Eigen::Map<MatrixXd> own(scratch.own.data(), D_, m);
    less = own.array().colwise() * f.lessScale.array();
  } else {
    less = means;
  }
}

void CoxFitModel::contributions(const Markers& markers, const Eigen::ArrayXi& idx,
                                Eigen::Ref<MatrixXd> U) const {
  eventContributions(markers, idx, U);
}

}  // namespace quorvin
