#include "route_observe.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base_blocking.h"
#include "input_memory.h"
#include "input_pages.h"
#include "model_factory.h"
#include "model_score.h"
#include "model_scoremodel.h"
#include "solve_crossprod.h"

namespace quorvin {

namespace {

// A run of consecutive sets, begin .. end - 1, and whether their score columns are made once
// for all of them.
struct SetGroup {
  Eigen::Index begin = 0;
  Eigen::Index end = 0;
  bool cached = false;
};

// The sets cut, in their order, into runs whose distinct columns fit `budget` columns. A run is
// cached when its sets hold at least groupShare memberships per distinct column (windows that
// overlap, pathways that share genes); otherwise each of its sets makes its own columns, which
// costs no more and keeps memory at a set's columns per thread. A set wider than the budget is
// a run of its own and is not cached.
std::vector<SetGroup> setGroups(const std::vector<Eigen::ArrayXi>& sets, Eigen::Index p,
                                Eigen::Index budget) {
  std::vector<SetGroup> out;
  // stamp[c]: the last run that column c joined.
  std::vector<Eigen::Index> stamp(static_cast<std::size_t>(p), -1);
  Eigen::Index begin = 0;
  Eigen::Index distinct = 0;
  double members = 0.0;
  const auto join = [&](const Eigen::ArrayXi& idx) {
    const Eigen::Index run = static_cast<Eigen::Index>(out.size());
    Eigen::Index fresh = 0;
    for (Eigen::Index j = 0; j < idx.size(); ++j) {
      Eigen::Index& at = stamp[static_cast<std::size_t>(idx[j])];
      if (at != run) {
        at = run;
        ++fresh;
      }
    }
    return fresh;
  };
  const auto close = [&](Eigen::Index end) {
    const bool cached = distinct <= budget && members >= groupShare * static_cast<double>(distinct);
    out.push_back({begin, end, cached});
    begin = end;
    distinct = 0;
    members = 0.0;
  };
  const Eigen::Index K = static_cast<Eigen::Index>(sets.size());
  for (Eigen::Index k = 0; k < K; ++k) {
    Eigen::Index fresh = join(sets[k]);
    if (k > begin && distinct + fresh > budget) {
      close(k);
      fresh = join(sets[k]);
    }
    distinct += fresh;
    members += static_cast<double>(sets[k].size());
  }
  if (K > begin) close(K);
  return out;
}

// The columns of one group of sets, made once for all of them.
struct GroupColumns {
  Eigen::Index offset = 0;  // the group's first set
  UsedColumns used;         // the columns of its sets
  Eigen::MatrixXd columns;  // their variance columns (ColumnModel)
  Eigen::MatrixXd less;     // and risk-set means, when the model has them
  Eigen::VectorXd sums;     // and score sums
  Eigen::VectorXd squares;  // and markers' sums of squares (quorvin()'s rule only)
};

// A set's score vector and variance as its statistic was computed from them, when the job
// hands them back (see PiecesRequest).
struct SetPiece {
  Eigen::VectorXd s;
  Eigen::MatrixXd V;
};

// Every set's statistic from the variance columns and score sums of its score model. When the
// columns of every used marker fit the cache budget they are made once, with their score sums,
// and a set reads its own from there. Otherwise the sets run in groups (setGroups) small
// enough for a thread to keep the group's columns at hand: a group that shares columns makes
// them once, and in any other each set makes its own. Either way a set's columns, sums and V
// come out with the same bits.
class SetColumns {
 public:
  SetColumns(SEXP token, Pace& pace, int threads, const Markers& markers, const ColumnModel& model,
             const std::vector<Eigen::ArrayXi>& sets, bool unitFree)
      : markers_(markers), model_(model), sets_(sets), unitFree_(unitFree), heed_(token, pace) {
    const double n = static_cast<double>(std::max<Eigen::Index>(model.rows(), 1));
    const double rowsPerColumn = n + static_cast<double>(model.lessRows());
    if (unitFree) weightMean_ = model.meanRowWeight();
    used_ = usedColumns(sets, markers.cols());
    const Eigen::Index used = used_.columns.size();
    if (8.0 * rowsPerColumn * static_cast<double>(used) > scoreCacheBytes) {
      used_ = UsedColumns();
      groups_ = setGroups(sets, markers.cols(),
                          static_cast<Eigen::Index>(groupBytes / (8.0 * rowsPerColumn)));
      return;
    }
    cached_ = true;
    store_ = PageMatrix(model.rows(), used);
    Eigen::Map<Eigen::MatrixXd> columns = store_.matrix();
    less_.resize(model.lessRows(), model.lessRows() > 0 ? used : 0);
    sums_.resize(used);
    const Eigen::Index panels = (used + panelWidth - 1) / panelWidth;
    forEach(token, panels, threads, pace, [&](Eigen::Index t) {
      const Eigen::Index j0 = t * panelWidth;
      const Eigen::Index width = std::min(panelWidth, used - j0);
      make(used_.columns.segment(j0, width), columns.middleCols(j0, width),
           sums_.segment(j0, width), j0, width, less_);
    });
    // After the columns: a model that whitens the rows keeps the references it made with them.
    if (unitFree) squares_ = model.beforeSquares(markers, used_.columns);
    // Sets that share many columns would form the same entries of V over and over: form the
    // variance of all used columns once instead (the sets that take the dual do not count).
    // A variance less a second Gram (Cox information) is formed per set.
    if (model.lessRows() > 0) return;
    double entries = 0.0;
    for (const Eigen::ArrayXi& set : used_.local) {
      const double m = static_cast<double>(set.size());
      if (!dualPays(model.rows(), set.size())) entries += m * (m + 1) / 2;
    }
    if (unionPays(entries, used)) formUnion(token, pace, threads);
  }

