// Reading the routine's arguments from R objects, with the messages R users get for each kind
// of wrong argument, and the calls of R's as.list / as.data.frame.
#ifndef QUORVIN_CONVERT_H
#define QUORVIN_CONVERT_H

#include <string>

#include <Eigen/Dense>

#include "host.h"

namespace quorvin {

using VecView = Eigen::Map<const Eigen::VectorXd>;
using MatView = Eigen::Map<const Eigen::MatrixXd>;
using IntView = Eigen::Map<const Eigen::ArrayXi>;

std::string asString(SEXP x);
double asDouble(SEXP x);
bool asFlag(SEXP x);

// Views of R's own storage: nothing is copied.
VecView vectorView(SEXP x);
MatView matrixView(SEXP x);
IntView integerView(SEXP x);

// `x` itself when it is a list, otherwise as.list(x) looked up from the global environment.
SEXP asList(SEXP x, SEXP token);

// as.data.frame(columns), looked up from the global environment.
SEXP asDataFrame(SEXP columns, SEXP token);

// The 0-based column indices of element k of `sets`, refused unless every number lies in
// 1 .. p (the message names the element and the number).
Eigen::ArrayXi setIndices(SEXP element, int k, Eigen::Index p);

}  // namespace quorvin

#endif
