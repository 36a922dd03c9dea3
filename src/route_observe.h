// The observed route: every set's statistic in one loop, which the single call and the batched
// observed run share.
#ifndef QUORVIN_OBSERVE_H
#define QUORVIN_OBSERVE_H

#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "base_arguments.h"
#include "base_host.h"
#include "base_parallel.h"
#include "model_scoremodel.h"
#include "route_log.h"
#include "solve_setstat.h"

namespace quorvin {

// A set that cannot be computed (too large for memory), with the reason.
struct SetFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Refuses (with a SetFailure) a set of m columns over n rows whose blocks and eigen-problem
// would need more than the machine's memory.
void checkSetSize(Eigen::Index n, Eigen::Index m, bool diagnostics);

// The note of a set under quorvin()'s rule with nothing to test: no column keeps variance once
// the null model has taken its share (W = 0, rank 0), or a variance is not finite (W = NaN).
// The R side reads these two texts.
inline const char* leftNote(Left left) {
  return left == Left::none ? "nothing left once the null model is accounted for"
                            : "variance not finite";
}

// Columns for K sets, to be filled by recordSet.
inline Columns emptyColumns(Eigen::Index K, bool diagnostics, bool notes) {
  Columns out;
  out.W.resize(static_cast<std::size_t>(K));
  out.rank.resize(static_cast<std::size_t>(K));
  if (diagnostics) out.diagnostics.resize(static_cast<std::size_t>(K));
  out.notes = notes;
  if (notes) out.note.resize(static_cast<std::size_t>(K));
  return out;
}

// Set k's entries of `out`, from statOf(k). When `out` carries notes, a set that fails for want
// of memory gets W = NA, rank = NA and the reason in its note; otherwise the failure propagates.
template <typename Stat>
void recordSet(Eigen::Index k, bool diagnostics, const Stat& statOf, Columns& out) {
  auto fail = [&](const char* why) {
    out.W[k] = NA_REAL;
    out.rank[k] = NA_INTEGER;
    if (diagnostics) out.diagnostics[k].fill(NA_REAL);
    out.note[k] = why;
  };
  SetResult set;
  if (out.notes) {
    try {
      set = statOf(k);
    } catch (const std::bad_alloc&) {
      fail("out of memory while computing the set");
      return;
    } catch (const SetFailure& failure) {
      fail(failure.what());
      return;
    }
  } else {
    set = statOf(k);
  }
  out.W[k] = set.W;
  out.rank[k] = set.rank;
  if (diagnostics) out.diagnostics[k] = set.diagnostics;
  // quorvin()'s rule keeps W and rank of a set with nothing left, and says why in its note.
  if (out.notes && set.left != Left::some) out.note[k] = leftNote(set.left);
}

// The sets begin .. end - 1, split over `threads` threads, into `out` (see recordSet).
template <typename Stat>
void observeRange(SEXP token, Pace& pace, Eigen::Index begin, Eigen::Index end, int threads,
                  bool diagnostics, const Stat& statOf, Columns& out) {
  forEach(token, end - begin, threads, pace,
          [&](Eigen::Index t) { recordSet(begin + t, diagnostics, statOf, out); });
}

// The statistics of K sets, split over `threads` threads; statOf(k) computes set k. With one
// thread the sets run in list order on the calling thread, so statOf may read R objects. With
// `notes`, a set that fails for want of memory gets W = NA, rank = NA and the reason in its
// note, and the others carry on; without, the failure ends the call.
template <typename Stat>
Columns observeLoop(SEXP token, Pace& pace, Eigen::Index K, int threads, bool diagnostics,
                    bool notes, const Stat& statOf) {
  Columns out = emptyColumns(K, diagnostics, notes);
  observeRange(token, pace, 0, K, threads, diagnostics, statOf, out);
  return out;
}

// The arguments every observed run reads after its data, in their fixed order.
struct ObserveOptions {
  std::string variance;
  double tolerance = 1e-8;
  bool diagnostics = false;
  int threads = 1;
};
ObserveOptions readObserveOptions(SEXP variance, SEXP tolerance, SEXP diagnostics, SEXP threads);

// What an observe job hands back beside W and rank when asked for (options$pieces, for
// quorvin_summaries()): every set's score vector s and variance V, those its statistic was
// computed from, as the element `pieces` = list(score, variance, reference) of its result, of
// flat vectors: the sets' s one after the other; the lower triangles of their V (diagonal
// included, column by column: V[j, l] for l = 0 .. m - 1 and j = l .. m - 1) one after the
// other; and when `reference` (options$reference) gives row weights w, one per row or one for
// all rows, sum_i w_i g_ij^2 of each set's marker columns as read, in the layout of `score`
// (NULL without). A set that cannot be computed (see recordSet) keeps NaN in its stretches.
// Flat vectors cost R three allocations, not one per set.
struct PiecesRequest {
  bool wanted = false;
  SEXP reference = R_NilValue;
};

// Whether a score model without risk-set rows (lessRows() = 0) over n rows would send one of
// `sets` (columns of p markers) to the dual or form the union of the used columns' variance,
// the two routes that a model with such rows forgoes.
bool wantsWholeRoutes(Eigen::Index n, const std::vector<Eigen::ArrayXi>& sets, Eigen::Index p);

// Every set's statistic under a score model, its columns made a set, group or panel at a time
// from `markers` on the threads (the per-set, group, union and dual routes), as a result list
// with a note column. `log`, when given, records the route of every set; `pieces`, when given
// and wanted, adds every set's s and V (PiecesRequest).
SEXP observeModel(SEXP token, const ColumnModel& model, const Markers& markers,
                  const std::vector<Eigen::ArrayXi>& sets, const ObserveOptions& options,
                  bool unitFree, RouteLog* log = nullptr, const PiecesRequest* pieces = nullptr);

// Every set's observed statistic under the score model that `model` describes
// (model_factory.h), as a plain list with a `note` column: under the plain kind the columns
// quorvinRcpp gives with replicate = FALSE, without its random draws. The sets are split over
// `threads` threads. With `unitFree`, quorvin()'s rule instead (see unitFreeSolve), each column
// compared with its markers' sum of squares times the mean row weight of V. `log`, when given,
// records the route of every set (route_log.h). `pieces`, when wanted, adds every set's s and V
// (PiecesRequest); the model's variance columns are then the projected ones under any route,
// so that a set's V does not depend on the other sets of the call.
SEXP observeSets(SEXP token, SEXP model, SEXP markers, SEXP sets, SEXP variance, SEXP tolerance,
                 SEXP diagnostics, SEXP threads, bool unitFree, RouteLog* log = nullptr,
                 const PiecesRequest& pieces = PiecesRequest());

}  // namespace quorvin

#endif
