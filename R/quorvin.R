#' Set-based score tests for survival, binary and continuous outcomes
#'
#' Tests every set of marker columns (a gene, a pathway, a region) for association with an
#' outcome with the quadratic score statistic \eqn{W = s^\top V^+ s}{W = s' V+ s}, where
#' \eqn{s} is the score vector of the set's markers under the null hypothesis of no marker
#' effect, \eqn{V} its variance and \eqn{V^+}{V+} a pseudo-inverse that keeps only the
#' eigenvalues above a relative cut-off. The number of eigenvalues kept is the set's `rank`,
#' and \eqn{W} is compared with a chi-square distribution on `rank` degrees of freedom, with
#' permutation or Monte Carlo multiplier replicates, or both.
#'
#' @section Working models:
#' * `"cox"`: the score of the Cox partial likelihood at zero marker effect; each event
#'   contributes its markers minus their mean over its risk set. Ties in time share the same
#'   risk set (Breslow). With `covariates` the null Cox model (Breslow ties, within `strata`)
#'   is fitted once with [survival::coxph.fit()], the risk-set means are weighted by the
#'   fitted relative risks \eqn{\exp(x^\top \hat\beta)}{exp(x' beta)}, and the markers are first
#'   adjusted for the covariates in the fit's information metric, which gives the efficient
#'   score of the set at the null fit. With `strata` each stratum has its own risk sets.
#' * `"binomial"`: the logistic-model score
#'   \eqn{\sum_i (y_i - \bar y)(g_i - \bar g)}{sum_i (y_i - mean(y)) (g_i - mean(g))}. With
#'   `covariates` the null logistic model (an intercept added, see Intercept) is fitted once
#'   with [stats::glm.fit()], and the score is \eqn{\sum_i (y_i - \hat\mu_i) \tilde g_i}{sum_i
#'   (y_i - mu_i) g~_i}, where \eqn{\tilde g}{g~} is the marker minus its weighted
#'   least-squares fit on the covariates (weights \eqn{\hat\mu (1 - \hat\mu)}{mu (1 - mu)}).
#' * `"gaussian"`: the linear-model score. Without covariates it is the binomial formula with a
#'   continuous \eqn{y}; with covariates the outcome is replaced by its residual and every
#'   marker by its residual after a least-squares fit on the covariates.
#'
#' @section Formula:
#' The null model can be given as a formula in place of `outcome`, as with [glm()] and
#' [survival::coxph()]: `quorvin(case ~ age + pc1 + pc2, data = df, markers = G, sets = sets)`
#' or `quorvin(Surv(time, status) ~ age + sex + strata(centre), data = df, markers = G, sets =
#' sets)`. Name `markers` and `sets` (or give them second and third) and `data`. The response
#' is the outcome, and `model` is guessed from it as for `outcome` (a numeric 0/1 response is
#' gaussian unless `model = "binomial"` is given, or it is logical or a factor); `strata()` terms (Cox only)
#' are the strata, and the other terms are the covariates, expanded by [model.matrix()] as in
#' `glm()` (factors, interactions, `log(age)`). A formula without an intercept (`- 1`) sets
#' `intercept = FALSE`. `Surv()` and `strata()` work without attaching survival. Rows with a
#' missing value in any variable of the formula are dropped as described under Missing values.
#'
#' @section Intercept:
#' The covariate-adjusted linear fit uses exactly the columns it is given and adds no intercept
#' of its own, so the residuals of outcome and markers would not be centred. `quorvin()`
#' therefore puts a column of ones in front of the covariates under `"gaussian"` (unless one is
#' there already); set `intercept = FALSE` only when the outcome and markers are centred by
#' design. Without covariates the gaussian statistic centres outcome and markers on their
#' means, which is the same as adjusting for an intercept alone; `intercept = FALSE` without
#' covariates uses the raw, uncentred products.
#'
#' @section Variance:
#' `variance = "empirical"` (the default under `"gaussian"` and `"cox"`) uses \eqn{V = \sum_i u_i u_i^\top}{V = sum_i u_i u_i'}, the sum
#' over the observations of the outer products of their score contributions \eqn{u_i}: an
#' empirical estimate that needs no model for the outcome's spread. `"model"` (the default
#' under `"binomial"`) uses the
#' variance the null model implies, the efficient information, which makes `W` the Rao score
#' statistic of adding the set's markers to the null model:
#' * `"binomial"`: \eqn{\tilde G^\top diag(\hat\mu (1 - \hat\mu)) \tilde G}{G~' diag(mu (1 - mu))
#'   G~}, the Rao statistic of `anova(glm(y ~ X, binomial), glm(y ~ X + G_S, binomial), test =
#'   "Rao")`. Without covariates it is \eqn{\bar y (1 - \bar y) \sum_i (g_i - \bar g)(g_i -
#'   \bar g)^\top}{mean(y) (1 - mean(y)) sum_i (g_i - mean(g)) (g_i - mean(g))'}, the variance
#'   that `"asymptotic"` (kept as its other name, for `"binomial"` only) has always given.
#' * `"gaussian"`: \eqn{\hat\sigma^2 \tilde G^\top \tilde G}{sigma^2 G~' G~} with the null
#'   model's maximum-likelihood \eqn{\hat\sigma^2 = RSS_0 / n}{sigma^2 = RSS0 / n}, so that
#'   \eqn{W = n (RSS_0 - RSS_1) / RSS_0}{W = n (RSS0 - RSS1) / RSS0}, the linear model's score
#'   (Lagrange multiplier) statistic. (`anova(..., test = "Rao")` on gaussian `glm` fits
#'   scales by the larger model's dispersion instead.)
#' * `"cox"`: the Breslow information of the adjusted markers,
#'   \eqn{I_{GG} - I_{GX} I_{XX}^{-1} I_{XG}}{I_GG - I_GX I_XX^-1 I_XG} at the null fit, which
#'   makes `W` the score test of `coxph(Surv ~ X + G_S, init = c(beta_hat, 0, ...), iter.max =
#'   0, ties = "breslow")`, and without covariates the log-rank test (when there are no ties).
#'
#' @section Tolerance:
#' An eigenvalue \eqn{\lambda}{lambda} of \eqn{V} is kept when
#' \eqn{\lambda > tolerance \times \lambda_{max}}{lambda > tolerance * lambda_max}. The
#' default, `sqrt(.Machine$double.eps)` (about 1.5e-8), is the cut-off that `MASS::ginv()`
#' applies to a symmetric matrix. It sits far above the rounding noise of a Gram matrix (near
#' `.Machine$double.eps` times \eqn{\lambda_{max}}{lambda_max}, times the set size), so exactly
#' collinear markers (duplicated or perfectly correlated columns, a column of zeros) are
#' recognised as such and do not add degrees of freedom, while genuinely informative
#' directions, whose eigenvalues are a fair fraction of \eqn{\lambda_{max}}{lambda_max}, are
#' kept. A direction \eqn{q} with an eigenvalue below the cut-off would enter \eqn{W} as
#' \eqn{(q^\top s)^2 / \lambda}{(q's)^2 / lambda}, weighted more than 1 / `tolerance` (about
#' 7e7) times as heavily as the leading direction, so that its rounding error alone could
#' dominate the statistic.
#'
#' @section Missing values:
#' Observations with a missing outcome, status, covariate or stratum are dropped, with one
#' message giving their number.
#' A missing value in `markers` is an error naming the columns, unless `impute = "mean"`, which
#' replaces it with the mean of its column over the observations kept.
#'
#' @section Sets:
#' Column names are matched exactly to `colnames(markers)` and numbers must lie in
#' `1:ncol(markers)`; names and numbers that match no column are left out (a gene set usually
#' names more genes than a panel holds), and repeated columns are used once. `size` is the
#' number of columns actually tested. A set with no matching column at all is not tested: its
#' row carries `NA` and one warning lists all such sets.
#'
#' @section Saturated sets:
#' A set's score contributions span at most as many directions as there are independent
#' rows: the events under `"cox"` (less one in each stratum whose latest time holds events
#' only), \eqn{n} minus the number of design columns (intercept
#' included) under `"gaussian"` and `"binomial"`. When a set's rank reaches that number, its
#' empirical `W` depends on the outcome alone (under `"cox"` it equals that number in every
#' data set and every replicate), and so do the model-based `W` of the linear and
#' logistic models. Such a set keeps its `W` and `rank`, but its p-values are `NA`, its name
#' is in the attribute `saturated`, and one warning lists all such sets. Under `"cox"`,
#' `variance = "model"` does not saturate there.
#'
#' @section P-values:
#' * `p_value`: `pchisq(W, rank, lower.tail = FALSE)`; `NA` when `rank` is 0.
#' * `p_resampling`: \eqn{(1 + \#\{b : W_b \ge W\}) / (B + 1)}{(1 + #{b : W_b >= W}) / (B + 1)}
#'   over the set's `B` replicates \eqn{W_b}. Values equal to within a relative
#'   `sqrt(.Machine$double.eps)` count as ties.
#' * `p_fwer`: the single-step min-P adjusted p-value of Westfall and Young. Every replicate
#'   \eqn{b} gets, for every set \eqn{k}, its own resampling p-value \eqn{p_{kb}}: the share
#'   of the set's \eqn{B + 1} values (the observed `W` and the `B` replicates) at least as
#'   large as \eqn{W_{kb}}. With \eqn{m_b = \min_k p_{kb}}{m_b = min_k p_kb} over the tested
#'   sets, `p_fwer` of set \eqn{k} is
#'   \eqn{(1 + \#\{b : m_b \le p_k\}) / (B + 1)}{(1 + #{b : m_b <= p_k}) / (B + 1)}, where
#'   \eqn{p_k} is its `p_resampling`. The replicates keep the dependence between sets (all sets of a
#'   replicate use the same permutation or multipliers), so this controls the family-wise
#'   error rate over all tested sets without assuming independence. Every set's largest
#'   replicate has the smallest possible replicate p-value, so even the strongest set can get
#'   a `p_fwer` near \eqn{(K + 1) / (B + 1)}: use \eqn{B} well above \eqn{K / \alpha}{K / alpha}
#'   for family-wise control at level \eqn{\alpha}{alpha}.
#' * `p_adjusted`: `p.adjust(p, method = adjust)` where `p` is `p_resampling` when there is
#'   resampling and `p_value` otherwise; untested sets do not count in the number of tests.
#'
#' @section Calibration:
#' A null-calibration study (`validation/` in the package sources) measured how often each
#' kind of p-value falls below alpha on data without any marker effect, for every model, for
#' n = 50 to 5,000 and for sets of 1, 5 and 25 common or rare markers; a second one did the
#' same for the adjusted tests (n = 50 to 1,000, covariates correlated with the markers, a
#' linear outcome whose spread varies). Its advice:
#' * Permutation (`resampling = "permutation"`) held its level almost everywhere and is the
#'   choice below n = 1,000, and at any n when a marker has fewer than 20 carriers among the
#'   cases or controls (binomial) or among the events or censored times (Cox). With
#'   covariates, the residual permutation of `"gaussian"` held its level up to sets whose
#'   rank is half of n (with the empirical variance), the parametric bootstrap of
#'   `"binomial"` everywhere, down to n = 50, and Monte Carlo multipliers under `"cox"`
#'   everywhere (they are conservative for sets whose rank is a fair share of the events).
#' * With `variance = "empirical"`, `p_value` is anti-conservative for such sparse markers
#'   under `"cox"` and under `"binomial"` with fewer than 40% cases (type-I errors up to 0.4
#'   at alpha = 0.05, and still twice alpha at n = 5,000), and conservative for sets whose
#'   rank is a tenth of n (of twice the smaller outcome group, of the number of events) or
#'   more.
#' * The defaults follow from this. `"binomial"`: `variance = "model"`, the Rao score test,
#'   calibrated from n = 200 on with covariates and without (from n = 1,000 on for sparse
#'   markers). `"gaussian"`: `"empirical"`, calibrated from n = 1,000 on and never
#'   anti-conservative, while `"model"` assumes the same spread for everyone and rejected up
#'   to six times too often when the spread varied (also by residual permutation; a note
#'   says so whenever it is used), though it was calibrated from n = 200 on with a constant
#'   spread. `"cox"`: `"empirical"`, since the model-based chi-square, the score test of `coxph()`, was
#'   anti-conservative for sets whose rank is a tenth of the number of events or more (0.14
#'   at alpha = 0.05 for a fifth, 0.25 for a half, and 0.89 for a set wider than the events,
#'   where the empirical `W` saturates); there use `variance = "model"` with resampling.
#' * Monte Carlo replicates under the empirical variance reproduce `p_value` exactly in
#'   distribution, so they inherit its faults; with the model-based variance they follow the
#'   empirical one.
#'
#' When the p-value asked for falls under one of these cases, `quorvin()` says so once, in a
#' message of class `"quorvin_calibration"`; `suppressMessages(..., classes =
#' "quorvin_calibration")` silences it alone.
#' @section Resampling and reproducibility:
#' `resampling = "permutation"` permutes the outcome (with its status) against the markers;
#' `"monte carlo"` keeps the data and multiplies every observation's score contribution (every
#' event's under `"cox"` at a fitted null model) by a standard normal draw. Once covariates
#' matter the outcome is no longer exchangeable, so:
#' * `"gaussian"` with covariates: `"permutation"` permutes the residuals of the null model and
#'   adds them to its fitted values (Freedman and Lane), then refits.
#' * `"binomial"` with covariates: `"bootstrap"` draws the outcome from the fitted null
#'   probabilities and refits the null model in every replicate (parametric bootstrap);
#'   `"permutation"` is refused, and `"bootstrap"` is for this case only.
#' * `"cox"` with covariates or strata: `"monte carlo"`; `"permutation"` is refused.
#'
#' Without covariates `"permutation"` permutes the outcome as before, also with
#' `variance = "model"`. Both follow R's random-number generator: call [set.seed()] first to
#' repeat a result. The generator state at the start is stored in the attribute `seed`.
#'
#' With `parallel = TRUE` the replicates are cut into chunks of `chunk_size` and run through
#' [future.apply::future_lapply()] on whatever [future::plan()] is set: background R sessions
#' (`multisession`), a cluster of machines (`cluster`), or a batch scheduler through
#' `future.batchtools`. Each chunk gets its own parallel random-number stream (L'Ecuyer-CMRG,
#' `future.seed = TRUE`). The chunks depend on `B` and `chunk_size` only, so one seed gives the
#' same result on any backend and with any number of workers; that result differs from the
#' sequential one (`parallel = FALSE`), which continues the session's own stream.
#'
#' @param outcome The outcome, one value per observation, or a formula for the null model
#'   (see Formula). For `"cox"`: a right-censored
#'   [survival::Surv()] object, or numeric times together with `status`. For `"binomial"`:
#'   logical (`TRUE` is 1), numeric 0/1, or a factor with two levels, the second of which is 1
#'   (as in [glm()]). For `"gaussian"`: numeric.
#' @param markers The markers, one row per observation and one column per marker: a numeric or
#'   integer matrix (integer genotypes are converted to double once) or a data frame of
#'   numeric columns. Column names are kept and can be used in `sets`.
#' @param sets The sets to test: a list whose elements are column numbers or column names of
#'   `markers` (a single vector is one set). List names become set names; unnamed sets are
#'   called `"set1"`, `"set2"`, ... by position. [read_gmt()] reads gene-set files into such a
#'   list.
#' @param model The working model: `"gaussian"` (linear), `"binomial"` (logistic) or `"cox"`
#'   (proportional hazards). When not given it is guessed from `outcome`: `"cox"` for a `Surv`
#'   object, `"binomial"` for a logical or factor, `"gaussian"` otherwise.
#' @param covariates Covariates to adjust for: a numeric matrix or a data frame (factors and
#'   character columns are expanded with [model.matrix()]); a vector is one covariate. See
#'   Working models for how each model adjusts.
#' @param status The event indicator for `"cox"` when `outcome` holds plain times: logical or
#'   0/1 (1 = event). `NULL` means every time is an event, as with `survival::Surv(time)`.
#' @param variance `"empirical"`, `"model"`, or `"asymptotic"` (binomial only, the same as
#'   `"model"`); see Variance. The default is `"model"` under `"binomial"` and `"empirical"`
#'   otherwise (see Calibration).
#' @param resampling `"none"` (default), `"permutation"`, `"monte carlo"` or `"bootstrap"`
#'   (binomial with covariates); see Resampling and reproducibility.
#' @param replicates The number `B` of resampling replicates.
#' @param tolerance The relative eigenvalue cut-off of the pseudo-inverse, in `[0, 1)`; see
#'   Tolerance.
#' @param diagnostics If `TRUE`, add the columns `d0` to `d4`: the largest absolute entry of
#'   \eqn{V - Q_r \Lambda Q_r^\top}{V - Q_r L Q_r'} (the part of \eqn{V} that the kept
#'   eigen-pairs \eqn{Q_r, \Lambda}{Q_r, L} do not rebuild) and of the residuals of the four
#'   Penrose conditions \eqn{V V^+ V = V}{V V+ V = V}, \eqn{V^+ V V^+ = V^+}{V+ V V+ = V+},
#'   and the symmetry of \eqn{V V^+}{V V+} and \eqn{V^+ V}{V+ V}.
#' @param adjust The [p.adjust()] method for `p_adjusted`, `"BH"` by default.
#' @param intercept Under `"gaussian"`, adjust for an intercept (default `TRUE`); see
#'   Intercept.
#' @param impute `"none"` (default): a missing marker value is an error; `"mean"`: it is
#'   replaced by its column mean.
#' @param threads The number of OpenMP threads over which the sets of each native call are
#'   split. Results do not depend on it.
#' @param parallel If `TRUE`, run the replicates through the future framework (needs the
#'   packages future and future.apply); see Resampling and reproducibility.
#' @param chunk_size The number of replicates per future when `parallel = TRUE`. It fixes the
#'   random-number streams, so keep it when a result is to be repeated.
#' @param progress Show a progress bar for the replicates (needs the package progressr). On by
#'   default in interactive sessions only. Through progressr it also reports from future
#'   workers.
#' @param keep_replicates Keep the K x B matrix of replicate statistics in the attribute
#'   `replicates` (needed by `plot(type = "null")`); `FALSE` saves memory.
#' @param data With a formula in `outcome`: the data frame (or list or environment) in which
#'   its variables are found, as in [glm()]; by default the formula's environment.
#' @param strata Under `"cox"`, the strata: a vector or factor with one value per observation
#'   (a list or data frame of several is crossed). Each stratum has its own baseline hazard,
#'   so risk sets never reach across strata.
#'
#' @return An object of class `"quorvin"`, a data frame with one row per set in the order of
#'   `sets` and the columns `set` (name), `size` (columns tested), `W`, `rank`, `p_value`,
#'   then with resampling `p_resampling` and `p_fwer`, then `p_adjusted`, and `d0` to `d4`
#'   when `diagnostics = TRUE`. Attributes: `call`, `n` (observations used), `p` (marker
#'   columns), `model`, `variance`, `resampling`, `B`, `seed` (the value of `.Random.seed`
#'   before the replicates, `NULL` without resampling), `parallel`, `chunk_size`, `adjust`,
#'   `tolerance`, `dropped` (observations dropped for missing values), `saturated` (the names
#'   of the saturated sets, see Saturated sets), `events` (Cox only) and
#'   `replicates` (the K x B matrix, rows named by set, `NULL` without resampling or with
#'   `keep_replicates = FALSE`).
#'
#' @seealso [read_gmt()] for gene-set files; [plot.quorvin()], [summary.quorvin()];
#'   [quorvin_example] for example data.
#'
#' @examples
#' data(quorvin_example)
#' ex <- quorvin_example
#'
#' # Continuous trait, adjusted for age and sex, asymptotic p-values.
#' fit <- quorvin(ex$trait, ex$genotypes, ex$sets, covariates = ex$covariates)
#' fit
#'
#' # Survival with permutation p-values (few replicates to keep the example fast).
#' set.seed(1)
#' surv <- quorvin(survival::Surv(ex$time, ex$status), ex$genotypes, ex$sets,
#'                 resampling = "permutation", replicates = 99)
#' head(as.data.frame(surv))
#'
#' # Case-control status with the Rao score test of the logistic model.
#' quorvin(ex$case, ex$genotypes, ex$sets, model = "binomial", variance = "asymptotic")
#'
#' # The same adjusted for age and sex, with the null model as a formula.
#' study <- data.frame(ex$covariates, case = ex$case, time = ex$time, status = ex$status)
#' quorvin(case ~ age + sex, data = study, markers = ex$genotypes, sets = ex$sets,
#'         model = "binomial")
#'
#' # Survival adjusted for age, with a baseline hazard per sex.
#' quorvin(survival::Surv(time, status) ~ age + strata(sex), data = study,
#'         markers = ex$genotypes, sets = ex$sets)
#' @export
quorvin <- function(outcome, markers, sets, model = c("gaussian", "binomial", "cox"),
                    covariates = NULL, status = NULL,
                    variance = c("empirical", "asymptotic", "model"),
                    resampling = c("none", "permutation", "monte carlo", "bootstrap"),
                    replicates = 999,
                    tolerance = sqrt(.Machine$double.eps), diagnostics = FALSE,
                    adjust = "BH", intercept = TRUE, impute = c("none", "mean"),
                    threads = 1, parallel = FALSE, chunk_size = 250,
                    progress = interactive(), keep_replicates = TRUE, strata = NULL,
                    data = NULL) {
  call <- match.call()
  if (missing(outcome)) {
    stop_arg("`outcome` is required.")
  }
  if (inherits(outcome, "formula")) {
    if (!is.null(covariates) || !is.null(strata)) {
      stop_arg("With a formula in `outcome`, give the covariates and strata in the formula, ",
               "not in `covariates` or `strata`.")
    }
    null_terms <- formula_terms(outcome, data)
    outcome <- null_terms$outcome
    covariates <- null_terms$covariates
    strata <- null_terms$strata
    if (!null_terms$intercept) {
      intercept <- FALSE
    }
  } else if (!is.null(data)) {
    stop_arg("`data` is used only with a formula in `outcome`, such as `case ~ age + sex`.")
  }
  if (missing(markers)) {
    stop_arg("`markers` is required.")
  }
  if (missing(sets)) {
    stop_arg("`sets` is required: a list of column numbers or column names of `markers`.")
  }
  opts <- check_options(
    model = if (missing(model)) guess_model(outcome) else model,
    variance = if (missing(variance)) NULL else variance,
    resampling = resampling, replicates = replicates, replicates_given = !missing(replicates),
    tolerance = tolerance, diagnostics = diagnostics, adjust = adjust, intercept = intercept,
    impute = impute, threads = threads, parallel = parallel, chunk_size = chunk_size,
    progress = progress, progress_given = !missing(progress), keep_replicates = keep_replicates
  )
  data <- prepare_data(outcome, markers, sets, covariates, status, opts, strata)
  observed <- flag_saturated(observe_sets(data, opts), data, opts)
  replicated <- replicate_sets(data, opts)
  pvalues <- set_pvalues(observed, replicated$matrix, opts)
  note_calibration(opts$model, opts$variance, opts$resampling, data$y, data$status, data$G,
                   data$sets[observed$tested], observed$rank[observed$tested], data$adjusted,
                   stratified(data))
  assemble_result(call, data, observed, replicated, pvalues, opts)
}

