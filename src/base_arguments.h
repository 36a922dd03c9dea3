// The R side of every routine: reading the arguments from R objects, with the messages R users
// get for each kind of wrong argument, and the result columns handed back. Every layer that
// reads R objects reads them here.
#ifndef QUORVIN_ARGUMENTS_H
#define QUORVIN_ARGUMENTS_H

#include <array>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "base_host.h"

namespace quorvin {

using VecView = Eigen::Map<const Eigen::VectorXd>;
using MatView = Eigen::Map<const Eigen::MatrixXd>;
using IntView = Eigen::Map<const Eigen::ArrayXi>;

std::string asString(SEXP x);
double asDouble(SEXP x);
bool asFlag(SEXP x);

// Views of R's own storage: nothing is copied.
VecView vectorView(SEXP x);
// Rows and columns of a matrix (a plain vector is one column), refused when its dim does not
// match its length; `name` names the argument in the message.
struct MatShape {
  Eigen::Index rows;
  Eigen::Index cols;
};
MatShape matrixShape(SEXP x, const char* name);
MatView matrixView(SEXP x, const char* name);
IntView integerView(SEXP x);

// A single whole number in least .. INT_MAX, or an error naming the argument.
int asCount(SEXP x, const char* name, int least);

// `x` itself when it is a list, otherwise as.list(x) looked up from `where`: the global
// environment for quorvinRcpp, whose callers may rely on that, base R's own for the others.
SEXP asList(SEXP x, SEXP where, SEXP token);

// The element `name` of the list `list`, which the messages call `what` ("null": the pieces of
// a null fit; "model": a score model's description): refused when `list` is not a list or has
// no such element. optionalElement gives R_NilValue for a missing element instead.
SEXP element(SEXP list, const char* name, const char* what);
SEXP optionalElement(SEXP list, const char* name, const char* what);

// as.data.frame(columns), looked up from the global environment.
SEXP asDataFrame(SEXP columns, SEXP token);

// The 0-based column indices of element k of `sets`, refused unless every number lies in
// 1 .. p (the message names the element and the number).
Eigen::ArrayXi setIndices(SEXP element, int k, Eigen::Index p);

// Every set's column indices, all checked before any work starts.
std::vector<Eigen::ArrayXi> readSets(SEXP sets, Eigen::Index p);

// The result columns of K sets: W, rank, then d0 .. d4 when diag is given.
struct Columns {
  std::vector<double> W;
  std::vector<int> rank;
  std::vector<std::array<double, 5>> diagnostics;  // empty without diagnostics
  bool notes = false;             // whether the columns carry a note per set
  std::vector<std::string> note;  // why a set could not be computed ("" when it was)
};

// The columns as a named R list (W, rank, d0 .. d4 with diagnostics, then note when the columns
// carry notes, NA for the sets computed), built without calling any R function.
SEXP resultList(const Columns& columns, bool diagnostics, SEXP token);

}  // namespace quorvin

#endif
