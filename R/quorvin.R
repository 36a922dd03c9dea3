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
#'   contributes its markers minus their mean over its risk set. Events tied in time follow
#'   `ties`, as in [survival::coxph()]: `"efron"` (the default, as in `coxph()`) gives the
#'   k-th of d tied events (k = 0, ..., d - 1) the risk set less k/d of each tied event and
#'   each tied event the average of those d means; `"breslow"` gives them all the same risk
#'   set. Without tied event times the two are the same. With `covariates` the null Cox model
#'   (with the same `ties`, within `strata`) is fitted once with [survival::coxph.fit()], the
#'   risk-set means are weighted by the fitted relative risks
#'   \eqn{\exp(x^\top \hat\beta)}{exp(x' beta)}, and the markers are first adjusted for the
#'   covariates in the fit's information metric, which gives the efficient score of the set at
#'   the null fit. With `strata` each stratum has its own risk sets.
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
#' is the outcome, and `model` is guessed from it as for `outcome` (a numeric response holding
#' only 0 and 1 is binomial, with a message, unless `model = "gaussian"` is given; a `Surv()`
#' response is Cox); `strata()` terms (Cox only) are the strata, and the other terms are the
#' covariates, expanded by [model.matrix()] as in `glm()` (factors, interactions, `log(age)`).
#' A formula without an intercept (`- 1`) sets
#' `intercept = FALSE`. `Surv()` and `strata()` work without attaching survival. Rows with a
#' missing value in any variable of the formula are dropped as described under Missing values.
#' `weights` and `subset` are looked up among the columns of `data` first, as in `glm()`.
#' Terms of `coxph()` that no covariate column can stand for are refused with an error:
#' `cluster()` (a robust variance over clusters, which is not computed here), `tt()`
#' (time-dependent covariates), `frailty()` and `ridge()` (penalized fits).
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
#' * `"cox"`: the information of the adjusted markers under `ties`,
#'   \eqn{I_{GG} - I_{GX} I_{XX}^{-1} I_{XG}}{I_GG - I_GX I_XX^-1 I_XG} at the null fit, which
#'   makes `W` the score test of `coxph(Surv ~ X + G_S, init = c(beta_hat, 0, ...), iter.max =
#'   0, ties = ties, weights = weights)`, and without covariates the log-rank test (when there
#'   are no ties). The empirical variance sums the outer products of the events' score
#'   contributions: marker minus its risk-set mean (under Efron, the average of the tied
#'   events' means), times the event's prior weight.
#'
#' @section Tolerance:
#' The rank of a set is decided in two steps, both free of the units of the columns:
#' * A column is aliased when the variance it has left once the null model has taken its share
#'   (its diagonal entry of \eqn{V}: after the projection on the covariates, the centring, the
#'   Cox risk sets) is at most `tolerance` times the variance it had before (the same row
#'   weights on its uncentred values, \eqn{\bar w \sum_i g_i^2}{mean(w) sum_i g_i^2}). This
#'   is the rule of [lm.fit()], which drops a column whose residual on the columns before it
#'   falls below a tolerance times its own norm, here on the variance scale: a column in the
#'   span of the covariates (or constant, under centring) is dropped whatever its units and
#'   whatever the other columns, while its rounding noise never passes for information. On the
#'   norm scale the cut is `sqrt(tolerance)`, about 1.2e-4 by default: a marker whose spread
#'   is below that share of its level (a value near 300 that moves by 0.01) counts as constant
#'   under centring; subtract its level first to test it.
#' * On the columns kept, \eqn{V} and \eqn{s} are standardised by the diagonal, \eqn{C =
#'   D^{-1/2} V D^{-1/2}}{C = D^-1/2 V D^-1/2} and \eqn{t = D^{-1/2} s}{t = D^-1/2 s}, and
#'   an eigenvalue \eqn{\lambda}{lambda} of the correlation matrix \eqn{C} is kept when
#'   \eqn{\lambda > tolerance \times \lambda_{max}}{lambda > tolerance * lambda_max}; then
#'   \eqn{W = t^\top C^+ t}{W = t' C+ t}, which is \eqn{s^\top V^{-1} s}{s' V^-1 s} when no
#'   direction is dropped.
#'
#' Multiplying a column (or the outcome) by a positive constant therefore changes neither `W`
#' nor `rank`. Every replicate follows the same rule. A set with no column left gets `W = 0`, `rank = 0`, `NA` p-values and a note in
#' `attr(, "notes")` saying why ("explained by the covariates", "no risk set with two
#' subjects" under `"cox"`, "its columns are constant" (within every risk set, under
#' `"cox"`)), and one warning lists such sets.
#' Values whose squares would overflow or underflow (beyond about 1e30 or below 1e-30 in a
#' column of `markers` or `covariates`, or in a gaussian `outcome`) are multiplied by a power of
#' two before anything is computed, which is exact and leaves `W` as it is; values below
#' 2^-1000 are refused.
#'
#' The default `tolerance`, `sqrt(.Machine$double.eps)` (about 1.5e-8), is the cut-off that
#' `MASS::ginv()` applies to a symmetric matrix. It sits far above the rounding noise of a Gram
#' matrix (near `.Machine$double.eps` times \eqn{\lambda_{max}}{lambda_max}, times the set
#' size), so exactly collinear markers (duplicated or perfectly correlated columns, a column of
#' zeros) are recognised as such and do not add degrees of freedom, while genuinely
#' informative directions, whose eigenvalues are a fair fraction of
#' \eqn{\lambda_{max}}{lambda_max}, are kept. A direction \eqn{q} with an eigenvalue below
#' the cut-off would enter \eqn{W} as \eqn{(q^\top t)^2 / \lambda}{(q't)^2 / lambda},
#' weighted more than 1 / `tolerance` (about 7e7) times as heavily as the leading direction,
#' so that its rounding error alone could dominate the statistic.
#'
#' The native routine `quorvinRcpp` (called as `.Call("quorvinRcpp", ...)`) keeps its own
#' contract: its cut-off is relative to the largest eigenvalue of the set's unstandardised
#' \eqn{V}, without the column rule, so there a column on a much larger scale than the others
#' can push them below the cut-off, and a set in the span of the covariates keeps the rank of
#' its rounding noise. Where both keep every direction of a set they give the same `W`, to
#' rounding.
#'
#' @section Missing values:
#' Observations with a missing outcome, status, covariate, stratum or weight are dropped, with
#' one message giving their number (`na.action = na.omit`, the default of `glm()` and
#' `coxph()`, and `na.exclude`, which is the same here); `na.action = na.fail` makes them an
#' error instead. Only the observations in `subset` count.
#' A missing value in a column of `markers` that some set uses is an error naming the columns,
#' unless `impute = "mean"`, which replaces it with the mean of its column over the
#' observations kept. A column with no observed value then has nothing to impute from and
#' carries no information: it is left out of its sets as a constant column is (see Sets).
#'
#' @section Samples:
#' Where the outcome, the covariates and the markers all name their samples, `quorvin()` matches
#' them by name and analyses them in the order of the markers' rows. The names are those of a
#' vector (`names()`), the row names of a matrix, a `Surv` object or a data frame, with a
#' formula the row names of `data`, and for the markers their row names, `samples`, or a
#' bigSNP's `fam$sample.ID`. Names that are all whole numbers, such as the row numbers that a
#' data frame keeps when it is subset and that [model.matrix()] gives, are not taken as sample
#' names unless `samples` is given (give numeric IDs a prefix, or name the markers' rows with
#' `samples`). `status` and `strata` follow the outcome's order.
#' * The same samples in another order are reordered, with a message.
#' * When the inputs share only some samples, those shared are analysed, with a message that
#'   counts the ones left out of each input.
#' * No sample shared, repeated names or missing names in an input are errors.
#' * When some inputs name their samples and others do not, the order cannot be checked: the
#'   rows are taken as given with a warning (of class `"quorvin_unchecked_samples"`), and
#'   inputs that name them in different orders are an error. `samples = FALSE` takes every
#'   input's rows in order, without any of this.
#' * When the markers and another input name their samples by the same whole numbers in
#'   another order, the rows are taken as given (the numbers count as row numbers) with a
#'   warning of class `"quorvin_numbered_samples"`: give `samples` to match them by name.
#'
#' The messages are of class `"quorvin_samples"`. Missing values are then dropped among the
#' samples analysed.
#'
#' @section Related samples:
#' Relatives (families, or the distant relatives of a biobank) make the observations
#' dependent, and a test that takes them as independent gives too small p-values. With
#' `kinship`, the null model is a mixed model, y = X beta + b_1 + ... + e with b_k ~ N(0,
#' tau_k K_k): linear (REML by average-information iterations from a method-of-moments start)
#' or logistic (penalized quasi-likelihood, AI-REML on the working response). Each set is
#' then tested with the score U = G'P y and its variance V = G'P G, P = S^-1 - S^-1 X (X'
#' S^-1 X)^-1 X' S^-1, S = dispersion W^-1 + sum_k tau_k K_k, with the same W = U'V+U and
#' rank rule as every model (a column is aliased when its variance left is at most
#' `tolerance` times g'S^-1 g). The fit's variance components (and, for one matrix, the
#' heritability tau / (tau + dispersion)), its iterations and convergence are in attr(,
#' "mixed") and shown by print(), summary() and glance().
#'
#' The kinship's rows and columns are matched to the analysed samples by their names (the
#' row names, or the column names), under the rules of Samples; every analysed sample needs a
#' row, and rows of other samples are left out. Without names it must have one row per
#' analysed sample, in order. It must be symmetric, complete (no NA) and positive
#' semi-definite: each is checked, with an error naming the argument (and, for the last, the
#' most negative eigenvalue or the failed pivot).
#'
#' Sparse means a Matrix sparse matrix that holds the close relatives only (entries below a
#' cut-off set to zero), as biobank analyses use: it is factored by a sparse Cholesky
#' factorisation with a fill-reducing ordering and nothing n x n is formed from it, so large
#' samples fit in memory. A dense matrix is factored once (its eigen-decomposition under
#' `"gaussian"` with one matrix, otherwise a Cholesky factor): it costs n^2 per marker column.
#' A kinship matrix can be made from genotypes with the packages users have: the cross
#' products of the standardised genotypes over the number of markers (for an FBM,
#' `bigstatsr::big_tcrossprodSelf(X, fun.scaling = bigstatsr::big_scale())` divided by
#' its number of columns), or twice the kinship coefficients of a pedigree
#' (`2 * kinship2::kinship()`), made sparse by setting entries below a cut-off to 0.
#'
#' Refused with `kinship`, and why: `model = "cox"` (no Cox mixed model is fitted; the
#' cluster-robust variance of `cluster` for families is planned but not built yet);
#' `resampling = "permutation"` (the observations of relatives are not exchangeable);
#' `"monte carlo"` and `"bootstrap"` (replicates under a mixed null are not built yet);
#' `variance = "empirical"`, `weights`, `strata` and `spa = TRUE`. Calibration notes are not
#' given: their rules were measured on independent samples.
#'
#' @section Large and file-backed markers:
#' The statistics are computed a set at a time from the marker columns that the set uses: no
#' score matrix of all markers is formed (below 256 MB the score columns of the used markers
#' are made once and shared by the sets), and columns that no set uses are never read. A
#' file-backed matrix is read straight from its memory-mapped backing file, so markers larger
#' than memory can be analysed; observations left out for missing values and imputed values
#' are applied as the columns are read, without a copy. Missing genotypes (code 3 of a PLINK
#' file, `NA` in a bigsnpr `FBM.code256`) follow the rules of `NA` in a matrix (see Missing
#' values); only the columns that some set uses are checked. Memory above the inputs is about
#' n times the largest set, per thread, plus the results.
#'
#' `ind.row` and `ind.col`, as in bigstatsr, select the rows (observations) and columns
#' (markers) of a file-backed matrix that are read, in place: the analysis is that of the
#' copied subset, `bigstatsr::big_copy(X, ind.row, ind.col)`, without the copy. `outcome` and
#' `covariates` then have one row per element of `ind.row`, and `sets` number or name the
#' columns of the subset (a bigSNP's `map$marker.ID[ind.col]`).
#'
#' @section Products and the BLAS:
#' Every variance is formed by one product kernel: the package's own vector kernel where the
#' processor has 256-bit fused multiply-add (checked at run time, so the default build uses it
#' too), Eigen's products elsewhere. Where R is linked to a tuned BLAS (OpenBLAS, MKL, BLIS,
#' Accelerate or ATLAS, recognised from what R reports in `extSoftVersion()["BLAS"]`, or in
#' [La_library()] where that is empty), products of at least 96 columns on both
#' sides go to it instead. A multi-threaded BLAS then runs its own threads inside each of the
#' package's: with `threads > 1`, limit the BLAS to one thread (for example
#' `OPENBLAS_NUM_THREADS=1`, set before R starts) so that the two do not compete for the cores.
#' The environment variable `QUORVIN_KERNEL`, read when the package is loaded,
#' overrides the choice: `"eigen"` keeps Eigen's products, `"own"` the package's kernels,
#' `"blas"` sends the large products to R's BLAS whatever it is. The kernels agree to rounding.
#'
#' @section Sets:
#' Column names are matched exactly to `colnames(markers)` and numbers must lie in
#' `1:ncol(markers)`; names and numbers that match no column are left out (a gene set usually
#' names more genes than a panel holds), and repeated columns are used once. `size` is the
#' number of columns the set matches and `coverage` the share of the set's distinct members
#' (names or numbers) that were found among the markers. A set with no matching column at all
#' is not tested: its row carries `NA` and one warning lists all such sets.
#'
#' When several columns of `markers` carry the same name, a name in a set matches every one
#' of them, and one warning lists the repeated names that the sets use.
#'
#' A column that holds one value over the observations used has a score of zero in the data
#' and in every replicate wherever the null model holds a constant (always under `"cox"`,
#' without covariates under `"binomial"`, and under `"gaussian"` with its intercept or
#' covariates that span a constant). Such columns, and columns without an observed value,
#' are left out of their sets, and one message of class `"quorvin_uninformative"` names
#' them; `size` still counts them. A set made only of them gets `W = 0`, `rank = 0` and `NA`
#' p-values, and does not count in the number of tests of `p_adjusted` and `p_fwer`. The
#' attribute `notes` says, for each set concerned, which columns were left out.
#'
#' A set whose `size` is below `min_size` or above `max_size` is not computed: its row keeps
#' its `size` and `coverage` and carries `NA` otherwise, without a warning, and it does not
#' count in the number of tests of `p_adjusted` and `p_fwer`.
#'
#' `sets` can also be a long table, a data frame with one row per (set, marker) pair, as
#' set-membership files and gene-set databases give them: its columns named `set` and
#' `marker` (in any case) are used, and a data frame of exactly two columns other than these
#' is read as set (first) and marker (second) with a warning, since it could also be meant as
#' two sets of equal size (give `as.list(sets)` for that). A one-column data frame is one set
#' named after its column; any other data frame is refused. [sets_from_table()] takes any two
#' columns, and [sets_from_windows()] makes sets of neighbouring genomic positions.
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
#' Two null-calibration studies (`validation/` in the package sources) measured how often each
#' kind of p-value falls below alpha on data without any marker effect, for every model, n = 50
#' to 5,000, sets of 1, 5 and 25 common or rare markers and markers of 5 to 160 carriers: the
#' first at alpha = 0.05 to 0.001, the tail study at alpha down to 1e-5 with a million null sets
#' per cell. What matters for sparse markers is \eqn{E}, the expected number of carriers in the
#' smaller outcome group (carriers times the smaller share of cases or controls; for Cox,
#' carriers times the share of events). For a genome-wide scan (alpha near 0.05 over the
#' number of sets, 2.5e-6 for 20,000 genes) use:
#' * `"binomial"`: `p_spa_set` (`spa = TRUE`), for sets of any size. In a third study (n =
#'   3,000, three covariates, one of them shifting the markers' frequencies and the outcome,
#'   50,000 null sets a cell; `validation/spa-null-fit-results.md`) it held its level at 0.01
#'   to 1e-4 for rare markers in sets of 1 and 5, with 2% and 10% cases, where the chi-square
#'   of the Rao score test (the default model-based variance) was up to 26 times too liberal
#'   at 1e-4 with 2% cases, and the empirical variance thousands of times. In the tail study's
#'   sweep (no covariates, 5 to 160 carriers) `p_spa` held its level at every E, down to 1e-5
#'   (`validation/tails-spa-results.md`). With 30% cases or more the asymptotic `p_value` held
#'   (or was conservative) everywhere; with 10% cases it needs \eqn{E \ge 20}{E >= 20}. Never
#'   the empirical variance with fewer than 40% cases: its `p_value` rejected 4 to 1,500 times
#'   too often at 1e-4 and 1e-5 for rare markers, up to n = 5,000. For correlated rare
#'   markers (a fourth study: n = 5,000, 1% cases, the same covariates, sets of 10 rare markers
#'   with pairwise correlation 0.5 and 0.9, 100,000 null sets a cell;
#'   `validation/spa-ld-results.md`) `p_spa_set` rejected 0.94 / 0.71 / 0.50 and 0.97 / 0.76 /
#'   0.80 times alpha at 0.01 / 1e-3 / 1e-4, where `p_value` rejected up to 79 times alpha at
#'   1e-4 and the plain burden's chi-square 5.9 times; for 20 independent rare markers with
#'   0.5% cases (n = 10,000) it is conservative (0.73 / 0.48 / 0.40), as the burden's own
#'   saddlepoint is (0.70 / 0.68 at 0.01 / 1e-3): scores with less than one expected carrier
#'   case are too discrete for any level to be reached exactly.
#' * `"cox"`: `p_spa_set`, which held its level in the third study (10% and 70% events, 1 and
#'   5 rare markers, with and without a covariate that shifts both the hazard and the markers'
#'   frequencies; at most 1.3 times alpha, at 0.01 for 5 rare markers with 10% events), where
#'   the chi-square of the default empirical variance was up to 190 times too liberal at 1e-4,
#'   and the model-based one up to 13 times. In the tail study the
#'   chi-square `p_value` of rare markers was anti-conservative at every n: 11 times alpha at
#'   1e-4 for 5 rare markers at n = 1,000, still 2.3 times at n = 5,000. With 5 strata and
#'   heavily tied event times (the fourth study: 20 distinct times, 10% events, n = 3,000) the
#'   saddlepoint itself failed for rare markers (`p_spa` of single markers up to 1.7 / 2.4
#'   times alpha at 0.01 / 1e-3, `p_spa_set` of 10 markers up to 2.5 / 3.0 times, where
#'   `p_value` was 1.8 to 6.9 / 5.5 to 27 times): a note says so (rule `cox_spa`) and points to
#'   resampling there.
#' * `"gaussian"`: `p_value`, which was never anti-conservative at any level with normal
#'   errors; it is conservative for rare markers and large sets below n = 1,000, where
#'   permutation gains power. With skewed errors (skewness 2, as many raw clinical traits
#'   have) the chi-square of rare markers was anti-conservative under both variances (up to 7
#'   times alpha at 1e-4), and `p_spa_set` held its level: a note says so when the residuals
#'   are skewed.
#' * Permutation is exact without covariates; for a single marker with
#'   \eqn{E < 10}{E < 10} its ordinary p-value is conservative (0.032 at alpha = 0.05 for 20
#'   carriers and 10% cases) and `midp = TRUE` restores the level (0.048); under the empirical
#'   variance such a set hardly ever rejects, mid-p or not: use `variance = "asymptotic"`.
#' * The third study's figures for `p_spa_set` are those of its earlier form (the rescaled
#'   variance of SAIGE-GENE, which an outside study found 183 times too liberal at 1e-4 for
#'   markers with pairwise correlation 0.9); the fourth study measured the present one. `p_spa` at n = 50 was not measured again.
#' * With covariates (a second study, n = 50 to 1,000, covariates correlated with the
#'   markers, a linear outcome whose spread varies): the residual permutation of `"gaussian"`
#'   held its level up to sets whose rank is half of n (with the empirical variance), the
#'   parametric bootstrap of `"binomial"` everywhere, down to n = 50, and Monte Carlo
#'   multipliers under `"cox"` everywhere (conservative for sets whose rank is a fair share of
#'   the events).
#' * The defaults follow from this. `"binomial"`: `variance = "model"`, the Rao score test
#'   (the asymptotic variance, adjusted for the covariates when they are given).
#'   `"gaussian"`: `"empirical"`, never anti-conservative, while `"model"` assumes the same
#'   spread for everyone and rejected up to six times too often when the spread varied (a note
#'   says so whenever it is used), though it was calibrated from n = 200 on with a constant
#'   spread. `"cox"`: `"empirical"`, since the model-based chi-square, the
#'   score test of `coxph()`, was anti-conservative for sets whose rank is a tenth of the
#'   number of events or more (0.14 at alpha = 0.05 for a fifth, 0.89 for a set wider than the
#'   events, where the empirical `W` saturates); there use `variance = "model"` with
#'   resampling.
#' * Monte Carlo replicates under the empirical variance reproduce `p_value` exactly in
#'   distribution, so they inherit its faults; with the model-based variance they follow the
#'   empirical one.
#'
#' When the p-value asked for falls under one of these cases, `quorvin()` says so once, in a
#' message of class `"quorvin_calibration"`, with the type-I error measured at the call's scale
#' of alpha (0.05 over the number of sets tested) and at 1e-5; `suppressMessages(..., classes =
#' "quorvin_calibration")` silences it alone. Its rules look only at what the outcome does not
#' move under the null (\eqn{E}, ranks, n), so they cannot fall silent on the false positives.
#' A set whose rank reaches the number of observations (of events, for Cox) is saturated: its
#' `W` is the same for every outcome, and the note says so.
#' @section Resampling and reproducibility:
#' With `kinship` there is no resampling: permutation is refused because the
#' observations of relatives are not exchangeable (see Related samples).
#'
#' `resampling = "permutation"` permutes the outcome (with its status) against the markers;
#' `"monte carlo"` keeps the data and multiplies every observation's score contribution (every
#' event's under `"cox"` at a fitted null model) by a standard normal draw. Once covariates
#' matter the outcome is no longer exchangeable, so:
#' * `"gaussian"` with covariates: `"permutation"` permutes the residuals of the null model and
#'   adds them to its fitted values (Freedman and Lane), then refits.
#' * `"binomial"` with covariates: `"bootstrap"` draws the outcome from the fitted null
#'   probabilities (parametric bootstrap). From 100 observations per column of the design
#'   (intercept included) on, each replicate takes the refit of the null model to its first
#'   Newton step: the markers stay projected as in the observed fit, the set variances are the
#'   observed ones under `variance = "model"`, and a replicate costs what a Monte Carlo
#'   replicate does. Below that the null model is refitted and the markers projected again in
#'   every replicate, which costs a projection of every marker per replicate but kept the
#'   level at n = 50, where the first-order step rejected up to 1.4 times alpha.
#'   `"permutation"` is refused, and `"bootstrap"` is for this case only.
#' * `"cox"` with covariates or strata: `"monte carlo"`; `"permutation"` is refused.
#'
#' Without covariates `"permutation"` permutes the outcome as before, also with
#' `variance = "model"`. Both follow R's random-number generator: call [set.seed()] first to
#' repeat a result. The generator state at the start is stored in the attribute `seed`.
#'
#' The replicates are cut into chunks of `chunk_size` (replicates 1 to `chunk_size`, and so
#' on), and each chunk draws from its own parallel random-number stream (L'Ecuyer-CMRG),
#' derived once from the session's generator at the start: chunk \eqn{c} takes the \eqn{c}-th
#' stream, the one that [future.apply::future_lapply()] with `future.seed = TRUE` gives its
#' \eqn{c}-th element, and the session's generator moves on as it does there. Every task of
#' that chunk starts from it, whatever its sets: replicate \eqn{b} uses the same permutation or
#' multipliers for every set wherever the set ran, so `p_fwer` over all sets is assembled from
#' the tasks. The streams depend on the seed, `B` and `chunk_size` only, so one seed gives the
#' same table in every mode: sequential, with any `threads`, on any future backend with any
#' number of workers and any `set_chunk_size`, checkpointed, resumed, and (replicate by
#' replicate) adaptive.
#'
#' With `parallel = TRUE` the work is cut into tasks, each a chunk of `set_chunk_size` sets by
#' a chunk of `chunk_size` replicates, and run through the future framework on whatever
#' [future::plan()] is set: background R sessions (`multisession`), a cluster of machines
#' (`cluster`), or a batch scheduler through `future.batchtools` (the package ships a Slurm
#' template, `system.file("batchtools", "slurm.tmpl", package = "Quorvin")`; see the
#' vignette). The tasks are dealt to the workers in contiguous groups, one future per worker:
#' a run makes `min(future::nbrOfWorkers(), tasks)` futures (jobs, on a scheduler), and again
#' one for each group whose tasks are run once more. Dense markers are written once to a file
#' that the workers read: in the session's temporary directory for `multisession` (or callr)
#' workers, in the `checkpoint` directory on other backends (keep it on a disk that the
#' workers share); without a checkpoint there, or when the workers cannot read the file, they
#' are sent with every future (`sequential` and `multicore` futures see them as they are).
#' They go whole (a copy cut to the columns of some sets could round
#' differently); a file-backed matrix, which the worker re-attaches, is sent as it is. The
#' observed statistics are computed in the calling session, and progress advances as each task
#' finishes.
#'
#' @section Interrupted runs:
#' `checkpoint = "<directory>"` keeps the finished tasks in that directory, one file per task
#' written as it finishes (under a temporary name, then renamed, so that a file is whole or
#' absent), with a manifest that records a fingerprint of the run: the outcome, status,
#' markers and covariates as used (after dropping incomplete rows and imputing), the sets,
#' `model`, `variance`, `resampling`, `tolerance`, `replicates`, `chunk_size`,
#' `set_chunk_size` and the random-number state at the start. The same call after an
#' interruption (Ctrl-C, a killed worker or session, a job that hit its wall time), from the
#' same seed, reads the finished tasks back, runs the others and returns exactly the table of
#' an uninterrupted run. A directory whose manifest differs is refused with an error that names
#' the directory and what differs; tasks of different runs are never mixed. Options that do not
#' change the replicates (`threads`, `parallel`, `progress`, `adjust`, `diagnostics`,
#' `keep_replicates`) are not recorded, so a run started on workers can be finished in one
#' session. Markers enter the fingerprint through a digest of their bytes: a matrix in memory
#' is read in place, a file-backed matrix (an FBM of any type, `bigSNP` genotypes) is streamed
#' from its backing file, never read into memory whole, with its type, dimensions, byte codes,
#' the rows used and the values imputed. Any change of a value, values swapped within a column
#' included, is a difference; the file's path is not, so a run can be resumed where the same
#' file is mounted elsewhere. A backing file whose matrix exceeds 1 GB is digested from 64
#' blocks of 4 MB spread over it, with its size and time of last change, so that resuming a
#' genome-scale run stays quick; an edit confined to the bytes between those blocks that left
#' the time of change as it was would go unnoticed there. A changed backing file is refused
#' with an error that names it.
#'
#' Every task file holds the run's key, the numbers of its chunks of sets and replicates and a
#' checksum of these with its values. On resume, a task file that does not fit its task (it
#' cannot be read, belongs to another run or another task, or was edited) is renamed
#' `<file>.set-aside` (never deleted) and its task is run again, with a warning that names the
#' file and says why. The directory is left in place when the run completes (calling again
#' reads the result back); delete it when it is no longer wanted.
#'
#' With workers, the tasks are written by the worker that ran them when the directory is on a
#' file system that the worker sees (as on one machine or a shared cluster disk), and by the
#' calling session otherwise, as soon as the worker's group returns. Every write is checked
#' (every byte, the close, the size on disk): a task file that cannot be written (a full disk,
#' a quota, a read-only directory) is never left empty or cut under its name. The run goes on
#' with a warning (class `"quorvin_checkpoint_unwritten"`) that names the directory at the first
#' such task, and ends with one (class `"quorvin_checkpoint_incomplete"`) saying how many of its
#' tasks the directory holds; the result's attribute `checkpoint_tasks` gives that count, and the
#' table itself is complete.
#'
#' A task that fails (its worker died, its job was lost or hit its time limit, or its code
#' stopped) costs that task, not the run: the other workers' tasks are kept, a lost group's
#' tasks that its worker wrote to the checkpoint before it went are read back, and every
#' unfinished task is run once more, with a message (class `"quorvin_rerun"`) that counts
#' them. A task that fails again stops the run with an error naming its sets and replicates. A
#' failure that running again cannot cure is reported at once: Quorvin not found by the
#' workers (the error names their library paths), or every group failing alike with none of
#' its tasks finished. With a checkpoint the error says first how many task files the directory
#' holds (the same call resumes from them); for a failed worker it says where the backend
#' keeps its logs (future.batchtools' registry directory, when that backend ran it).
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
#' round sizes. The replicates are cut into chunks of `chunk_size` with their own
#' random-number streams exactly as in a fixed run; a round covers whole chunks or the part of
#' one, which the next round continues from where its stream stopped.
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
#' `spa = TRUE` adds two saddlepoint p-values, taken at the fitted null model (its covariates,
#' strata and fitted values), for every model:
#' * `p_spa`, for every set of rank 1 (a single marker, or markers that are one direction),
#'   `NA` for the others: the two-sided p-value of the score
#'   \eqn{T = \sum_i c_i r_i}{T = sum_i c_i r_i} by the Lugannani-Rice formula (the normal
#'   approximation within 2 standard deviations of 0). \eqn{r_i} are the residuals of the null
#'   fit and \eqn{c} the set's marker with the null model's share removed (its weighted fit
#'   on the covariates under `"binomial"`; under `"cox"` centred within strata and without its
#'   least-squares fit on the covariates; its least-squares fit on the design under
#'   `"gaussian"`). Under `"binomial"` the outcomes are independent Bernoulli draws with the
#'   fitted probabilities, whose cumulant generating function is exact (as in SPAtest); under
#'   `"cox"` the martingale residuals of the null Cox model (Breslow ties), and under
#'   `"gaussian"` the least-squares residuals, are drawn from their empirical distribution (as
#'   in SPACox), so that a skewed trait gets a skewed score. Under `"cox"` each observation
#'   draws from the residuals of its own stratum and, with covariates, of its band of fitted
#'   risk (tenths of the stratum, at least 200 observations a band): residuals grow with the
#'   risk, and a covariate that shifts both the hazard and the markers' frequencies would
#'   otherwise give the carriers too light a tail.
#' * `p_spa_set`, for sets of any rank and any correlation between their markers: the Cauchy
#'   combination (ACAT, Liu and Xie, 2020; as in ACAT-V, Liu et al., 2019, and SAIGE-GENE+,
#'   Zhou et al., 2022) of saddlepoint p-values of linear combinations of the set's scores,
#'   each a sum of independent observation terms with the same exact cumulant generating
#'   function as `p_spa`: the burden (the sum of the set's columns, in their own units; an
#'   allele count's sum is the number of rare alleles) with weight 1/2, and each of the set's
#'   \eqn{m} decorrelated markers with weight \eqn{1/(2m)}{1/(2m)}. With \eqn{R}{R} the
#'   correlation matrix of the adjusted scores at the null fit and \eqn{z}{z} the standardised
#'   scores, the decorrelated markers are \eqn{R^{+1/2} z}{R^(+1/2) z}, the symmetric
#'   (ZCA-cor) whitening of Kessy, Lewin and Strimmer (2018): uncorrelated, of unit variance,
#'   and of all whitenings the nearest to the markers themselves (marker \eqn{j}{j} less what
#'   it shares with the others), so that sets of independent markers are tested marker by
#'   marker and sets in linkage disequilibrium through the contrasts between their markers.
#'   The Cauchy combination's tail is the weighted mean of its parts' tails whatever their
#'   correlation, so each part needs only its own one-direction saddlepoint. The chi-square of
#'   the SAIGE-GENE rescaled variance (Zhou et al., 2020), which `p_spa_set` was before, does
#'   not hold there: the squared saddlepoint z-scores of sparse markers in linkage
#'   disequilibrium depend on each other through the same few carriers. A p-value above 0.999
#'   enters the combination as 0.999 (a score at its null mean would otherwise cancel the
#'   others). For a set of rank 1 `p_spa_set` is `p_spa`. A marker whose variance at the null
#'   fit is at most `tolerance` times its variance before the fit (it lies in the span of the
#'   covariates) is left out; a set with nothing left gets `NA`.
#'
#' They are the cure for rare markers with unbalanced outcomes and for skewed traits, where
#' the chi-square tail is far too light; `validation/spa-null-fit.md` in the package sources
#' shows their type-I error with covariates that shift the markers' frequencies. The variance
#' they use is the model-based one at the null fit whatever `variance` says (for Cox and
#' gaussian, the residuals' variance times the adjusted markers' sums of squares). Under
#' `"gaussian"` without an intercept and without covariates the residuals have no null mean
#' and both are `NA`. The p-values are computed in R: the columns of many sets are adjusted
#' and scored together, and each set then needs its own small algebra and a saddlepoint only
#' for the directions beyond 2 standard deviations; for a genome-wide scan of many sets they
#' still add to the run time. `p_adjusted` does not use them.
#'
#' References: Dey R, Schmidt EM, Abecasis GR, Lee S (2017), A fast and accurate algorithm
#' to test for binary phenotypes and its application to PheWAS, Am J Hum Genet 101:37-49.
#' Bi W, Fritsche LG, Mukherjee B, Kim S, Lee S (2020), A fast and accurate method for
#' genome-wide time-to-event data analysis and its application to UK Biobank, Am J Hum Genet
#' 107:222-233. Zhou W, Zhao Z, Nielsen JB et al. (2020), Scalable generalized linear mixed
#' model for region-based association tests in large biobanks and cohorts, Nat Genet
#' 52:634-639. Zhou W, Bi W, Zhao Z et al. (2022), SAIGE-GENE+ improves the efficiency and
#' accuracy of set-based rare variant association tests, Nat Genet 54:1466-1469. Liu Y, Chen
#' S, Li Z et al. (2019), ACAT: a fast and powerful p value combination method for rare-variant
#' analysis in sequencing studies, Am J Hum Genet 104:410-421. Liu Y, Xie J (2020), Cauchy
#' combination test: a powerful test with analytic p-value calculation under arbitrary
#' dependency structures, J Am Stat Assoc 115:393-402. Kessy A, Lewin A, Strimmer K (2018),
#' Optimal whitening and decorrelation, Am Stat 72:309-314.
#'
#' @param outcome The outcome, one value per observation, or a formula for the null model
#'   (see Formula). For `"cox"`: a right-censored
#'   [survival::Surv()] object, or numeric times together with `status`. For `"binomial"`:
#'   logical (`TRUE` is 1), numeric 0/1, or a factor with two levels, the second of which is 1
#'   (as in [glm()]). For `"gaussian"`: numeric. `bit64::integer64` values are converted to
#'   double (and refused beyond \eqn{2^{53}}{2^53} in absolute value, where a double is no
#'   longer exact), here and in `status`, `markers` and `covariates`.
#' @param markers The markers, one row per observation and one column per marker: a numeric or
#'   integer matrix (read in place: integer genotypes are not copied to doubles), a data frame
#'   of numeric columns, a sparse (or dense) numeric `Matrix` of the package Matrix, or a
#'   file-backed matrix of the bigstatsr package: an `FBM` of any type, or the `FBM.code256`
#'   genotypes that [bigsnpr::snp_readBed()] makes from PLINK files, given as the `bigSNP`
#'   object of [bigsnpr::snp_attach()] so that `sets` can name markers by `map$marker.ID`. Of a
#'   `Matrix`, only the columns that some set uses are made dense, a block of columns at a
#'   time. Column names are kept and can be used in `sets`; row names are the samples'
#'   names (see Samples). A `SummarizedExperiment` (Bioconductor) gives its first assay,
#'   transposed (its columns are the samples), with the sample names of its columns. See
#'   Large and file-backed markers.
#' @param sets The sets to test: a list whose elements are column numbers or column names of
#'   `markers` (a single vector is one set), or a long table of (set, marker) rows (see Sets).
#'   List names become set names; unnamed sets (no names, or `""`) are called `"set1"`,
#'   `"set2"`, ... by position. A missing (`NA`) or blank name is refused, and names given
#'   more than once are made unique by [make.unique()] with a warning. [read_gmt()] reads
#'   gene-set files into such a list. A `GeneSetCollection` of the Bioconductor package
#'   GSEABase is taken as the list of its gene sets' identifiers, named by set.
#' @param model The working model: `"gaussian"` (linear; `"linear"` is taken too),
#'   `"binomial"` (logistic; `"logistic"` is taken too) or `"cox"` (proportional hazards).
#'   When not given it is guessed: `"cox"` for a `Surv` object or when `status` is given,
#'   `"binomial"` for a logical or factor outcome and for a numeric one holding only the values
#'   0 and 1 (both present), `"gaussian"` otherwise. The last two guesses are said in a message
#'   of class `"quorvin_model_guess"`; give `model` to choose.
#' @param covariates Covariates to adjust for: a numeric matrix or a data frame (factors and
#'   character columns are expanded with [model.matrix()]); a vector is one covariate;
#'   infinite values are refused, naming the columns of a data frame, and so are columns
#'   without a single value. Row names are the samples' names (see Samples). See Working
#'   models for how each model adjusts.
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
#'   and the symmetry of \eqn{V V^+}{V V+} and \eqn{V^+ V}{V+ V}. \eqn{V} here is the
#'   correlation matrix \eqn{C} of the set's kept columns, on which the rank is decided (see
#'   Tolerance); 0 for a set with no column left.
#' @param adjust The [p.adjust()] method for `p_adjusted`, `"BH"` by default.
#' @param intercept Under `"gaussian"`, adjust for an intercept (default `TRUE`); see
#'   Intercept.
#' @param impute `"none"` (default): a missing marker value is an error; `"mean"`: it is
#'   replaced by its column mean.
#' @param threads The number of OpenMP threads over which the sets of each native call are
#'   split. Results do not depend on it.
#' @param parallel If `TRUE`, run the replicates through the future framework (needs the
#'   package future); see Resampling and reproducibility.
#' @param chunk_size The number of replicates per chunk, each chunk on its own random-number
#'   stream (and one task, when `parallel = TRUE` or with a `checkpoint`). It fixes the
#'   streams, so keep it when a result is to be repeated.
#' @param progress Progress of the replicates, through the package progressr (where it is
#'   installed): a [progressr::progressor()] in the calling session signals it, a step per
#'   task as each finishes (also on future workers), and progressr's [progressr::handlers()]
#'   show it. When not given, progress is only
#'   signalled: [progressr::with_progress()] around the call, or progressr's global handlers
#'   (`progressr::handlers(global = TRUE)`), show it; elsewhere progressr drops it. `TRUE`
#'   shows a bar in a plain call too (within a [progressr::with_progress()] context of its
#'   own, unless the global handlers are on; leave `progress` unset inside your own
#'   `with_progress()`, which progressr does not nest); `FALSE` is always silent.
#' @param keep_replicates Keep the K x B matrix of replicate statistics in the attribute
#'   `replicates` (needed by `plot(type = "null")`); `FALSE` saves memory.
#' @param min_size,max_size Sets with fewer than `min_size` or more than `max_size` matching
#'   columns are not computed (see Sets); by default every set is.
#'
#' @param adaptive If `TRUE`, stop each set's resampling once its p-value is settled, with
#'   `replicates` as the maximum; see Adaptive resampling.
#' @param exceedances The number \eqn{h} of replicates at least as large as `W` after which an
#'   adaptive run stops a set (default 10).
#' @param min_replicates The number \eqn{B_0} of replicates that every set gets in an adaptive
#'   run, and over which `p_fwer` is computed (default 999, at most `replicates`).
#' @param midp If `TRUE`, `p_resampling` is the mid-p; see Mid-p.
#' @param spa If `TRUE`, add the saddlepoint p-values `p_spa` (sets of rank 1) and `p_spa_set`
#'   (sets of any rank) at the fitted null model; see Saddlepoint approximation.
#'
#' @param set_chunk_size The number of sets per task when `parallel = TRUE` or with a
#'   `checkpoint`; `NULL` (default) keeps all sets in one chunk. Sets are cut in the order of
#'   `sets`, counting only sets with a column to test. It does not change any result, only
#'   how the work is spread: smaller chunks give more, shorter tasks (more workers busy when
#'   there are few chunks of replicates, and less work lost to an interruption).
#' @param checkpoint `NULL` (default), or the path of a directory that keeps the finished
#'   tasks so that the same call resumes an interrupted run; see Interrupted runs. It is
#'   created when missing. Ignored, with a warning, without resampling.
#'
#' @param data With a formula in `outcome`: the data frame (or list or environment) in which
#'   its variables are found, as in [glm()]; by default the formula's environment. Its row
#'   names are the samples' names (see Samples). A `SummarizedExperiment` gives its `colData`,
#'   and is the markers too when `markers` is not given.
#' @param samples The sample names of the rows of `markers` as stored (before `ind.row`),
#'   matched to the names of the outcome and the covariates (see Samples); by default the
#'   markers' row names or a bigSNP's `fam$sample.ID`. Needed to match a bigstatsr `FBM`,
#'   which has no names of its own. `FALSE` takes the rows of every input in order, unchecked.
#' @param ind.row,ind.col For a file-backed matrix (an `FBM` or a `bigSNP`), the rows and the
#'   columns to analyse, as bigstatsr's `ind.row` and `ind.col`: row and column numbers of
#'   the file, in the order to use them, read in place without a copy. See Large and
#'   file-backed markers.
#' @param kinship Relationship matrices of related samples (see Related samples): a dense
#'   symmetric numeric matrix, a sparse symmetric matrix of the Matrix package (`dsCMatrix`,
#'   or a symmetric `dgCMatrix`), or a named list of them, one variance component each (a
#'   genetic relationship matrix and a household matrix, say). The sets are then tested under
#'   a linear or logistic mixed-model null. `NULL` (default): the samples are independent.
#' @param strata Under `"cox"`, the strata: a vector or factor with one value per observation
#'   (a list or data frame of several is crossed). Each stratum has its own baseline hazard,
#'   so risk sets never reach across strata.
#' @param weights Prior weights, one non-negative number per observation, with the meaning
#'   that [glm()] and [survival::coxph()] give them: each observation's contribution to the
#'   score, to its variance and to the null fit is multiplied by its weight (in the Cox
#'   partial likelihood, in the event terms and in the risk sets alike). Observations of weight
#'   0 are left out; weights all 1 are the same as none. With weights every analysis goes
#'   through the fitted null model (an intercept alone when there are no covariates), the
#'   empirical variance sums the squared weighted contributions, and only
#'   `resampling = "monte carlo"` is available (weighted observations are not exchangeable);
#'   `spa` is not. With a formula it is looked up in `data` first.
#' @param subset The observations to use: a logical vector over them (`NA` counts as
#'   `FALSE`), or the numbers of the rows to keep (or, negative, to leave out), applied to the
#'   outcome, status, markers, covariates, strata and weights alike, as the `subset` of
#'   [glm()]. With a formula it is evaluated in `data` first, so `subset = age > 40` works.
#'   Rows outside it do not count as dropped. A file-backed matrix is read in place.
#' @param na.action What to do with observations that have a missing value in the outcome,
#'   status, covariates, strata or weights: `na.omit` (or `na.exclude`, the same here) drops
#'   them with a message, `na.fail` stops. A function or its name; `NULL` (the default) takes
#'   `getOption("na.action")` as [model.frame()] does. Missing marker values follow `impute`.
#' @param ties Under `"cox"`, the method for tied event times: `"efron"` (the default, as in
#'   [survival::coxph()]) or `"breslow"`; see Working models. Without tied event times both
#'   give the same values.
#'
#' @return An object of class `"quorvin"`, a data frame with one row per set in the order of
#'   `sets` and the columns `set` (name), `size` (columns tested), `W`, `rank`, `p_value`,
#'   `p_spa` and `p_spa_set` when `spa = TRUE`, then with resampling `p_resampling` and
#'   `p_fwer` (and, when `adaptive = TRUE`, `replicates_used` and `resolution`), then
#'   `p_adjusted`, `d0` to `d4`
#'   when `diagnostics = TRUE`, `coverage` (see Sets) and `calibration` (the calibration
#'   notes that concern the set, separated by ", "; `""` when none does, `NA` for a set not
#'   tested; see Calibration). Attributes: `call`, `n`
#'   (observations used), `p` (marker columns), `model`, `variance`, `resampling`, `B`,
#'   `seed` (the value of `.Random.seed` before the replicates, `NULL` without resampling),
#'   `parallel`, `chunk_size` (with resampling: it fixes the streams), `set_chunk_size` (when
#'   the replicates ran as tasks: with `parallel = TRUE` or a checkpoint), `checkpoint` (the
#'   directory, or `NULL`), `checkpoint_tasks` (with a checkpoint, `c(held, tasks)`: how many task files the
#'   directory holds at the end, and the tasks of the run; see Interrupted runs), `adjust`,
#'   `tolerance`, `dropped` (observations dropped for missing values), `saturated` (the names
#'   of the saturated sets, see Saturated sets), `events` (Cox only), `replicates` (the K x B matrix, rows named by
#'   set, `NULL` without resampling or with `keep_replicates = FALSE`; K x \eqn{B_0} in an
#'   adaptive run), `notes` (named by set: for sets that could not be computed, such as a set
#'   too large for memory, the reason; for sets with nothing left to test, why (see
#'   Tolerance); and for sets with constant or unobserved columns, the columns left out;
#'   `NULL` when there is nothing to say), and when they are
#'   used `adaptive` (a list of `exceedances`, `min_replicates` and the number of `rounds`),
#'   `midp` and `spa`, `ties` (Cox only), `covariates` (the names of the design columns
#'   adjusted for, `NULL` without), `strata` (the number of Cox strata, when more than one),
#'   `weighted` (`TRUE` with prior weights), `mixed` (with a `kinship`: the mixed-model null's
#'   `family`, `route`, `tau`, `dispersion`, `heritability`, `iterations`, `converged` and
#'   `notes`) and `run_sets` (the number of sets of the run, which
#'   print() compares with the rows of a filtered table). A set that could not be computed
#'   gets an `NA` row and one warning names
#'   it; the other sets and the replicates carry on. Taking or reordering rows with `[` keeps
#'   the class and the replicates of the rows taken; plots find a set's replicates by its name.
#'
#' @seealso [read_gmt()] for gene-set files, [sets_from_table()] and [sets_from_windows()];
#'   [plot.quorvin()], [summary.quorvin()], [tidy.quorvin()]; [p_minp()] for replicates run
#'   elsewhere; [quorvin_example] for example data.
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
#'
#' # Phenotypes named by sample are matched to the genotypes' rows, whatever their order.
#' genotypes <- ex$genotypes
#' rownames(genotypes) <- sprintf("id%03d", seq_len(nrow(genotypes)))
#' set.seed(3)
#' trait <- setNames(ex$trait, rownames(genotypes))[sample(nrow(genotypes))]
#' quorvin(trait, genotypes, ex$sets)
#'
#' # Rows and columns of a file-backed matrix, read in place.
#' if (requireNamespace("bigstatsr", quietly = TRUE)) {
#'   X <- bigstatsr::as_FBM(ex$genotypes + 0)
#'   quorvin(ex$trait[1:300], X, list(first = 1:10, second = 11:30), ind.row = 1:300,
#'           ind.col = 51:100)
#' }
#'
#' # A run that keeps its finished tasks: after an interruption, the same call from the same
#' # seed resumes and gives the table of an uninterrupted run.
#' run <- file.path(tempdir(), "quorvin-run")
#' set.seed(2)
#' kept <- quorvin(ex$case, ex$genotypes, ex$sets, model = "binomial",
#'                 resampling = "permutation", replicates = 99, chunk_size = 33,
#'                 set_chunk_size = 2, checkpoint = run)
#' list.files(run)
#' unlink(run, recursive = TRUE)
#' @export
quorvin <- function(outcome, markers, sets, model = c("gaussian", "binomial", "cox"),
                    covariates = NULL, status = NULL,
                    variance = c("empirical", "asymptotic", "model"),
                    resampling = c("none", "permutation", "monte carlo", "bootstrap"),
                    replicates = 999,
                    tolerance = sqrt(.Machine$double.eps), diagnostics = FALSE,
                    adjust = "BH", intercept = TRUE, impute = c("none", "mean"),
                    threads = 1, parallel = FALSE, chunk_size = 250,
                    progress = interactive(), keep_replicates = TRUE, min_size = 1,
                    max_size = Inf, adaptive = FALSE, exceedances = 10, min_replicates = 999,
                    midp = FALSE, spa = FALSE, set_chunk_size = NULL, checkpoint = NULL,
                    strata = NULL, data = NULL, weights = NULL, subset = NULL,
                    na.action = NULL, ties = c("efron", "breslow"), samples = NULL,
                    ind.row = NULL, ind.col = NULL, kinship = NULL) {
  call <- match.call()
  selection <- list(samples = samples, ind_row = ind.row, ind_col = ind.col)
  if (missing(outcome)) {
    stop_arg("`outcome` is required.")
  }
  if (is_experiment(data)) {
    # A SummarizedExperiment holds both: its colData for the formula, its assay as markers.
    if (missing(markers)) {
      markers <- data
    }
    data <- data_from_experiment(data)
  }
  if (!missing(markers) && is_experiment(markers)) {
    markers <- markers_from_experiment(markers)
  }
  if (inherits(outcome, "formula")) {
    if (!is.null(covariates) || !is.null(strata)) {
      stop_arg("With a formula in `outcome`, give the covariates and strata in the formula, ",
               "not in `covariates` or `strata`.")
    }
    # As in glm() and coxph(), `weights` and `subset` are looked up in `data` first.
    caller <- parent.frame()
    if (!missing(weights)) {
      weights <- eval_in_data(substitute(weights), data, outcome, caller, "weights")
    }
    if (!missing(subset)) {
      subset <- eval_in_data(substitute(subset), data, outcome, caller, "subset")
    }
    null_terms <- formula_terms(outcome, data)
    outcome <- null_terms$outcome
    covariates <- null_terms$covariates
    strata <- null_terms$strata
    if (!null_terms$intercept) {
      intercept <- FALSE
    }
    selection$formula <- TRUE
    selection$data_names <- null_terms$names
  } else if (!is.null(data)) {
    stop_arg("`data` is used only with a formula in `outcome`, such as `case ~ age + sex`.")
  }
  if (missing(markers)) {
    stop_arg("`markers` is required.")
  }
  if (missing(sets)) {
    stop_arg("`sets` is required: a list of column numbers or column names of `markers`.")
  }
  if (is_gene_set_collection(sets)) {
    sets <- sets_from_collection(sets)
  }
  # The steps below, and the objects they hand on, are described in R/pipeline.R.
  # 1. The options, checked.
  opts <- check_options(
    model = if (missing(model)) guess_model(outcome, status) else model,
    variance = if (missing(variance)) NULL else variance,
    resampling = resampling, replicates = replicates, replicates_given = !missing(replicates),
    tolerance = tolerance, diagnostics = diagnostics, adjust = adjust, intercept = intercept,
    impute = impute, threads = threads, parallel = parallel, chunk_size = chunk_size,
    progress = progress, progress_given = !missing(progress), keep_replicates = keep_replicates,
    min_size = min_size, max_size = max_size, adaptive = adaptive, exceedances = exceedances,
    min_replicates = min_replicates, midp = midp, spa = spa,
    given = c(exceedances = !missing(exceedances), min_replicates = !missing(min_replicates)),
    set_chunk_size = set_chunk_size, checkpoint = checkpoint, ties = ties,
    ties_given = !missing(ties), na_action = na.action
  )
  # 2. The data as the native routines read them.
  if (!is.null(kinship)) {
    opts <- new_options(kinship_options(opts, variance_given = !missing(variance)))
  }
  prepared <- prepare_data(outcome, markers, sets, covariates, status, opts, strata, weights,
                           subset, selection, kinship)
  # quorvin_summaries() runs steps 1 and 2 for its checks and data, and stops here.
  if (isTRUE(summaries_request$active)) {
    return(list(data = prepared, opts = opts))
  }
  # 3. What is run on them: the observed statistics, the replicates, the p-values, the notes.
  run <- run_sets(prepared, opts)
  # 4. What the user gets.
  assemble_result(call, prepared, run, opts)
}

