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

// The n x p score matrix U of `markers` for `outcome` (times under "cox"), `status` (read under
// "cox" only) and `covariates` (read by the adjusted branch only). Dimensions must agree.
Eigen::MatrixXd getU(const ConstVec& outcome, const ConstVec& status, const ConstMat& markers,
                     const ConstMat& covariates, const std::string& model);

}  // namespace quorvin

#endif
