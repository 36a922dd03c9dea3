# The null model given as a formula, as with glm() and coxph(): the response is the outcome,
# strata() terms are the Cox strata, and the other terms (expanded by model.matrix(), so
# factors, interactions and transformations work as in glm()) are the covariates. Rows are
# kept with their missing values, which prepare_data() drops together with the others.

# list(outcome, covariates (a matrix or NULL), strata (a vector or NULL), intercept, names).
formula_terms <- function(formula, data) {
  if (!is.null(data) && !is.data.frame(data) && !is.list(data) && !is.environment(data)) {
    stop_arg("`data` must be a data frame, not ", describe_type(data), ".")
  }
  if (length(formula) != 3L) {
    stop_arg("`outcome` is a formula without a response; write it as `response ~ covariates`.")
  }
  # Surv() and strata() work in the formula whether or not survival is attached.
  env <- new.env(parent = environment(formula) %||% parent.frame())
  if (requireNamespace("survival", quietly = TRUE)) {
    env$Surv <- survival::Surv
    env$strata <- survival::strata
  } else {
    env$strata <- function(...) interaction(list(...), drop = TRUE, sep = ", ")
  }
  environment(formula) <- env
  formula <- refuse_specials(formula)
  tt <- stats::terms(formula, specials = "strata", data = data)
  if (!is.null(attr(tt, "offset"))) {
    stop_arg("`outcome` has an offset() term, which quorvin() does not use.")
  }
  frame <- stats::model.frame(tt, data = data, na.action = stats::na.pass)
  outcome <- stats::model.response(frame)
  if (is.null(outcome)) {
    stop_arg("The response of the formula in `outcome` is missing.")
  }
  variables <- attr(tt, "specials")$strata
  strata <- NULL
  strata_terms <- integer(0)
  if (length(variables) > 0L) {
    strata <- if (length(variables) == 1L) frame[[variables]] else
      interaction(frame[variables], drop = TRUE, sep = ", ")
    factors <- attr(tt, "factors")
    strata_terms <- which(colSums(factors[variables, , drop = FALSE]) > 0)
  }
  labels <- attr(tt, "term.labels")
  intercept <- attr(tt, "intercept") == 1L
  covariates <- NULL
  if (length(labels) > length(strata_terms)) {
    kept <- if (length(strata_terms) > 0L) {
      stats::drop.terms(tt, strata_terms, keep.response = FALSE)
    } else {
      stats::delete.response(tt)
    }
    # A Cox model has no intercept of its own (the baseline hazard takes its place), so its
    # factors are always coded against a reference level.
    attr(kept, "intercept") <- as.integer(intercept || inherits(outcome, "Surv"))
    design <- stats::model.matrix(kept, frame)
    covariates <- design[, colnames(design) != "(Intercept)", drop = FALSE]
    if (ncol(covariates) == 0L) {
      covariates <- NULL
    }
  }
  # The sample names of the data's rows, by which the markers' rows are matched.
  list(outcome = outcome, covariates = covariates, strata = strata, intercept = intercept,
       names = frame_row_names(frame))
}

`%||%` <- function(x, y) if (is.null(x)) y else x

# Terms of coxph() formulas that a covariate column cannot stand for are refused by name:
# cluster() asks for a robust variance over clusters, tt() for a time-dependent covariate,
# frailty() and ridge() for a penalized fit. `survival::strata()` is read as strata(), as
# coxph() reads it. Returns the formula.
refuse_specials <- function(formula) {
  refused <- c(cluster = paste("cluster() asks for a robust variance over clusters of",
                               "related observations, which quorvin() does not compute: its",
                               "score contributions are taken as independent. Remove the",
                               "term, or keep one observation per cluster"),
               tt = paste("tt() makes a time-dependent covariate, which the null model here",
                          "cannot hold: its covariates are fixed in time. Remove the term or",
                          "adjust for a fixed summary of the covariate"),
               frailty = paste("frailty() terms make a penalized (random-effect) fit, which",
                               "the null model here is not; adjust for the grouping as a",
                               "factor, or as strata(), instead"),
               ridge = paste("ridge() terms make a penalized fit, which the null model here",
                             "is not; give the covariates as plain terms"))
  walk <- function(e) {
    if (!is.call(e)) {
      return(e)
    }
    head <- e[[1]]
    if (is.call(head) && identical(head[[1]], as.name("::")) &&
        identical(as.character(head[[2]]), "survival")) {
      head <- head[[3]]
      if (identical(as.character(head), "strata")) {
        e[[1]] <- as.name("strata")
      }
    }
    name <- if (is.name(head)) as.character(head) else ""
    if (startsWith(name, "frailty.")) {
      name <- "frailty"
    }
    if (name %in% names(refused)) {
      stop_arg("`outcome` has a ", name, "() term: ", refused[[name]], ".")
    }
    for (k in seq_along(e)[-1]) {
      if (is.call(e[[k]])) {
        e[[k]] <- walk(e[[k]])
      }
    }
    e
  }
  formula[[3]] <- walk(formula[[3]])
  formula
}

# `expr` (the unevaluated `weights` or `subset` of a call with a formula) evaluated in `data`,
# then in the formula's environment, then in the caller's frame.
eval_in_data <- function(expr, data, formula, caller, name) {
  env <- environment(formula) %||% caller
  tryCatch(eval(expr, data, env), error = function(e) {
    tryCatch(eval(expr, caller), error = function(e2) {
      stop_arg("`", name, "` could not be found in `data` or evaluated: ",
               conditionMessage(e), ".")
    })
  })
}