# The options of a call, checked and resolved ("quorvin_options", see R/pipeline.R); `model`
# is the one given or guessed, `ties_given` whether the caller gave `ties`.
check_options <- function(model, variance, resampling, replicates, replicates_given, tolerance,
                          diagnostics, adjust, intercept, impute, threads, parallel,
                          chunk_size, progress, progress_given, keep_replicates, min_size,
                          max_size, adaptive, exceedances, min_replicates, midp, spa, given,
                          set_chunk_size, checkpoint, ties, ties_given, na_action) {
  model <- resolve_choice(model_alias(model), c("gaussian", "binomial", "cox"), "model")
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
  min_size <- check_count(min_size, "min_size")
  if (!is.numeric(max_size) || length(max_size) != 1L || is.na(max_size) ||
      max_size != round(max_size) || max_size < min_size) {
    stop_arg("`max_size` must be a whole number of at least `min_size` (", min_size,
             ") or Inf, not ",
             if (is.numeric(max_size) && length(max_size) == 1L) format(max_size) else
               describe_type(max_size), ".")
  }
  if (!is.null(set_chunk_size)) {
    set_chunk_size <- check_count(set_chunk_size, "set_chunk_size")
  }
  checkpoint <- check_checkpoint(checkpoint, B)
  if (parallel && B > 0L) {
    need_package("future", "parallel = TRUE")
  }
  progress <- progress_mode(progress, progress_given, B)
  sequential <- check_sequential(adaptive, exceedances, min_replicates, midp, spa, B,
                                 given)
  if (sequential$adaptive && !is.null(checkpoint)) {
    stop_arg("`checkpoint` is not available with adaptive = TRUE: an adaptive run stops sets ",
             "at different points, which the task grid of a checkpoint does not follow.")
  }
  ties <- resolve_choice(ties, c("efron", "breslow"), "ties")
  if (ties_given && model != "cox") {
    warn_arg("`ties` is used only with model = \"cox\"; it is ignored under model = \"",
             model, "\".")
  }
  na_action <- check_na_action(na_action)
  new_options(c(
    list(model = model, variance = variance, resampling = resampling, impute = impute, B = B,
         tolerance = tolerance, diagnostics = diagnostics, adjust = adjust,
         intercept = intercept, threads = threads, parallel = parallel && B > 0L,
         chunk_size = chunk_size, progress = progress,
         keep_replicates = keep_replicates, min_size = min_size,
         max_size = as.double(max_size), set_chunk_size = set_chunk_size,
         checkpoint = checkpoint),
    sequential,
    list(ties = ties, na_action = na_action)
  ))
}

