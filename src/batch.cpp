#include "batch.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include <R_ext/Random.h>

#include "convert.h"
#include "entry.h"
#include "parallel.h"
#include "resample.h"
#include "score.h"
#include "setstat.h"

namespace quorvin {

namespace {

using Eigen::ArrayXi;
using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::VectorXd;

// Replicates per chunk. Every product over replicates runs on whole chunks, the last one padded
// with zero columns, so a replicate's value comes from products of one fixed shape whatever B,
// the block size or the number of threads.
constexpr Index chunkWidth = 128;

// Marker columns per tile of the replicate score product.
constexpr Index panelWidth = 256;

// Bytes for the per-block buffers, and for pseudo-inverses kept from one block to the next.
constexpr double blockBytes = 16e6;
constexpr double cacheBytes = 256e6;

int asCount(SEXP x, const char* name, int least) {
  bool ok = Rf_xlength(x) == 1 && (TYPEOF(x) == INTSXP || TYPEOF(x) == REALSXP);
  if (ok) {
    const double v = TYPEOF(x) == INTSXP
                         ? (INTEGER(x)[0] == NA_INTEGER ? NA_REAL : INTEGER(x)[0])
                         : REAL(x)[0];
    ok = std::isfinite(v) && v == std::floor(v) && v >= least && v <= INT_MAX;
    if (ok) return static_cast<int>(v);
  }
  throw std::invalid_argument(std::string(name) + " must be a single whole number >= " +
                              std::to_string(least));
}

int usableThreads(int threads) {
#ifdef _OPENMP
  // A forked child cannot start threads (see forkedChild). More threads than processors gain
  // nothing, and GNU OpenMP sets up a team on the C stack, which a huge count overflows.
  if (forkedChild()) return 1;
  threads = std::min(threads, omp_get_num_procs());
  // Eigen keeps static tuning values that it sets up on first use; set them up before any
  // thread can race for them.
  if (threads > 1) Eigen::initParallel();
  return threads;
#else
  (void)threads;
  return 1;
#endif
}

// Every set's column indices, all checked before any work starts.
std::vector<ArrayXi> readSets(SEXP sets, Index p) {
  const R_xlen_t K = Rf_xlength(sets);
  std::vector<ArrayXi> out;
  out.reserve(static_cast<std::size_t>(K));
  for (R_xlen_t k = 0; k < K; ++k) {
    out.push_back(setIndices(VECTOR_ELT(sets, k), static_cast<int>(k), p));
  }
  return out;
}

// The pieces of a replicate run that stay the same from one block to the next.
struct Run {
  const VecView& y;
  const VecView& status;
  const MatView& G;
  const MatView& X;
  const std::string& model;
  const std::vector<ArrayXi>& sets;
  const VarianceTerms& terms;
  double tolerance;
  int threads;
  Index B;
  double* out;  // K x B, column-major
  SEXP token;
  Pace& pace;