  // Whether every used column is made once (statistic(k)); otherwise the sets run by groups().
  bool whole() const { return cached_; }
  // Whether the sets' V are read from the variance of all used columns.
  bool unioned() const { return unioned_; }
  const std::vector<SetGroup>& groups() const { return groups_; }

  // The columns of a cached group.
  GroupColumns groupColumns(const SetGroup& group) const {
    GroupColumns out;
    out.offset = group.begin;
    const std::vector<Eigen::ArrayXi> members(sets_.begin() + group.begin,
                                              sets_.begin() + group.end);
    out.used = usedColumns(members, markers_.cols());
    const SetBlocks blocks = setBlocks(model_, markers_, out.used.columns, &heed_);
    out.columns = blocks.A;
    out.sums = blocks.sums;
    out.less = blocks.less;
    if (unitFree_) out.squares = model_.beforeSquares(markers_, out.used.columns);
    return out;
  }

  // W and rank of set k of `group`, and its diagnostics when asked for; its s and V into
  // `piece` when given.
  SetResult statistic(const GroupColumns& group, Eigen::Index k, double tolerance,
                      bool diagnostics, SetPiece* piece) const {
    const Eigen::ArrayXi& at = group.used.local[k - group.offset];
    return handBack(source(group.columns, group.less, group.squares), at,
                    subvector(group.sums, at), tolerance, diagnostics, piece);
  }

  // W and rank of set k, and its diagnostics when asked for; its s and V into `piece` when
  // given.
  SetResult statistic(Eigen::Index k, double tolerance, bool diagnostics, SetPiece* piece) const {
    if (cached_) {
      const Eigen::ArrayXi& at = used_.local[k];
      VarianceSource from = source(store_.view(), less_, squares_);
      if (unioned_) from.gram = &union_;
      return handBack(from, at, subvector(sums_, at), tolerance, diagnostics, piece);
    }
    SetBlocks blocks = setBlocks(model_, markers_, sets_[k], &heed_);
    const Eigen::VectorXd squares =
        unitFree_ ? model_.beforeSquares(markers_, sets_[k]) : Eigen::VectorXd();
    return handBack(source(blocks.A, blocks.less, squares), allColumns(blocks.A.cols()),
                    std::move(blocks.sums), tolerance, diagnostics, piece);
  }