# The options of adaptive resampling, the mid-p and the saddlepoint approximation.
check_sequential <- function(adaptive, exceedances, min_replicates, midp, spa, B, given) {
  adaptive <- check_flag(adaptive, "adaptive")
  exceedances <- check_count(exceedances, "exceedances")
  min_replicates <- check_count(min_replicates, "min_replicates")
  midp <- check_flag(midp, "midp")
  spa <- check_flag(spa, "spa")
  if (B == 0L && (adaptive || midp)) {
    warn_arg("`", if (adaptive) "adaptive" else "midp", "` is ignored without resampling; ",
             "set `resampling` to \"permutation\" or \"monte carlo\" to use it.")
  }
  if (adaptive && B > 0L && min_replicates >= B) {
    warn_arg("`adaptive` = TRUE cannot adapt here: every set gets the first `min_replicates` (",
             min_replicates, ") replicates, and `replicates` (", B, ") allows no more. Give ",
             "`replicates` above `min_replicates` (the maximum a set may reach, such as 1e5), ",
             "or a smaller `min_replicates`.")
  }
  if (!adaptive && any(given[c("exceedances", "min_replicates")] %in% TRUE)) {
    warn_arg("`exceedances` and `min_replicates` are used only with adaptive = TRUE; they ",
             "are ignored.")
  }
  list(adaptive = adaptive && B > 0L, exceedances = exceedances,
       min_replicates = min(min_replicates, max(B, 1L)), midp = midp && B > 0L, spa = spa)
}

