#include "model_factory.h"

#include <stdexcept>

namespace quorvin {

ModelDescription readModel(SEXP model) {
  ModelDescription out;
  out.list = model;
  out.name = asString(element(model, "kind", "model"));
  if (out.name == "plain") {
    out.kind = ModelKind::plain;
    out.plainModel = asString(element(model, "model", "model"));
  } else if (out.name == "linear") {
    out.kind = ModelKind::linear;
  } else if (out.name == "cox") {
    out.kind = ModelKind::cox;
  } else {
    throw std::invalid_argument("kind must be \"plain\", \"linear\" or \"cox\"");
  }
  return out;
}

ModelData::ModelData(const ModelDescription& model, SEXP markers, const std::string& variance) {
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
  const bool empirical = variance == "empirical";
  switch (model.kind) {
    case ModelKind::plain: {
      const BatchInputs& in = data.inputs();
      out.scores = std::make_unique<ScoreModel>(scoreModel(in.y, in.status, in.X, model.plainModel));
      out.columns = std::make_unique<PlainModel>(*out.scores, in.y, !empirical);
      break;
    }
    case ModelKind::linear:
      out.linear = std::make_unique<LinearNull>(
          readLinearNull(element(model.list, "null", "model"), markers.rows()));
      out.columns = std::make_unique<LinearFitModel>(*out.linear, markers.cols(), empirical,
                                                     crossProducts);
      break;
    case ModelKind::cox: {
      out.cox = std::make_unique<CoxNull>(
          readCoxNull(element(model.list, "null", "model"), markers.rows()));
      const CoxNull& fit = *out.cox;
      out.columns = std::make_unique<CoxFitModel>(fit.time, fit.status, fit.strata.data(),
                                                  fit.risk.data(), fit.X, fit.weights,
                                                  fit.efron, empirical);
      break;
    }
  }
  return out;
}

}  // namespace quorvin
