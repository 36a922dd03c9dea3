// Score contributions of each observation to each marker under the null model.
#ifndef QUORVIN_SCORE_H
#define QUORVIN_SCORE_H

#include <string>
#include <vector>

#include <Eigen/Dense>

#include "base_types.h"
#include "model_risksets.h"

namespace quorvin {

class Heed;
class Markers;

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

// The outcome residuals e of the centred and adjusted branches: the outcome minus its mean, or
// minus its least-squares fit on the covariates, or the outcome itself when the covariates have
// no columns.
Eigen::VectorXd outcomeResiduals(const ConstVec& outcome, const ConstMat& covariates, Branch branch,
                                 const CovariateFit& fit);

// What the score columns of one outcome need besides the markers, formed once per outcome (so
// once per call, or once per permutation under Cox). Under the centred and adjusted branches
// U(i, j) = e_i R(i, j), where the marker residuals R depend on the markers and covariates only
// and the outcome residuals e on the outcome only; under Cox the time order and risk-set sizes.
struct ScoreModel {
  Branch branch = Branch::centred;
  Eigen::VectorXd e;          // outcome residuals (centred, adjusted)
  Eigen::MatrixXd X;          // covariates (adjusted)
  CovariateFit fit;           // (adjusted)
  RiskSets sets;                       // one stratum (cox)
  Eigen::VectorXd inverseSize;         // 1 / risk-set size of each observation (cox)
  Eigen::VectorXd status;              // (cox)
  // status and inverseSize at sets.order[t], read in sequence by a pass in time order (cox)
  Eigen::VectorXd orderedStatus;
  Eigen::VectorXd orderedInverse;
};

ScoreModel scoreModel(const ConstVec& outcome, const ConstVec& status, const ConstMat& covariates,
                      const std::string& model);

// Column j of R (centred, adjusted) from the n marker values g.
void residualColumn(const ScoreModel& model, const double* g, double* out);
// Column j of U from the n marker values g.
void scoreColumn(const ScoreModel& model, const double* g, double* out);

// R_S and U_S of the set idx, n x m, read from `markers` one column at a time, into `out` or
// as a new block.
void residualColumns(const ScoreModel& model, const Markers& markers, const Eigen::ArrayXi& idx,
                     Eigen::Ref<Eigen::MatrixXd> out);
void scoreColumns(const ScoreModel& model, const Markers& markers, const Eigen::ArrayXi& idx,
                  Eigen::Ref<Eigen::MatrixXd> out);
Eigen::MatrixXd residualBlock(const ScoreModel& model, const Markers& markers,
                              const Eigen::ArrayXi& idx);
Eigen::MatrixXd scoreBlock(const ScoreModel& model, const Markers& markers,
                           const Eigen::ArrayXi& idx);

// The n x p score matrix U of `markers` for `outcome` (times under "cox"), `status` (read under
// "cox" only) and `covariates` (read by the adjusted branch only). Dimensions must agree.
// heed(), when given, is called between columns, so that R hears a user interrupt while a
// large matrix is made.
Eigen::MatrixXd getU(const ConstVec& outcome, const ConstVec& status, const ConstMat& markers,
                     const ConstMat& covariates, const std::string& model,
                     const Heed* heed = nullptr);

}  // namespace quorvin

#endif