# The options of a call, checked and resolved; `model` is the one given or guessed.
check_options <- function(model, variance, resampling, replicates, replicates_given, tolerance,
                          diagnostics, adjust, intercept, impute, threads, parallel,
                          chunk_size, progress, progress_given, keep_replicates) {
  model <- resolve_choice(model, c("gaussian", "binomial", "cox"), "model")
  variance <- if (is.null(variance)) {
    default_variance(model)
  } else {
    resolve_choice(variance, c("empirical", "asymptotic", "model"), "variance")
  }
  resampling <- resolve_choice(resampling,
                               c("none", "permutation", "monte carlo", "bootstrap"), "resampling")
  impute <- resolve_choice(impute, c("none", "mean"), "impute")
  if (variance == "asymptotic" && model != "binomial") {
    stop_arg("`variance` = \"asymptotic\" is available for model = \"binomial\" only; use ",
             "\"empirical\" with model = \"", model, "\".")
  }
  B <- if (resampling == "none") 0L else check_count(replicates, "replicates")
  if (resampling == "none" && replicates_given) {
    warn_arg("`replicates` is ignored without resampling; set `resampling` to ",
             "\"permutation\" or \"monte carlo\" to use it.")
  }
  tolerance <- check_tolerance(tolerance)
  diagnostics <- check_flag(diagnostics, "diagnostics")
  adjust <- check_choice(adjust, stats::p.adjust.methods, "adjust")
  intercept <- check_flag(intercept, "intercept")
  threads <- check_count(threads, "threads")
  parallel <- check_flag(parallel, "parallel")
  chunk_size <- check_count(chunk_size, "chunk_size")
  progress <- check_flag(progress, "progress")
  keep_replicates <- check_flag(keep_replicates, "keep_replicates")
  if (parallel && B > 0L) {
    need_package("future.apply", "parallel = TRUE")
  }
  if (progress && B > 0L && !requireNamespace("progressr", quietly = TRUE)) {
    if (progress_given) {
      need_package("progressr", "progress = TRUE")
    }
    progress <- FALSE
  }
  list(model = model, variance = variance, resampling = resampling, impute = impute, B = B,
       tolerance = tolerance, diagnostics = diagnostics, adjust = adjust,
       intercept = intercept, threads = threads, parallel = parallel && B > 0L,
       chunk_size = chunk_size, progress = progress && B > 0L,
       keep_replicates = keep_replicates)
}