 private:
  // setStatistic, with s and the V it was computed from kept in `piece` when given.
  static SetResult handBack(const VarianceSource& from, const Eigen::ArrayXi& at,
                            Eigen::VectorXd s, double tolerance, bool diagnostics,
                            SetPiece* piece) {
    const SetResult out =
        setStatistic(from, at, s, tolerance, diagnostics, piece != nullptr ? &piece->V : nullptr);
    if (piece != nullptr) piece->s = std::move(s);
    return out;
  }

  // The variance columns of a panel of the used columns, at j0 .. j0 + width - 1 of the store.
  void make(const Eigen::ArrayXi& idx, Eigen::Ref<Eigen::MatrixXd> out,
            Eigen::Ref<Eigen::VectorXd> sums, Eigen::Index j0, Eigen::Index width,
            Eigen::MatrixXd& less) const {
    if (less.size() > 0) {
      model_.variance(markers_, idx, out, sums, less.middleCols(j0, width));
    } else {
      Eigen::MatrixXd none;
      model_.variance(markers_, idx, out, sums, none);
    }
    heed_();
  }

  // The variance of all used columns, in tiles on the threads: a diagonal tile by a symmetric
  // rank update, the others by products, the lower triangle copied from the upper one so that
  // every V read from it is exactly symmetric.
  void formUnion(SEXP token, Pace& pace, int threads) {
    const Eigen::Map<const Eigen::MatrixXd> columns = store_.view();
    const Eigen::Index u = columns.cols();
    const Eigen::Index tiles = (u + unionTile - 1) / unionTile;
    std::vector<std::array<Eigen::Index, 2>> pairs;
    for (Eigen::Index a = 0; a < tiles; ++a) {
      for (Eigen::Index b = a; b < tiles; ++b) pairs.push_back({a, b});
    }
    union_ = Eigen::MatrixXd::Zero(u, u);
    forEach(token, static_cast<Eigen::Index>(pairs.size()), threads, pace, [&](Eigen::Index t) {
      const Eigen::Index a0 = pairs[t][0] * unionTile;
      const Eigen::Index b0 = pairs[t][1] * unionTile;
      const Eigen::Index wa = std::min(unionTile, u - a0);
      const Eigen::Index wb = std::min(unionTile, u - b0);
      if (a0 == b0) {
        Eigen::MatrixXd tile = Eigen::MatrixXd::Zero(wa, wa);
        addGram(tile, columns.middleCols(a0, wa));
        tile.triangularView<Eigen::StrictlyUpper>() = tile.transpose();
        union_.block(a0, a0, wa, wa) = tile;
      } else {
        addCrossOf(union_.block(a0, b0, wa, wb), columns.middleCols(a0, wa),
                   columns.middleCols(b0, wb));
      }
      heed_();
    });
    for (Eigen::Index a = 0; a < tiles; ++a) {
      for (Eigen::Index b = a + 1; b < tiles; ++b) {
        const Eigen::Index a0 = a * unionTile;
        const Eigen::Index b0 = b * unionTile;
        const Eigen::Index wa = std::min(unionTile, u - a0);
        const Eigen::Index wb = std::min(unionTile, u - b0);
        union_.block(b0, a0, wb, wa) = union_.block(a0, b0, wa, wb).transpose();
      }
    }
    const VarianceSource scaled = model_.source(columns, nullptr);
    if (scaled.scaled) union_ *= scaled.scale;
    unioned_ = true;
  }

  // The source of `columns` (and `less`, when the model has risk-set means); under quorvin()'s
  // rule with the markers' sums of squares of the same columns, `squares`, as the variance
  // before the null model.
  VarianceSource source(const ConstMat& columns, const Eigen::MatrixXd& less,
                        const Eigen::VectorXd& squares) const {
    VarianceSource out = model_.source(columns, model_.lessRows() > 0 ? &less : nullptr);
    out.heed = &heed_;
    if (unitFree_) {
      out.before = squares.data();
      out.beforeScale = weightMean_;
    }
    return out;
  }

