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
#'   risk set (Breslow). Covariates are not used.
#' * `"binomial"`: the logistic-model score
#'   \eqn{\sum_i (y_i - \bar y)(g_i - \bar g)}{sum_i (y_i - mean(y)) (g_i - mean(g))}.
#'   Covariates are not used.
#' * `"gaussian"`: the linear-model score. Without covariates it is the binomial formula with a
#'   continuous \eqn{y}; with covariates the outcome is replaced by its residual and every
#'   marker by its residual after a least-squares fit on the covariates.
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
#' `variance = "empirical"` uses \eqn{V = \sum_i u_i u_i^\top}{V = sum_i u_i u_i'}, the sum
#' over the observations of the outer products of their score contributions \eqn{u_i}: an
#' empirical estimate that needs no model for the outcome's spread. `"asymptotic"` is
#' available for `"binomial"` only and uses \eqn{\bar y (1 - \bar y) \sum_i (g_i - \bar g)(g_i -
#' \bar g)^\top}{mean(y) (1 - mean(y)) sum_i (g_i - mean(g)) (g_i - mean(g))'}, which makes `W`
#' the Rao score statistic of the logistic regression on the set's markers.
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
#' Observations with a missing outcome, status or covariate value (covariates count only when
#' they are used, that is under `"gaussian"`) are dropped, with one message giving their number.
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
#' Two null-calibration studies (`validation/` in the package sources) measured how often each
#' kind of p-value falls below alpha on data without any marker effect, for every model, n = 50
#' to 5,000, sets of 1, 5 and 25 common or rare markers and markers of 5 to 160 carriers: the
#' first at alpha = 0.05 to 0.001, the tail study at alpha down to 1e-5 with a million null sets
#' per cell. What matters for sparse markers is \eqn{E}, the expected number of carriers in the
#' smaller outcome group (carriers times the smaller share of cases or controls; for Cox,
#' carriers times the share of events). For a genome-wide scan (alpha near 0.05 over the
#' number of sets, 2.5e-6 for 20,000 genes) use:
#' * `"binomial"`: for single markers and sets of rank 1, `p_spa` (`spa = TRUE`): it held its
#'   level down to 1e-5 from n = 200 on when \eqn{E \ge 5}{E >= 5}, where the chi-square of the
#'   Rao score test (`variance = "asymptotic"`) was 2.5 to 11 times too liberal at 1e-4 and
#'   1e-5 for rare markers at n = 1,000 with 10% cases (1.1 to 3 times at n = 5,000). For larger
#'   sets, or \eqn{E < 5}, adaptive permutation (`resampling = "permutation"`,
#'   `adaptive = TRUE`, with `variance = "asymptotic"`). With 30% cases or more the asymptotic
#'   `p_value` held (or was conservative) everywhere; with 10% cases it needs
#'   \eqn{E \ge 20}{E >= 20}. Never the default empirical variance with fewer than 40% cases:
#'   its `p_value` rejected 4 to 1,500 times too often at 1e-4 and 1e-5 for rare markers, up
#'   to n = 5,000.
#' * `"cox"`: `p_spa` for rank-1 sets (calibrated from n = 200 on when \eqn{E \ge 5}{E >= 5});
#'   otherwise adaptive permutation. The chi-square `p_value` of rare markers was anti-conservative
#'   at every n in the tail: 11 times alpha at 1e-4 for 5 rare markers at n = 1,000, still 2.3
#'   times at n = 5,000; in the sweep thousands of times for \eqn{E < 10}.
#' * `"gaussian"`: `p_value`, which was never anti-conservative at any level; it is
#'   conservative for rare markers and large sets below n = 1,000, where permutation gains
#'   power.
#' * Permutation is exact without covariates; for a single marker with
#'   \eqn{E < 10}{E < 10} its ordinary p-value is conservative (0.032 at alpha = 0.05 for 20
#'   carriers and 10% cases) and `midp = TRUE` restores the level (0.048); under the empirical
#'   variance such a set hardly ever rejects, mid-p or not: use `variance = "asymptotic"`.
#' * `p_spa` fails for very sparse markers (\eqn{E < 5}: up to 46 times alpha at 1e-4 for
#'   \eqn{E < 1}) and at n = 50.
#' * Monte Carlo replicates under the empirical variance reproduce `p_value` exactly in
#'   distribution, so they inherit its faults; with `variance = "asymptotic"` they are not
#'   calibrated.
#'
#' When the p-value asked for falls under one of these cases, `quorvin()` says so once, in a
#' message of class `"quorvin_calibration"`, with the type-I error measured at the call's scale
#' of alpha (0.05 over the number of sets tested) and at 1e-5; `suppressMessages(..., classes =
#' "quorvin_calibration")` silences it alone. Its rules look only at what the outcome does not
#' move under the null (\eqn{E}, ranks, n), so they cannot fall silent on the false positives.
#' A set whose rank reaches the number of observations (of events, for Cox) is saturated: its
#' `W` is the same for every outcome, and the note says so.
#' @section Resampling and reproducibility:
#' `resampling = "permutation"` permutes the outcome (with its status) against the markers;
#' `"monte carlo"` keeps the data and multiplies every observation's score contribution by a
#' standard normal draw. Both follow R's random-number generator: call [set.seed()] first to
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
#' @section Adaptive resampling:
#' A p-value of 1e-6 needs about 10^7 replicates, and a scan of thousands of sets cannot give
#' every set that many. With `adaptive = TRUE`, `replicates` is the maximum number \eqn{B} of
#' replicates, and each set stops once its p-value is settled, by a sequential rule in the
#' style of Besag and Clifford (1991):
#' * Every set gets the first `min_replicates` replicates (\eqn{B_0}). A set with
#'   `exceedances` (\eqn{h}) or more replicates at least as large as its `W` among them stops
#'   there with the ordinary p-value over those \eqn{B_0}.
#' * Every other set continues until its \eqn{h}-th exceedance, at replicate \eqn{L}, and gets
#'   the Besag-Clifford p-value \eqn{h / L}; a set that reaches \eqn{B} first gets the
#'   ordinary p-value over all \eqn{B}.
#'
#' Both parts are valid p-values (they reject at most at rate alpha under the null), and a set
#' stopped by the rule has a relative standard error of about \eqn{1 / \sqrt{h}}{1 / sqrt(h)}
#' (32% with the default \eqn{h = 10}), plenty to tell 1e-6 from 1e-4. Null sets stop after a
#' few hundred replicates on average, so nearly all the work goes to the few sets with small
#' p-values. `replicates_used` gives each set's \eqn{L} and `resolution`
#' \eqn{1 / (L + 1)}, the smallest p-value that many replicates can show (a set at `resolution`
#' that used all \eqn{B} replicates has a p-value below it).
#'
#' The replicates run in rounds of batched replicates, each shared by all sets still running
#' (replicate \eqn{b} is one permutation or one set of multipliers for all of them); a round
#' only decides how much is computed, never a result: replicate \eqn{b} of a set is the same
#' value as in a fixed run of \eqn{B} replicates from the same seed, and every p-value is the
#' rule read off those replicates. So a seed fixes the result for any `threads`, workers and
#' round sizes. With `parallel = TRUE` the replicates are cut into chunks of `chunk_size` with
#' their own random-number streams exactly as in a fixed parallel run; a round covers whole
#' chunks or the part of one, which the next round continues from where its stream stopped.
#'
#' `p_fwer` needs all sets' replicates side by side, so in an adaptive run it is computed over
#' the \eqn{B_0} replicates that all sets share, exactly as a fixed run of \eqn{B_0}
#' replicates would give it (and it cannot go below about \eqn{K / B_0}). For family-wise
#' control over a genome-wide scan use instead `p_resampling` against a Bonferroni threshold
#' (\eqn{0.05 / K}) or `adjust = "holm"` or `"bonferroni"` for `p_adjusted`: the adaptive run
#' gives the sets that matter enough replicates for that. The attribute `replicates` holds the
#' \eqn{K \times B_0}{K x B0} shared replicates.
#'
#' @section Mid-p:
#' With few carriers a permutation statistic takes only a few values, so replicates tie with
#' the observed `W` and \eqn{(1 + \#\{W_b \ge W\}) / (B + 1)}{(1 + #{W_b >= W}) / (B + 1)} is
#' conservative (for one marker with 20 carriers and 10% cases it rejected 0.032 at alpha =
#' 0.05). `midp = TRUE` gives the mid-p instead: of the \eqn{B + 1} values (the observed one
#' and its replicates), those above `W` count fully and those tied with it (within the tie
#' tolerance, the observed one among them) count by half:
#' \eqn{(\#\{W_b > W\} + (1 + \#\{W_b = W\}) / 2) / (B + 1)}{(#{W_b > W} + (1 + #{W_b = W}) / 2) / (B + 1)};
#' a set stopped by the adaptive rule at replicate \eqn{L} gets
#' \eqn{(\#\{W_b > W\} + \#\{W_b = W\} / 2) / L}{(#{W_b > W} + #{W_b = W} / 2) / L}. The mid-p
#' is not guaranteed to stay below alpha, but is right on average: use it when a set's
#' statistic takes few values (a single marker or a few rare ones with few carriers in the
#' smaller outcome group), where the ordinary p-value wastes power; keep the ordinary one when
#' a strict bound on the type-I error matters more than power. It changes `p_resampling` (and
#' so `p_adjusted`) only; `p_fwer` keeps the ordinary count.
#'
#' @section Saddlepoint approximation:
#' `spa = TRUE` (binomial and Cox only) adds `p_spa`, a saddlepoint approximation of the
#' two-sided p-value of the score of every set of rank 1 (a single marker, or markers that are
#' one direction), `NA` for the others. The score \eqn{T = \sum_i c_i r_i}{T = sum_i c_i r_i}
#' of the set's centred marker \eqn{c} (for several markers of rank 1 their leading principal
#' component) is referred to its exact cumulant generating function under the null, with
#' residuals \eqn{r_i = y_i - \bar y}{r_i = y_i - mean(y)} of independent Bernoulli(\eqn{\bar
#' y}{mean(y)}) outcomes (binomial, as in SPAtest), or the martingale residuals of the null Cox
#' model drawn from their empirical distribution (Cox, as in SPACox), by the
#' Lugannani-Rice formula (the normal approximation within 2 standard deviations of 0). It is
#' the classic cure for rare markers with unbalanced outcomes, where the chi-square tail is far
#' too light; see Calibration for how it fared. `p_adjusted` does not use it.
#'
#' @param outcome The outcome, one value per observation. For `"cox"`: a right-censored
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
#' @param covariates Covariates to adjust for under `"gaussian"`: a numeric matrix or a data
#'   frame (factors and character columns are expanded with [model.matrix()]); a vector is one
#'   covariate. The binomial and Cox statistics do not adjust, so covariates given with them
#'   are ignored with a warning.
#' @param status The event indicator for `"cox"` when `outcome` holds plain times: logical or
#'   0/1 (1 = event). `NULL` means every time is an event, as with `survival::Surv(time)`.
#' @param variance `"empirical"` (default) or `"asymptotic"` (binomial only); see Variance.
#' @param resampling `"none"` (default), `"permutation"` or `"monte carlo"`.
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
#'
#' @param adaptive If `TRUE`, stop each set's resampling once its p-value is settled, with
#'   `replicates` as the maximum; see Adaptive resampling.
#' @param exceedances The number \eqn{h} of replicates at least as large as `W` after which an
#'   adaptive run stops a set (default 10).
#' @param min_replicates The number \eqn{B_0} of replicates that every set gets in an adaptive
#'   run, and over which `p_fwer` is computed (default 999, at most `replicates`).
#' @param midp If `TRUE`, `p_resampling` is the mid-p; see Mid-p.
#' @param spa If `TRUE` (binomial and Cox only), add the saddlepoint p-value `p_spa` of the sets
#'   of rank 1; see Saddlepoint approximation.
#'
#' @return An object of class `"quorvin"`, a data frame with one row per set in the order of
#'   `sets` and the columns `set` (name), `size` (columns tested), `W`, `rank`, `p_value`,
#'   `p_spa` when `spa = TRUE`, then with resampling `p_resampling` and `p_fwer` (and, when
#'   `adaptive = TRUE`, `replicates_used` and `resolution`), then `p_adjusted`, and `d0` to
#'   `d4` when `diagnostics = TRUE`. Attributes: `call`, `n` (observations used), `p` (marker
#'   columns), `model`, `variance`, `resampling`, `B`, `seed` (the value of `.Random.seed`
#'   before the replicates, `NULL` without resampling), `parallel`, `chunk_size`, `adjust`,
#'   `tolerance`, `dropped` (observations dropped for missing values), `events` (Cox only) and
#'   `replicates` (the K x B matrix, rows named by set, `NULL` without resampling or with
#'   `keep_replicates = FALSE`; K x \eqn{B_0} in an adaptive run), and when they are used
#'   `adaptive` (a list of `exceedances`, `min_replicates` and the number of `rounds`), `midp`
#'   and `spa`.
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
#' @export
quorvin <- function(outcome, markers, sets, model = c("gaussian", "binomial", "cox"),
                    covariates = NULL, status = NULL,
                    variance = c("empirical", "asymptotic"),
                    resampling = c("none", "permutation", "monte carlo"), replicates = 999,
                    tolerance = sqrt(.Machine$double.eps), diagnostics = FALSE,
                    adjust = "BH", intercept = TRUE, impute = c("none", "mean"),
                    threads = 1, parallel = FALSE, chunk_size = 250,
                    progress = interactive(), keep_replicates = TRUE, adaptive = FALSE,
                    exceedances = 10, min_replicates = 999, midp = FALSE, spa = FALSE) {
  call <- match.call()
  if (missing(outcome)) {
    stop_arg("`outcome` is required.")
  }
  if (missing(markers)) {
    stop_arg("`markers` is required.")
  }
  if (missing(sets)) {
    stop_arg("`sets` is required: a list of column numbers or column names of `markers`.")
  }
  opts <- check_options(
    model = if (missing(model)) guess_model(outcome) else model, variance = variance,
    resampling = resampling, replicates = replicates, replicates_given = !missing(replicates),
    tolerance = tolerance, diagnostics = diagnostics, adjust = adjust, intercept = intercept,
    impute = impute, threads = threads, parallel = parallel, chunk_size = chunk_size,
    progress = progress, progress_given = !missing(progress), keep_replicates = keep_replicates,
    adaptive = adaptive, exceedances = exceedances, min_replicates = min_replicates,
    midp = midp, spa = spa, given = c(exceedances = !missing(exceedances),
                                      min_replicates = !missing(min_replicates))
  )
  data <- prepare_data(outcome, markers, sets, covariates, status, opts)
  observed <- observe_sets(data, opts)
  replicated <- replicate_sets(data, opts, observed)
  pvalues <- set_pvalues(observed, replicated, opts, data)
  note_calibration(opts$model, opts$variance, opts$resampling, data$y, data$status, data$G,
                   data$sets[observed$tested], observed$rank[observed$tested], data$adjusted,
                   midp = opts$midp, spa = opts$spa)
  assemble_result(call, data, observed, replicated, pvalues, opts)
}

