# quorvin(kinship = ) on the one road: what a kinship refuses, the analysed samples' names that
# the kinship is matched by, and the mixed-model null fitted on the prepared rows and handed to
# the native routines as the score model kind "mixed" (src/model_mixed.h).

# The options of a call with a kinship, or an error for what a kinship refuses. The variance is
# the mixed model's own, G'PG ("model"); `variance_given` says whether the user named one.
kinship_options <- function(opts, variance_given) {
  if (opts$model == "cox") {
    stop_arg("`kinship` is not available with model = \"cox\": Quorvin fits no Cox mixed ",
             "model. For related samples under Cox, the cluster-robust variance of ",
             "`cluster` is planned but not built yet.")
  }
  if (opts$resampling == "permutation") {
    stop_arg("`resampling` = \"permutation\" is not available with `kinship`: the ",
             "observations of relatives are not exchangeable, so permuted outcomes do not ",
             "follow the null; use resampling = \"none\".")
  }
  if (opts$resampling != "none") {
    stop_arg("`resampling` = \"", opts$resampling, "\" is not available with `kinship` yet: ",
             "replicates under a mixed-model null are not built; use resampling = \"none\" ",
             "(the chi-square p-values of the score test under the mixed-model null).")
  }
  if (variance_given && opts$variance == "empirical") {
    stop_arg("`variance` = \"empirical\" is not available with `kinship`: the variance of ",
             "the score is the mixed model's own, G'PG; leave `variance` out or give ",
             "\"model\".")
  }
  if (opts$spa) {
    stop_arg("`spa` = TRUE is not available with `kinship` yet.")
  }
  opts$variance <- "model"
  opts
}

# The names of the analysed samples in their order, that a kinship's rows are matched by: the
# markers' sample names on the rows kept, else the outcome's (a formula's data rows), or NULL
# when the samples have no names.
analysed_samples <- function(outcome, markers, selection, rows) {
  ids <- marker_sample_names(markers, selection$samples)
  if (!is.null(ids)) {
    return(ids[rows$markers])
  }
  if (isFALSE(selection$samples)) {
    return(NULL)
  }
  ids <- if (!is.null(selection$data_names)) {
    as_sample_ids(selection$data_names)
  } else {
    sample_names(outcome)
  }
  if (!is.null(ids)) ids[rows$outcome]
}

# The mixed-model null of a call, list(kind = "mixed", pieces), fitted to `y` on `design` (the
# intercept and covariates) with the kinship components of read_kinship(). `route` as for
# fit_mixed_null().
mixed_null <- function(model, y, design, kinship, route = NULL) {
  if (is.null(design) || ncol(design) == 0L) {
    stop_arg("`kinship` needs a null model with at least one column: keep the intercept or ",
             "give `covariates`.")
  }
  fit <- fit_mixed_null(y, design, kinship, family = model, route = route)
  list(kind = "mixed", pieces = mixed_pieces(fit, design, kinship))
}

# What the native score model reads of a fit (see src/model_mixed.h): the design X, the working
# response y and S as its route holds it: U and s = dispersion + tau d (eigen), R's upper
# Cholesky factor of S (dense), or S's upper triangle by column (sparse, never densified). The
# fit itself rides along for the result.
mixed_pieces <- function(fit, design, kinship) {
  fixed <- fit$dispersion / fit$weights
  out <- list(route = fit$route, X = unname(design + 0), y = as.double(fit$working_y))
  if (fit$route == "eigen") {
    decomposition <- eigen_of(kinship[[1L]])
    out$U <- decomposition$vectors
    out$s <- fit$dispersion + fit$tau[[1L]] * decomposition$values
  } else if (fit$route == "dense") {
    S <- diag(fixed, fit$n)
    for (k in seq_along(kinship)) {
      S <- S + fit$tau[[k]] * as.matrix(kinship[[k]]$matrix)
    }
    out$R <- chol(S)
  } else {
    S <- Matrix::Diagonal(fit$n, fixed)
    for (k in seq_along(kinship)) {
      S <- S + fit$tau[[k]] * kinship[[k]]$matrix
    }
    S <- Matrix::forceSymmetric(S, uplo = "U")
    out$i <- S@i
    out$p <- S@p
    out$x <- as.double(S@x)
  }
  out$fit <- fit
  out
}

# The fitted mixed null as the result reports it (attr(, "mixed")): the variance components,
# the heritability for one matrix, iterations, convergence and notes.
mixed_report <- function(null) {
  if (is.null(null) || null$kind != "mixed") {
    return(NULL)
  }
  fit <- null$pieces$fit
  list(family = fit$family, route = fit$route, tau = fit$tau, dispersion = fit$dispersion,
       heritability = fit$heritability, iterations = fit$iterations,
       converged = fit$converged, notes = fit$notes)
}

# The design of a mixed null without covariates: the intercept, or no column.
mixed_intercept <- function(intercept, n) {
  if (intercept) matrix(1, n, 1L, dimnames = list(NULL, "(Intercept)")) else matrix(0, n, 0L)
}