  Index K() const { return static_cast<Index>(sets.size()); }
  void store(Index k, Index b, double w) const { out[k + K() * b] = w; }
};

// Replicates per block: whole chunks, as many as `doubles` per replicate allow within the budget
// (at least one chunk), and no more than B needs.
Index blockWidth(Index doubles, Index B) {
  const double perChunk = 8.0 * static_cast<double>(std::max<Index>(doubles, 1) * chunkWidth);
  const Index fits = std::max<Index>(1, static_cast<Index>(blockBytes / perChunk));
  const Index needed = (B + chunkWidth - 1) / chunkWidth;
  return std::min(fits, needed) * chunkWidth;
}

// Lets R handle a user interrupt when the last check is more than 50 ms ago. Used between the
// draws of two replicates: leaving by an interrupt there saves the generator state so far.
void heedInterrupt(const Run& run) {
  const auto now = std::chrono::steady_clock::now();
  if (now - run.pace.lastCheck > std::chrono::milliseconds(50)) {
    checkInterrupt(run.token);
    run.pace.lastCheck = std::chrono::steady_clock::now();
  }
}

// The draws of `count` successive permutation replicates: the permuted outcome goes to column
// b of Y (and the permuted status to column b of S, when given). Each replicate then draws
// the n multipliers that a single call draws and does not read.
void drawPermutations(const Run& run, Index count, MatrixXd& Y, MatrixXd* S) {
  const int n = static_cast<int>(run.y.size());
  const RngScope scope(run.token);
  for (Index b = 0; b < count; ++b) {
    const ArrayXi perm = randomPermutation(n);
    for (int i = 0; i < n; ++i) Y(perm[i], b) = run.y[i];
    if (S != nullptr) {
      for (int i = 0; i < n; ++i) (*S)(perm[i], b) = run.status[i];
    }
    for (int i = 0; i < n; ++i) (void)norm_rand();
    heedInterrupt(run);
  }
}

// The multipliers of `count` successive Monte Carlo replicates, one column each.
void drawNormals(const Run& run, Index count, MatrixXd& Z) {
  const Index n = run.y.size();
  const RngScope scope(run.token);
  for (Index b = 0; b < count; ++b) {
    for (Index i = 0; i < n; ++i) Z(i, b) = norm_rand();
    heedInterrupt(run);
  }
}

// S = L' M, tile by tile (a panel of columns of L times a chunk of M), in parallel; M's width
// is a multiple of the chunk width.
void scoreProduct(const Run& run, const MatrixXd& L, const MatrixXd& M, MatrixXd& S) {
  const Index p = L.cols();
  const Index panels = (p + panelWidth - 1) / panelWidth;
  const Index chunks = M.cols() / chunkWidth;
  forEach(run.token, panels * chunks, run.threads, run.pace, [&](Index t) {
    const Index j0 = (t % panels) * panelWidth;
    const Index width = std::min(panelWidth, p - j0);
    const Index c0 = (t / panels) * chunkWidth;
    S.block(j0, c0, width, chunkWidth).noalias() =
        L.middleCols(j0, width).transpose() * M.middleCols(c0, chunkWidth);
  });
}

// Rows idx of columns c0 .. c0 + width - 1 of S.
MatrixXd setRows(const MatrixXd& S, const ArrayXi& idx, Index c0, Index width) {
  MatrixXd out(idx.size(), width);
  for (Index j = 0; j < idx.size(); ++j) out.row(j) = S.row(idx[j]).segment(c0, width);
  return out;
}

// Pseudo-inverses of set variances that are the same in every replicate. Those that fit the
// budget are made once, in list order; the others are remade in each block, where a block of
// replicates shares them.
struct FixedInverses {
  std::vector<MatrixXd> kept;
  std::vector<bool> isKept;
};

MatrixXd fixedInverse(const Run& run, const MatrixXd& U, Index k) {
  return pseudoInverse(setVariance(U, run.G, run.sets[k], run.terms), run.tolerance).inverse;
}

FixedInverses keepInverses(const Run& run, const MatrixXd& U) {
  FixedInverses fixed;
  const Index K = run.K();
  fixed.kept.resize(static_cast<std::size_t>(K));
  fixed.isKept.assign(static_cast<std::size_t>(K), false);
  double bytes = 0.0;
  std::vector<Index> chosen;
  for (Index k = 0; k < K; ++k) {
    const double m = static_cast<double>(run.sets[k].size());
    if (bytes + 8.0 * m * m > cacheBytes) break;
    bytes += 8.0 * m * m;
    fixed.isKept[k] = true;
    chosen.push_back(k);
  }
  forEach(run.token, static_cast<Index>(chosen.size()), run.threads, run.pace, [&](Index t) {
    fixed.kept[chosen[t]] = fixedInverse(run, U, chosen[t]);
  });
  return fixed;
}

// W of every set for the `count` replicates from b0 on, whose set score vectors are the rows of
// S, under a set variance that all replicates share. One task is a set and a chunk, or a set
// and the whole block when its pseudo-inverse has to be remade.
void fixedForms(const Run& run, const MatrixXd& U, const FixedInverses& fixed, const MatrixXd& S,
                Index b0, Index count) {
  const Index chunks = S.cols() / chunkWidth;
  struct Task {
    Index k, first, last;
  };
  std::vector<Task> tasks;
  for (Index k = 0; k < run.K(); ++k) {
    if (fixed.isKept[k]) {
      for (Index c = 0; c < chunks; ++c) tasks.push_back({k, c, c + 1});
    } else {
      tasks.push_back({k, 0, chunks});
    }
  }
  forEach(run.token, static_cast<Index>(tasks.size()), run.threads, run.pace, [&](Index t) {
    const Task& task = tasks[t];
    MatrixXd remade;
    if (!fixed.isKept[task.k]) remade = fixedInverse(run, U, task.k);
    const MatrixXd& inverse = fixed.isKept[task.k] ? fixed.kept[task.k] : remade;
    std::array<double, chunkWidth> w;
    for (Index c = task.first; c < task.last; ++c) {
      const Index c0 = c * chunkWidth;
      quadraticForms(setRows(S, run.sets[task.k], c0, chunkWidth), inverse, w.data());
      for (Index b = 0; b < chunkWidth && c0 + b < count; ++b) run.store(task.k, b0 + c0 + b, w[b]);
    }
  });
}

// Monte Carlo replicates: U and every set's V are those of the observed data; only the set
// score vectors U_S' z change, and all of them come from one product U' Z per block.
void monteCarloReplicates(const Run& run) {
  const MatrixXd U = getU(run.y, run.status, run.G, run.X, run.model);
  const FixedInverses fixed = keepInverses(run, U);
  const Index n = run.y.size();
  const Index width = blockWidth(n + run.G.cols(), run.B);
  MatrixXd Z = MatrixXd::Zero(n, width);
  MatrixXd S(run.G.cols(), width);
  for (Index b0 = 0; b0 < run.B; b0 += width) {
    const Index count = std::min(width, run.B - b0);
    drawNormals(run, count, Z);
    Z.rightCols(width - count).setZero();
    if (run.K() == 0) continue;
    scoreProduct(run, U, Z, S);
    fixedForms(run, U, fixed, S, b0, count);
  }
}

// Permutation replicates of the centred and adjusted branches, where U_b = diag(e_b) R: the
// marker residuals R stay, the outcome residuals e_b of the permuted outcome change. The set
// score vectors of a block are one product R' E. Under the asymptotic variance V is fixed;
// under the empirical one V_b = R_S' diag(e_b^2) R_S, formed from R and e_b without U_b.
void residualReplicates(const Run& run, Branch branch) {
  const CovariateFit fit = branch == Branch::adjusted ? covariateFit(run.X) : CovariateFit();
  const MatrixXd R = markerResiduals(run.G, run.X, branch, fit);
  // The asymptotic variance reads only the markers, so R stands in for the score matrix.
  const FixedInverses fixed = run.terms.asymptotic ? keepInverses(run, R) : FixedInverses();
  const Index n = run.y.size();
  const Index width = blockWidth(n + run.G.cols(), run.B);
  MatrixXd E = MatrixXd::Zero(n, width);
  MatrixXd S(run.G.cols(), width);
  for (Index b0 = 0; b0 < run.B; b0 += width) {
    const Index count = std::min(width, run.B - b0);
    drawPermutations(run, count, E, nullptr);
    E.rightCols(width - count).setZero();
    if (run.K() == 0) continue;
    forEach(run.token, count, run.threads, run.pace, [&](Index b) {
      // A fresh vector, so that the outcome mean is summed exactly as in a single call.
      const VectorXd permuted = E.col(b);
      E.col(b) = outcomeResiduals(permuted, run.X, branch, fit);
    });
    scoreProduct(run, R, E, S);
    if (run.terms.asymptotic) {
      fixedForms(run, R, fixed, S, b0, count);
      continue;
    }
    const Index K = run.K();
    forEach(run.token, K * count, run.threads, run.pace, [&](Index t) {
      const Index k = t % K;
      const Index b = t / K;
      const ArrayXi& idx = run.sets[k];
      const PseudoInverse pinv = pseudoInverse(weightedGramCols(R, idx, E.col(b)), run.tolerance);
      VectorXd s(idx.size());
      for (Index j = 0; j < idx.size(); ++j) s[j] = S(idx[j], b);
      run.store(k, b0 + b, quadraticForm(s, pinv.inverse));
    });
  }
}

// Cox permutation replicates: the risk sets move with the permuted times, so each replicate
// computes its own U_b, exactly as a single call does; a task is one replicate.
void coxReplicates(const Run& run) {
  const Index n = run.y.size();
  const Index width = blockWidth(2 * n, run.B);
  MatrixXd Y(n, width);
  MatrixXd D(n, width);
  for (Index b0 = 0; b0 < run.B; b0 += width) {
    const Index count = std::min(width, run.B - b0);
    drawPermutations(run, count, Y, &D);
    if (run.K() == 0) continue;
    forEach(run.token, count, run.threads, run.pace, [&](Index b) {
      const VectorXd time = Y.col(b);
      const VectorXd status = D.col(b);
      const MatrixXd U = getU(time, status, run.G, run.X, run.model);
      const VectorXd sums = columnSums(U);
      for (Index k = 0; k < run.K(); ++k) {
        const ArrayXi& idx = run.sets[k];
        const PseudoInverse pinv = pseudoInverse(setVariance(U, run.G, idx, run.terms), run.tolerance);
        run.store(k, b0 + b, quadraticForm(subvector(sums, idx), pinv.inverse));
      }
    });
  }
}

}  // namespace

SEXP observeSets(SEXP token, SEXP outcomeS, SEXP statusS, SEXP markersS, SEXP covariatesS,
                 SEXP setsS, SEXP modelS, SEXP varianceS, SEXP toleranceS, SEXP diagnosticsS,
                 SEXP threadsS) {
  const std::string model = asString(modelS);
  const std::string variance = asString(varianceS);
  const double tolerance = asDouble(toleranceS);
  const bool diagnostics = asFlag(diagnosticsS);
  const int threads = usableThreads(asCount(threadsS, "threads", 1));
  const VecView y = vectorView(outcomeS);
  const VecView status = vectorView(statusS);
  const MatView G = matrixView(markersS);
  const MatView X = matrixView(covariatesS);
  checkShapes(y, status, G, X, model, variance);
  const Shield setList(asList(setsS, token));
  const std::vector<ArrayXi> sets = readSets(setList, G.cols());

  const MatrixXd U = getU(y, status, G, X, model);
  const VectorXd sums = columnSums(U);
  const VarianceTerms terms = varianceTerms(y, G, variance != "empirical");
  const std::size_t K = sets.size();
  std::vector<double> W(K);
  std::vector<int> rank(K);
  std::vector<std::array<double, 5>> diag(diagnostics ? K : 0);
  Pace pace;
  forEach(token, static_cast<Index>(K), threads, pace, [&](Index k) {
    const MatrixXd V = setVariance(U, G, sets[k], terms);
    const PseudoInverse pinv = pseudoInverse(V, tolerance);
    W[k] = quadraticForm(subvector(sums, sets[k]), pinv.inverse);
    rank[k] = pinv.rank;
    if (diagnostics) diag[k] = pseudoInverseDiagnostics(V, pinv);
  });
  return resultTable(W, rank, diagnostics ? &diag : nullptr, token);
}

SEXP replicateSets(SEXP token, SEXP outcomeS, SEXP statusS, SEXP markersS, SEXP covariatesS,
                   SEXP setsS, SEXP modelS, SEXP varianceS, SEXP resamplingS, SEXP toleranceS,
                   SEXP replicatesS, SEXP threadsS) {
  const std::string model = asString(modelS);
  const std::string variance = asString(varianceS);
  const std::string resampling = asString(resamplingS);
  const double tolerance = asDouble(toleranceS);
  const int B = asCount(replicatesS, "replicates", 0);
  const int threads = usableThreads(asCount(threadsS, "threads", 1));
  const VecView y = vectorView(outcomeS);
  const VecView status = vectorView(statusS);
  const MatView G = matrixView(markersS);
  const MatView X = matrixView(covariatesS);
  checkShapes(y, status, G, X, model, variance);
  const Shield setList(asList(setsS, token));
  const std::vector<ArrayXi> sets = readSets(setList, G.cols());

  const int K = static_cast<int>(sets.size());
  const Shield result(hostCall(token, [K, B] { return Rf_allocMatrix(REALSXP, K, B); }));
  if (B == 0) return result;

  const VarianceTerms terms = varianceTerms(y, G, variance != "empirical");
  Pace pace;
  const Run run{y, status, G, X, model, sets, terms, tolerance, threads, B, REAL(result), token, pace};
  if (resampling == "monte carlo") {
    monteCarloReplicates(run);
  } else {
    const Branch branch = scoreBranch(model, X.rows());
    if (branch == Branch::cox) {
      coxReplicates(run);
    } else {
      residualReplicates(run, branch);
    }
  }
  return result;
}

}  // namespace quorvin
