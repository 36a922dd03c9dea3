// Score contributions of each observation to each marker under the null model.
#ifndef QUORVIN_SCORE_H
#define QUORVIN_SCORE_H

#include <string>

#include <Eigen/Dense>

namespace quorvin {

using ConstVec = Eigen::Ref<const Eigen::VectorXd>;
using ConstMat = Eigen::Ref<const Eigen::MatrixXd>;

enum class Branch { cox, centred, adjusted };

// Which formula `model` selects; the covariates count only through their number of rows.
Branch scoreBranch(const std::string& model, Eigen::Index covariateRows);

// Least-squares pieces of the covariates that every outcome shares: (X'X)^-1 and the map
// (X'X)^-1 X' from an outcome to its coefficients. Both are empty when X has no columns.
struct CovariateFit {
  Eigen::MatrixXd inverse;
  Eigen::MatrixXd map;
};
CovariateFit covariateFit(const ConstMat& covariates);

// Under the centred and adjusted branches U(i, j) = e_i R(i, j): the marker residuals R depend
// on the markers and covariates only, the outcome residuals e on the outcome only, so replicates
// that permute the outcome keep R. R is the centred markers (centred branch), the markers minus
// their least-squares fit on the covariates (adjusted branch), or the markers themselves when
// the covariates have no columns. getU forms exactly these products.
Eigen::MatrixXd markerResiduals(const ConstMat& markers, const ConstMat& covariates, Branch branch,
                                const CovariateFit& fit);
Eigen::VectorXd outcomeResiduals(const ConstVec& outcome, const ConstMat& covariates, Branch branch,
                                 const CovariateFit& fit);

// The n x p score matrix U of `markers` for `outcome` (times under "cox"), `status` (read under
// "cox" only) and `covariates` (read by the adjusted branch only). Dimensions must agree.
Eigen::MatrixXd getU(const ConstVec& outcome, const ConstVec& status, const ConstMat& markers,
                     const ConstMat& covariates, const std::string& model);

}  // namespace quorvin

#endif
