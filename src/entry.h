// The road of one call of quorvinRcpp: conversions, the kind of call, the score matrix, the
// loop over the sets and the result table.
#ifndef QUORVIN_ENTRY_H
#define QUORVIN_ENTRY_H

#include <array>
#include <string>
#include <vector>

#include "convert.h"
#include "host.h"

namespace quorvin {

// Shapes the score matrix and the set variance need, and a variance formula for the model,
// checked before anything is computed.
void checkShapes(const VecView& y, const VecView& status, const MatView& G, const MatView& X,
                 const std::string& model, const std::string& variance);

// Result columns of K entries, turned into a data frame (W, rank, then d0 .. d4 when diag is
// given).
SEXP resultTable(const std::vector<double>& W, const std::vector<int>& rank,
                 const std::vector<std::array<double, 5>>* diag, SEXP token);

SEXP scoreSets(SEXP token, SEXP outcome, SEXP status, SEXP markers, SEXP covariates, SEXP sets,
               SEXP replicate, SEXP model, SEXP variance, SEXP resampling, SEXP diagnostics,
               SEXP tolerance);

}  // namespace quorvin

#endif
