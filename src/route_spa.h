// The saddlepoint p-values of sets (p_spa, p_spa_set) under the logistic null model, a set
// per iteration on the worker threads: the per-set algebra of R/spa.R (which holds the method
// and serves the other models) over the adjusted columns of a chunk of sets.
#ifndef QUORVIN_ROUTE_SPA_H
#define QUORVIN_ROUTE_SPA_H

#include <Rinternals.h>

namespace quorvin {

// `markers`: the chunk's marker columns (n x u doubles), which are adjusted here by the
// projection's pieces `projection` (a list Q, R, kept, root as R/spa.R's
// spa_projection_pieces() makes it; NULL for none); `residuals` y - mu and `mu` the fitted
// probabilities (length n), `common` TRUE where they are all one value; `sets` a list of integer positions
// (from 1) into the columns; `rankOne` a logical per set (p_spa is formed for those);
// `tolerance` the relative size below which a variance counts as none. A list with p_spa and
// p_spa_set back (NA where there is none).
SEXP spaSets(SEXP token, SEXP markers, SEXP projection, SEXP residuals, SEXP mu, SEXP common,
             SEXP sets, SEXP rankOne, SEXP tolerance, SEXP threads);

}  // namespace quorvin

#endif