  const Markers& markers_;
  const ColumnModel& model_;
  const std::vector<Eigen::ArrayXi>& sets_;
  bool unitFree_;
  double weightMean_ = 1.0;
  Eigen::VectorXd squares_;  // the used columns' sums of squares, when made once
  Heed heed_;
  std::vector<SetGroup> groups_;  // when not every used column is made once
  UsedColumns used_;
  bool cached_ = false;  // whether the used columns are made once, in store_
  PageMatrix store_;     // the used columns' variance columns
  Eigen::MatrixXd less_;  // and their risk-set means (Cox information)
  Eigen::VectorXd sums_;  // and their score sums
  bool unioned_ = false;     // whether union_ holds the variance of all used columns
  Eigen::MatrixXd union_;
};

}  // namespace

// Refuses, before anything is allocated, a set whose blocks and eigen-problem would need more
// than the machine's memory, rather than letting the system start swapping or kill R. A wide
// set whose W goes through the n x n dual needs no m x m matrix unless diagnostics are asked.
void checkSetSize(Eigen::Index n, Eigen::Index m, bool diagnostics) {
  const double memory = physicalMemory();
  if (memory <= 0) return;
  const double side = diagnostics || !dualPays(n, m) ? static_cast<double>(m)
                                                      : static_cast<double>(n);
  const double needed = 8.0 * (4.0 * side * side + 3.0 * static_cast<double>(n) *
                                                       static_cast<double>(m));
  if (needed > memory) {
    char buffer[256];
    std::snprintf(buffer, sizeof buffer,
                  "a set of %lld columns needs about %.3g GB, more than the %.3g GB of memory "
                  "here",
                  static_cast<long long>(m), needed / 1e9, memory / 1e9);
    throw SetFailure(buffer);
  }
}

bool wantsWholeRoutes(Eigen::Index n, const std::vector<Eigen::ArrayXi>& sets, Eigen::Index p) {
  for (const Eigen::ArrayXi& set : sets) {
    if (dualPays(n, set.size())) return true;
  }
  // As SetColumns decides: the union only over columns made once.
  const UsedColumns used = usedColumns(sets, p);
  const Eigen::Index u = used.columns.size();
  if (8.0 * static_cast<double>(std::max<Eigen::Index>(n, 1)) * static_cast<double>(u) >
      scoreCacheBytes) {
    return false;
  }
  double entries = 0.0;
  for (const Eigen::ArrayXi& set : used.local) {
    const double m = static_cast<double>(set.size());
    entries += m * (m + 1) / 2;
  }
  return unionPays(entries, u);
}

ObserveOptions readObserveOptions(SEXP varianceS, SEXP toleranceS, SEXP diagnosticsS,
                                  SEXP threadsS) {
  ObserveOptions out;
  out.variance = asString(varianceS);
  out.tolerance = asDouble(toleranceS);
  out.diagnostics = asFlag(diagnosticsS);
  out.threads = usableThreads(asCount(threadsS, "threads", 1));
  return out;
}

namespace {

// The flat vectors of PiecesRequest for `sets`, filled with NaN until each set writes its own
// stretches (from the threads: R is not called there).
class FlatPieces {
 public:
  FlatPieces(SEXP token, const std::vector<Eigen::ArrayXi>& sets, bool reference)
      : scoreAt_(sets.size() + 1, 0),
        varianceAt_(sets.size() + 1, 0),
        held_(hostAlloc(token, VECSXP, 3)) {
    for (std::size_t k = 0; k < sets.size(); ++k) {
      const R_xlen_t m = static_cast<R_xlen_t>(sets[k].size());
      scoreAt_[k + 1] = scoreAt_[k] + m;
      varianceAt_[k + 1] = varianceAt_[k] + m * (m + 1) / 2;
    }
    score_ = filled(token, 0, scoreAt_.back());
    variance_ = filled(token, 1, varianceAt_.back());
    if (reference) reference_ = filled(token, 2, scoreAt_.back());
  }

