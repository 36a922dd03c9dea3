// The types and the small sum that every layer shares: views of Eigen vectors and matrices
// taken by the routines, and the column sum whose bits do not depend on where a column lies.
#ifndef QUORVIN_TYPES_H
#define QUORVIN_TYPES_H

#include <Eigen/Dense>

namespace quorvin {

using ConstVec = Eigen::Ref<const Eigen::VectorXd>;
using ConstMat = Eigen::Ref<const Eigen::MatrixXd>;

// The sum of x[0 .. n-1] in eight running parts, in an order that does not depend on where x
// lies in memory, so that a column summed in place and a copy of it give the same bits.
double plainSum(const double* x, Eigen::Index n);

}  // namespace quorvin

#endif
