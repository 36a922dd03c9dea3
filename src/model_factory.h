// The score model of a call as the R side describes it: one list whose `kind` names the model,
// "plain" (quorvinRcpp's models: `model` "gaussian", "binomial" or "cox" of an `outcome`, with
// its `status` and `covariates`) or a null model fitted in R ("linear", "cox": its pieces in
// `null`, see model_adjusted.h; "mixed", a mixed-model null, see model_mixed.h). Every routine reads its model here, so that a new model is
// one more kind of this factory, not a new family of routines.
#ifndef QUORVIN_MODELFACTORY_H
#define QUORVIN_MODELFACTORY_H

#include <memory>
#include <string>

#include <Eigen/Dense>

#include "base_arguments.h"
#include "base_host.h"
#include "input_markers.h"

namespace quorvin {

class ColumnModel;    // model_scoremodel.h
struct ScoreModel;    // model_score.h
struct LinearNull;    // model_adjusted.h
struct CoxNull;       // model_adjusted.h

// The data of the plain kind: the four data arguments as views of R's storage, read in the
// routines' fixed order (outcome, status, markers, covariates) and checked against each other
// before anything is computed: the shapes the score matrix needs, and a variance formula for
// the model.
struct Inputs {
  VecView y;
  VecView status;
  MatView G;
  MatView X;
};
Inputs readInputs(SEXP outcome, SEXP status, SEXP markers, SEXP covariates,
                  const std::string& model, const std::string& variance);

// The same for the batched routines, whose markers may also be an integer matrix or a
// file-backed matrix (see Markers).
struct BatchInputs {
  BatchInputs(SEXP outcome, SEXP status, SEXP markers, SEXP covariates, const std::string& model,
              const std::string& variance);
  VecView y;
  VecView status;
  Markers G;
  MatView X;
};

enum class ModelKind { plain, linear, cox, mixed };

struct ModelDescription {
  ModelKind kind = ModelKind::plain;
  std::string name;  // the kind as given ("plain", "linear", "cox", "mixed")
  std::string plainModel;  // under "plain": "gaussian", "binomial" or "cox"
  SEXP list = R_NilValue;
  bool plain() const { return kind == ModelKind::plain; }
};

// The kind of `model` (and the plain model's name), refused when it names no model.
ModelDescription readModel(SEXP model);

// What a described model reads besides its own pieces: under "plain" the outcome, status,
// markers and covariates, checked against each other and against the variance (BatchInputs);
// at a null fit the markers, once the variance is checked to be "empirical" or "model".
class ModelData {
 public:
  ModelData(const ModelDescription& model, SEXP markers, const std::string& variance);
  const Markers& markers() const { return inputs_ ? inputs_->G : *markers_; }
  const BatchInputs& inputs() const { return *inputs_; }  // "plain" only

 private:
  std::unique_ptr<BatchInputs> inputs_;
  std::unique_ptr<Markers> markers_;
};

// The score model made from its data, with the pieces that the kind's own replicate methods
// read: the plain ScoreModel, or the null fit's LinearNull or CoxNull.
struct CallModel {
  CallModel();
  ~CallModel();
  CallModel(CallModel&&) noexcept;
  std::unique_ptr<ScoreModel> scores;
  std::unique_ptr<LinearNull> linear;
  std::unique_ptr<CoxNull> cox;
  std::unique_ptr<ColumnModel> columns;
};
// With `crossProducts`, a fitted linear model's model-based variance from cross products
// (LinearFitModel); `variance` "empirical" or, under "plain", "asymptotic", at a fit "model".
CallModel makeModel(const ModelDescription& model, const ModelData& data,
                    const std::string& variance, bool crossProducts = false);

}  // namespace quorvin

#endif