  // Set k's s, the lower triangle of its V, and its columns' reference.
  void write(Eigen::Index k, const SetPiece& piece, const Eigen::VectorXd& reference) const {
    const std::size_t at = static_cast<std::size_t>(k);
    const Eigen::Index m = piece.s.size();
    std::copy(piece.s.data(), piece.s.data() + m, REAL(score_) + scoreAt_[at]);
    double* v = REAL(variance_) + varianceAt_[at];
    for (Eigen::Index l = 0; l < m; ++l) {
      for (Eigen::Index j = l; j < m; ++j) *v++ = piece.V(j, l);
    }
    if (reference_ != R_NilValue) {
      std::copy(reference.data(), reference.data() + m, REAL(reference_) + scoreAt_[at]);
    }
  }

  // `value` (a result list) with the pieces as its last element, `pieces`.
  SEXP attach(SEXP value, SEXP token) const {
    return hostCall(token, [&]() -> SEXP {
      const R_xlen_t count = Rf_xlength(value);
      SEXP out = PROTECT(Rf_allocVector(VECSXP, count + 1));
      SEXP labels = PROTECT(Rf_allocVector(STRSXP, count + 1));
      SEXP old = Rf_getAttrib(value, R_NamesSymbol);
      for (R_xlen_t c = 0; c < count; ++c) {
        SET_VECTOR_ELT(out, c, VECTOR_ELT(value, c));
        SET_STRING_ELT(labels, c, STRING_ELT(old, c));
      }
      const char* parts[] = {"score", "variance", "reference", ""};
      SEXP pieces = PROTECT(Rf_mkNamed(VECSXP, parts));
      SET_VECTOR_ELT(pieces, 0, score_);
      SET_VECTOR_ELT(pieces, 1, variance_);
      SET_VECTOR_ELT(pieces, 2, reference_);
      SET_VECTOR_ELT(out, count, pieces);
      SET_STRING_ELT(labels, count, Rf_mkChar("pieces"));
      Rf_setAttrib(out, R_NamesSymbol, labels);
      UNPROTECT(3);
      return out;
    });
  }

 private:
  // A vector of NaN, held in slot `slot` of held_ (protected while the job runs).
  SEXP filled(SEXP token, R_xlen_t slot, R_xlen_t length) {
    SEXP x = hostAlloc(token, REALSXP, length);
    SET_VECTOR_ELT(held_, slot, x);
    std::fill(REAL(x), REAL(x) + length, NAN);
    return x;
  }

