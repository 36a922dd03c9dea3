/*
 * Turns the R-side model list into the objects that compute score columns. readModel() finds the
 * kind, ModelData then takes the data and checks the variance, and makeModel() builds the
 * ColumnModel with the pieces it is made from. Sizes are checked before any model is built, and a
 * bad argument throws std::invalid_argument. makeModel() does not repeat ModelData's variance
 * check, so both must get the same string.
 */
#include "model_factory.h"

#include <stdexcept>
#include <string>

#include "model_adjusted.h"
#include "model_mixed.h"
#include "model_score.h"
#include "model_scoremodel.h"

namespace quorvin {

namespace {

std::string mismatch(const char* what, Eigen::Index got, Eigen::Index n) {
  return std::string(what) + " is " + std::to_string(static_cast<long long>(got)) +
         " but length(outcome) is " + std::to_string(static_cast<long long>(n));
}

// The outcome's length n is the reference for the other sizes, and the first mismatch throws.
void checkShapes(Eigen::Index n, Eigen::Index statusLength, Eigen::Index markerRows,
                 Eigen::Index covariateRows, const std::string& model,
                 const std::string& variance) {
  if (statusLength != n) throw std::invalid_argument(mismatch("length(status)", statusLength, n));
  if (markerRows != n) throw std::invalid_argument(mismatch("nrow(markers)", markerRows, n));
  // Covariate rows count only on the adjusted branch; on another branch a matrix with a different
  // row count passes.
  if (scoreBranch(model, covariateRows) == Branch::adjusted && covariateRows != n) {
    throw std::invalid_argument(mismatch("nrow(covariates)", covariateRows, n));
  }
  // "empirical" passes with whatever model is named, "asymptotic" only with "binomial":
  // "asymptotic" with "gaussian" throws.
  if (variance != "empirical" && !(variance == "asymptotic" && model == "binomial")) {
    throw std::invalid_argument("variance \"" + variance + "\" has no formula for model \"" +
                                model +
                                "\": use variance \"empirical\", or \"asymptotic\" with model \"binomial\"");
  }
}

}  // namespace

Inputs readInputs(SEXP outcome, SEXP status, SEXP markers, SEXP covariates,
                  const std::string& model, const std::string& variance) {
  // Braces evaluate left to right, which fixes the order in which the arguments are read; a
  // parenthesised call would not.
  Inputs in{vectorView(outcome), vectorView(status), matrixView(markers, "markers"),
            matrixView(covariates, "covariates")};
  checkShapes(in.y.size(), in.status.size(), in.G.rows(), in.X.rows(), model, variance);
  return in;
}

// Members initialise in their declared order, which gives the same reading order as readInputs().
// The parameter is statusS so that `status` in the body means the member view.
BatchInputs::BatchInputs(SEXP outcome, SEXP statusS, SEXP markers, SEXP covariates,
                         const std::string& model, const std::string& variance)
    : y(vectorView(outcome)),
      status(vectorView(statusS)),
      G(markers),
      X(matrixView(covariates, "covariates")) {
  checkShapes(y.size(), status.size(), G.rows(), X.rows(), model, variance);
}

// Defined here because the header only forward-declares the pointees, and unique_ptr needs
// complete types to delete them.
CallModel::CallModel() = default;
CallModel::~CallModel() = default;
CallModel::CallModel(CallModel&&) noexcept = default;

ModelDescription readModel(SEXP model) {
  ModelDescription out;
  // A bare SEXP: the caller must keep the list protected while the description is in use.
  out.list = model;
  out.name = asString(element(model, "kind", "model"));
  if (out.name == "plain") {
    out.kind = ModelKind::plain;
    out.plainModel = asString(element(model, "model", "model"));
  } else if (out.name == "linear") {
    out.kind = ModelKind::linear;
  } else if (out.name == "cox") {
    out.kind = ModelKind::cox;
  } else if (out.name == "mixed") {
    out.kind = ModelKind::mixed;
  } else {
    throw std::invalid_argument("kind must be \"plain\", \"linear\", \"cox\" or \"mixed\"");
  }
  return out;
}

ModelData::ModelData(const ModelDescription& model, SEXP markers, const std::string& variance) {
  // Exactly one of inputs_ and markers_ is set, and markers() relies on that to choose its source.
  if (model.plain()) {
    const SEXP list = model.list;
    inputs_ = std::make_unique<BatchInputs>(element(list, "outcome", "model"),
                                            element(list, "status", "model"), markers,
                                            element(list, "covariates", "model"),
                                            model.plainModel, variance);
    return;
  }
  if (variance != "empirical" && variance != "model") {
    throw std::invalid_argument("variance must be \"empirical\" or \"model\"");
  }
  markers_ = std::make_unique<Markers>(markers);
}

CallModel makeModel(const ModelDescription& model, const ModelData& data,
                    const std::string& variance, bool crossProducts) {
  CallModel out;
  const Markers& markers = data.markers();
  // When false, this means "asymptotic" under plain and "model" at a fitted null.
  const bool empirical = variance == "empirical";
  switch (model.kind) {
    case ModelKind::plain: {
      const BatchInputs& in = data.inputs();
      out.scores = std::make_unique<ScoreModel>(scoreModel(in.y, in.status, in.X, model.plainModel));
      // The ScoreModel lives on the heap, so its address holds when `out` is moved; `columns`,
      // declared last, is destroyed before it.
      out.columns = std::make_unique<PlainModel>(*out.scores, in.y, !empirical);
      break;
    }
    case ModelKind::linear:
      out.linear = std::make_unique<LinearNull>(
          readLinearNull(element(model.list, "null", "model"), markers.rows()));
      // Only this kind uses crossProducts; the others ignore it.
      out.columns = std::make_unique<LinearFitModel>(*out.linear, markers.cols(), empirical,
                                                     crossProducts);
      break;
    case ModelKind::cox: {
      out.cox = std::make_unique<CoxNull>(
          readCoxNull(element(model.list, "null", "model"), markers.rows()));
      const CoxNull& fit = *out.cox;
      // These pointers lead into the heap-held CoxNull, not into a local, so they outlast this
      // function.
      out.columns = std::make_unique<CoxFitModel>(fit.time, fit.status, fit.strata.data(),
                                                  fit.risk.data(), fit.X, fit.weights,
                                                  fit.efron, empirical);
      break;
    }
    case ModelKind::mixed:
      // "empirical" passes ModelData's check for fitted nulls but is refused here. MixedModel
      // keeps views of the null's matrices, so the R list must outlive it.
      if (!empirical) {
        out.columns = std::make_unique<MixedModel>(element(model.list, "null", "model"),
                                                   markers.rows(), markers.cols());
      } else {
        throw std::invalid_argument("a mixed-model null takes variance \"model\"");
      }
      break;
  }
  return out;
}

}  // namespace quorvin