# The observed statistics of every set, one entry per set of `sets`: NA where a set has no
# column to test. `tested` marks the sets that get p-values (rank above 0 and a finite W).
observe_sets <- function(data, opts) {
  K <- length(data$sets)
  testable <- lengths(data$sets) > 0L
  native <- if (any(testable) && !is.null(data$null)) {
    quorvin_adjusted_observe(data$null$kind, data$G, unname(data$sets[testable]),
                             data$null$pieces, fit_variance(opts$variance), opts$tolerance,
                             opts$diagnostics, opts$threads)
  } else if (any(testable)) {
    quorvin_observe(data$y, data$status, data$G, data$X, unname(data$sets[testable]),
                    opts$model, plain_variance(opts$model, opts$variance), opts$tolerance,
                    opts$diagnostics, opts$threads)
  }
  spread <- function(values, na) {
    out <- rep(na, K)
    out[testable] <- values
    out
  }
  W <- spread(native$W, NA_real_)
  rank <- spread(native$rank, NA_integer_)
  diagnostics <- if (opts$diagnostics) {
    lapply(stats::setNames(nm = paste0("d", 0:4)), function(d) spread(native[[d]], NA_real_))
  }
  list(W = W, rank = rank, diagnostics = diagnostics, testable = testable,
       tested = !is.na(rank) & rank > 0L & is.finite(W))
}

# The quorvin result: one row per set with its statistics and p-values, and the attributes
# that describe the analysis.
assemble_result <- function(call, data, observed, replicated, pvalues, opts) {
  result <- data.frame(set = names(data$sets), size = lengths(data$sets), W = observed$W,
                       rank = observed$rank, stringsAsFactors = FALSE)
  for (column in names(pvalues)) {
    result[[column]] <- pvalues[[column]]
  }
  for (d in names(observed$diagnostics)) {
    result[[d]] <- observed$diagnostics[[d]]
  }
  structure(
    result,
    class = c("quorvin", "data.frame"),
    call = call, n = length(data$y), p = ncol(data$G), model = opts$model,
    variance = opts$variance, resampling = opts$resampling, B = opts$B,
    seed = replicated$seed, parallel = opts$parallel,
    chunk_size = if (opts$parallel) opts$chunk_size, adjust = opts$adjust,
    tolerance = opts$tolerance, dropped = data$dropped,
    saturated = names(data$sets)[observed$saturated],
    events = if (opts$model == "cox") as.integer(sum(data$status)),
    replicates = if (opts$keep_replicates) replicated$matrix
  )
}