# The options of a call, checked and resolved; `model` is the one given or guessed.
check_options <- function(model, variance, resampling, replicates, replicates_given, tolerance,
                          diagnostics, adjust, intercept, impute, threads, parallel,
                          chunk_size, progress, progress_given, keep_replicates,
                          adaptive = FALSE, exceedances = 10, min_replicates = 999,
                          midp = FALSE, spa = FALSE, given = logical(0)) {
  model <- resolve_choice(model, c("gaussian", "binomial", "cox"), "model")
  variance <- resolve_choice(variance, c("empirical", "asymptotic"), "variance")
  resampling <- resolve_choice(resampling, c("none", "permutation", "monte carlo"),
                               "resampling")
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
  sequential <- check_sequential(adaptive, exceedances, min_replicates, midp, spa, model, B,
                                 given)
  c(list(model = model, variance = variance, resampling = resampling, impute = impute, B = B,
         tolerance = tolerance, diagnostics = diagnostics, adjust = adjust,
         intercept = intercept, threads = threads, parallel = parallel && B > 0L,
         chunk_size = chunk_size, progress = progress && B > 0L,
         keep_replicates = keep_replicates), sequential)
}

# The options of adaptive resampling, the mid-p and the saddlepoint approximation.
check_sequential <- function(adaptive, exceedances, min_replicates, midp, spa, model, B, given) {
  adaptive <- check_flag(adaptive, "adaptive")
  exceedances <- check_count(exceedances, "exceedances")
  min_replicates <- check_count(min_replicates, "min_replicates")
  midp <- check_flag(midp, "midp")
  spa <- check_flag(spa, "spa")
  if (B == 0L && (adaptive || midp)) {
    warn_arg("`", if (adaptive) "adaptive" else "midp", "` is ignored without resampling; ",
             "set `resampling` to \"permutation\" or \"monte carlo\" to use it.")
  }
  if (!adaptive && any(given[c("exceedances", "min_replicates")] %in% TRUE)) {
    warn_arg("`exceedances` and `min_replicates` are used only with adaptive = TRUE; they ",
             "are ignored.")
  }
  if (spa && !(model %in% c("binomial", "cox"))) {
    stop_arg("`spa` = TRUE is available for model = \"binomial\" and \"cox\" only, not \"",
             model, "\".")
  }
  list(adaptive = adaptive && B > 0L, exceedances = exceedances,
       min_replicates = min(min_replicates, max(B, 1L)), midp = midp && B > 0L, spa = spa)
}

# The observed statistics of every set, one entry per set of `sets`: NA where a set has no
# column to test. `tested` marks the sets that get p-values (rank above 0 and a finite W).
observe_sets <- function(data, opts) {
  K <- length(data$sets)
  testable <- lengths(data$sets) > 0L
  native <- if (any(testable)) {
    quorvin_observe(data$y, data$status, data$G, data$X, unname(data$sets[testable]),
                    opts$model, opts$variance, opts$tolerance, opts$diagnostics, opts$threads)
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
    events = if (opts$model == "cox") as.integer(sum(data$status)),
    replicates = if (opts$keep_replicates) replicated$matrix,
    adaptive = if (isTRUE(opts$adaptive)) {
      list(exceedances = opts$exceedances, min_replicates = opts$min_replicates,
           rounds = replicated$rounds)
    },
    midp = if (isTRUE(opts$midp)) TRUE, spa = if (isTRUE(opts$spa)) TRUE
  )
}