# The observed statistics of every set, one entry per set of `sets`: NA where a set has no
# column to test. `tested` marks the sets that get p-values (rank above 0 and a finite W). The
# fields are listed in R/pipeline.R (observed_fields).
observe_sets <- function(data, opts) {
  K <- length(data$sets)
  testable <- lengths(data$sets) > 0L
  native <- if (any(testable) && !is.null(data$null)) {
    quorvin_adjusted_observe(data$null$kind, data$G, unname(data$sets[testable]),
                             data$null$pieces, fit_variance(opts$variance), opts$tolerance,
                             opts$diagnostics, opts$threads, unit_free = TRUE)
  } else if (any(testable)) {
    quorvin_observe(data$y, data$status, data$G, data$X, unname(data$sets[testable]),
                    opts$model, plain_variance(opts$model, opts$variance), opts$tolerance,
                    opts$diagnostics, opts$threads, unit_free = TRUE)
  }
  spread <- function(values, na) {
    out <- rep(na, K)
    out[testable] <- values
    out
  }
  W <- spread(native$W, NA_real_)
  rank <- spread(native$rank, NA_integer_)
  # Sets whose columns are all constant or unobserved: their score is zero.
  if (any(data$uninformative)) {
    W[data$uninformative] <- 0
    rank[data$uninformative] <- 0L
  }
  diagnostics <- if (opts$diagnostics) {
    lapply(stats::setNames(nm = paste0("d", 0:4)), function(d) spread(native[[d]], NA_real_))
  }
  note <- spread(native$note, NA_character_)
  # A set with nothing left once the null model is accounted for keeps W = 0 and rank 0; its
  # note says why.
  empty <- note %in% empty_note
  note[empty] <- empty_reason(data, opts$model)
  failed <- !is.na(note) & !empty
  if (any(empty)) {
    warn_arg(sum(empty), " set", if (sum(empty) > 1L) "s have" else " has", " nothing left ",
             "to test once the null model is accounted for (W = 0, rank 0, p-values NA; the ",
             "reasons are in attr(, \"notes\")): ",
             enumerate(paste0(names(data$sets)[empty], " (", note[empty], ")"), max = 5L),
             ".")
  }
  if (any(failed)) {
    warn_arg(sum(failed), " set", if (sum(failed) > 1L) "s", " could not be computed and ",
             if (sum(failed) > 1L) "are" else "is", " not tested (NA; the reasons are in ",
             "attr(, \"notes\")): ",
             enumerate(paste0(names(data$sets)[failed], " (", note[failed], ")"), max = 5L),
             ".")
  }
  noted <- failed | empty
  notes <- stats::setNames(note[noted], names(data$sets)[noted])
  if (length(data$column_notes) > 0L) {
    notes <- c(notes, data$column_notes[setdiff(names(data$column_notes), names(notes))])
    notes <- notes[order(match(names(notes), names(data$sets)))]
  }
  list(W = W, rank = rank, diagnostics = diagnostics, testable = testable & !failed,
       failed = failed, notes = notes,
       tested = !is.na(rank) & rank > 0L & is.finite(W))
}