  std::vector<R_xlen_t> scoreAt_;
  std::vector<R_xlen_t> varianceAt_;
  Shield held_;
  SEXP score_ = R_NilValue;
  SEXP variance_ = R_NilValue;
  SEXP reference_ = R_NilValue;
};

}  // namespace

SEXP observeModel(SEXP token, const ColumnModel& model, const Markers& markers,
                  const std::vector<Eigen::ArrayXi>& sets, const ObserveOptions& options,
                  bool unitFree, RouteLog* log, const PiecesRequest* pieces) {
  const double tolerance = options.tolerance;
  const bool diagnostics = options.diagnostics;
  const int threads = options.threads;
  const Eigen::Index n = model.rows();
  const bool keep = pieces != nullptr && pieces->wanted;
  // The reference's row weights (one per row of the markers), or one factor for all rows.
  const double* weights = nullptr;
  double factor = 1.0;
  if (keep && pieces->reference != R_NilValue) {
    const VecView given = vectorView(pieces->reference);
    if (given.size() != 1 && given.size() != markers.rows()) {
      throw std::invalid_argument("options$reference must hold one weight, or one per row of "
                                  "the markers (" + std::to_string(markers.rows()) + "), not " +
                                  std::to_string(given.size()));
    }
    if (given.size() == 1) {
      factor = given[0];
    } else {
      weights = given.data();
    }
  }
  Pace pace;
  const SetColumns columns(token, pace, threads, markers, model, sets, unitFree);
  const Eigen::Index K = static_cast<Eigen::Index>(sets.size());
  std::unique_ptr<FlatPieces> flat;
  if (keep) flat = std::make_unique<FlatPieces>(token, sets, pieces->reference != R_NilValue);
  Columns out = emptyColumns(K, diagnostics, true);
  if (log != nullptr) log->resize(K);
  // Set k, from its group's columns when they were made for the group.
  const auto statOf = [&](Eigen::Index k, const GroupColumns* group) {
    checkSetSize(n, sets[k].size(), diagnostics || keep);
    SetPiece piece;
    SetPiece* held = keep ? &piece : nullptr;
    const SetResult set = group != nullptr
                              ? columns.statistic(*group, k, tolerance, diagnostics, held)
                              : columns.statistic(k, tolerance, diagnostics, held);
    if (keep) {
      Eigen::VectorXd reference;
      if (pieces->reference != R_NilValue) {
        reference = columnSquares(markers, sets[k], weights);
        if (weights == nullptr) reference *= factor;
      }
      flat->write(k, piece, reference);
    }
    if (log != nullptr) {
      const std::size_t at = static_cast<std::size_t>(k);
      log->columns[at] = columns.whole() ? "cached" : group != nullptr ? "group" : "own";
      // A set solved through the dual forms no V unless its diagnostics or pieces are asked for.
      log->variance[at] = set.dual && !diagnostics && !keep          ? "none"
                          : columns.whole() && columns.unioned() ? "union"
                                                                 : "own";
      // A variance less a second Gram (Cox information) never takes the dual.
      log->solve[at] = set.dual ? "dual"
                       : model.lessRows() == 0 && dualPays(n, sets[k].size()) ? "primal after dual"
                                                                               : "primal";
    }
    return set;
  };
  const auto finish = [&]() -> SEXP {
    const Shield value(resultList(out, diagnostics, token));
    return keep ? flat->attach(value, token) : static_cast<SEXP>(value);
  };
  if (columns.whole()) {
    observeRange(token, pace, 0, K, threads, diagnostics,
                 [&](Eigen::Index k) { return statOf(k, nullptr); }, out);
    return finish();
  }
  // A group on one thread, its columns made there and kept while its sets run; if they do not
  // fit in memory, each set makes its own.
  const std::vector<SetGroup>& groups = columns.groups();
  forEach(token, static_cast<Eigen::Index>(groups.size()), threads, pace, [&](Eigen::Index g) {
    const SetGroup& group = groups[g];
    GroupColumns made;
    const GroupColumns* shared = nullptr;
    if (group.cached) {
      try {
        made = columns.groupColumns(group);
        shared = &made;
      } catch (const std::bad_alloc&) {
        // shared stays null: each set makes its own columns.
      }
    }
    for (Eigen::Index k = group.begin; k < group.end; ++k) {
      recordSet(k, diagnostics, [&](Eigen::Index set) { return statOf(set, shared); }, out);
    }
  });
  return finish();
}

SEXP observeSets(SEXP token, SEXP modelS, SEXP markersS, SEXP setsS, SEXP varianceS,
                 SEXP toleranceS, SEXP diagnosticsS, SEXP threadsS, bool unitFree, RouteLog* log,
                 const PiecesRequest& pieces) {
  const ModelDescription model = readModel(modelS);
  const ObserveOptions options = readObserveOptions(varianceS, toleranceS, diagnosticsS, threadsS);
  const ModelData data(model, markersS, options.variance);
  const Markers& markers = data.markers();
  const Shield setList(asList(setsS, R_BaseNamespace, token));
  const std::vector<Eigen::ArrayXi> sets = readSets(setList, markers.cols());
  // A fitted model's cross products give up the union and the dual (a variance less a second
  // Gram takes neither), so they serve only calls whose sets would take neither.
  const bool crossProducts = !model.plain() && !pieces.wanted &&
                            !wantsWholeRoutes(markers.rows(), sets, markers.cols());
  const CallModel made = makeModel(model, data, options.variance, crossProducts);
  return observeModel(token, *made.columns, markers, sets, options, unitFree, log, &pieces);
}

}  // namespace quorvin