# The native note of a set whose columns all lose their variance to the null model.
empty_note <- "nothing left once the null model is accounted for"

# Why a set can have nothing left: under Cox when no event's risk set (within its stratum)
# holds a second subject, there is no information at all; otherwise its columns lie in the
# span of the covariates, or of the intercept that centring stands for (of the risk sets'
# means under Cox).
empty_reason <- function(data, model) {
  if (model == "cox") {
    strata <- if (!is.null(data$null)) data$null$pieces$strata else integer(length(data$y))
    # Risk-set sizes at each event: subjects of its stratum with a time at or after its own.
    at_risk <- stats::ave(data$y, strata, FUN = function(time) {
      length(time) - findInterval(time, sort(time), left.open = TRUE)
    })
    if (!any(at_risk[data$status != 0] >= 2)) {
      return("no risk set with two subjects")
    }
  }
  if (isTRUE(data$adjusted)) {
    "explained by the covariates"
  } else if (model == "cox") {
    "its columns are constant within every risk set"
  } else {
    "its columns are constant"
  }
}

# The quorvin result: one row per set with its statistics and p-values, and the attributes
# that describe the analysis, from the prepared data and what was run on them (R/pipeline.R).
assemble_result <- function(call, data, run, opts) {
  observed <- run$observed
  replicated <- run$replicated
  pvalues <- run$pvalues
  result <- data.frame(set = names(data$sets), size = data$size, W = observed$W,
                       rank = observed$rank, stringsAsFactors = FALSE)
  for (column in names(pvalues)) {
    result[[column]] <- pvalues[[column]]
  }
  for (d in names(observed$diagnostics)) {
    result[[d]] <- observed$diagnostics[[d]]
  }
  result$coverage <- data$coverage
  result <- structure(
    result,
    class = c("quorvin", "data.frame"),
    call = call, n = length(data$y), p = data$p, model = opts$model,
    variance = opts$variance, resampling = opts$resampling, B = opts$B,
    seed = replicated$seed, parallel = opts$parallel,
    chunk_size = if (opts$B > 0L) opts$chunk_size,
    set_chunk_size = if (opts$parallel || !is.null(opts$checkpoint)) opts$set_chunk_size,
    checkpoint = opts$checkpoint, checkpoint_tasks = replicated$checkpoint,
    adjust = opts$adjust, tolerance = opts$tolerance, dropped = data$dropped,
    saturated = names(data$sets)[observed$saturated],
    events = if (opts$model == "cox") as.integer(sum(data$status)),
    replicates = if (opts$keep_replicates) replicated$matrix,
    notes = if (length(observed$notes) > 0L) observed$notes,
    adaptive = if (isTRUE(opts$adaptive)) {
      list(exceedances = opts$exceedances, min_replicates = opts$min_replicates,
           rounds = replicated$rounds)
    },
    midp = if (isTRUE(opts$midp)) TRUE, spa = if (isTRUE(opts$spa)) TRUE,
    ties = data$ties, covariates = data$covariate_names,
    strata = if (!is.null(data$null) && data$null$kind == "cox") {
      count <- max(data$null$pieces$strata) + 1L
      if (count > 1L) as.integer(count)
    },
    weighted = if (!is.null(data$weights)) TRUE, mixed = mixed_report(data$null),
    run_sets = nrow(result)
  )
  result$calibration <- calibration_column(run$calibration, observed$tested)
  result
}
