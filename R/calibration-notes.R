# Notes on p-values that the package's null-calibration studies (validation/ in the source
# repository; README.md and recommendations.md there hold the figures) found badly calibrated
# for data like the user's. quorvin() gives them once per call (calibrate_sets() in
# R/pipeline.R calls note_calibration()), as one message of class "quorvin_calibration" that
# can be muffled on its own. Each rule looks only at what the call has at hand and what does
# not depend on the outcome under the null (the model, the kind of p-value asked for, n, the
# outcome's shares, the markers of the tested sets and their ranks), and quotes the error the
# tail study measured at the user's scale of alpha.

# A marker counts as sparse when fewer than this share of the observations carry it: its score
# then rests on the few carriers.
sparse_share <- 0.3

# Every rule that concerns sparse markers is keyed on E, a quantity that does not depend on the
# outcome under the null: for the sparse markers of the tested sets, the smallest expected
# number of carriers in the smaller outcome group, that is the carriers times the smaller share
# of cases or controls (binomial), the expected carrier events, carriers times the share of
# events (Cox), or the carriers themselves (gaussian). A count of carriers within an outcome
# group (carrier cases, carrier events) is nearly the score itself, so a rule on it falls
# silent exactly on the data sets whose score is large: the false positives. E moves only with
# the markers and the outcome's shares, which under the null say nothing about the association.

# Below these values of E the chi-square p-value rejected more than 1.5 times too often at
# alpha = 1e-4 in the tail study (validation/tails-results.md): under the empirical variance
# (Cox; binomial with fewer than 40% of either outcome), and under the binomial asymptotic
# variance.
# Under the empirical variance even E between 80 and 160 gave 1.6 times alpha at 1e-4 (2.0 at
# 1e-5); the sweep reached E = 112.
expected_empirical <- 160
expected_asymptotic <- 20
# The saddlepoint p-values have no rule: measured again after its correction term was mended
# (validation/tails-spa-results.md), p_spa held its level at every E of the sweep, down to
# 1e-5; p_spa_set held its level (or was conservative) for sets of 10 and 20 rare markers with
# pairwise correlation 0, 0.5 and 0.9, with covariates and under Cox strata with heavy ties
# (validation/spa-ld-results.md).
# A one-marker set with E below this has few distinct permutation tables, and its ordinary
# permutation p-value was conservative (0.032 at alpha = 0.05 for 20 carriers and 10% cases,
# validation/midp-results.md); the mid-p was not (0.048). Under the empirical variance it
# hardly ever rejected (0.000 to 0.004 below E = 3), mid-p or not: W is not even monotone in
# the table there.
expected_permutation <- 10
# Under the gaussian model a set with a marker of fewer carriers than this gave conservative
# chi-square p-values, with normal errors.
sparse_gaussian <- 10
# With skewed errors (skewness 2) the chi-square of rare markers (30 to 60 carriers of 3,000)
# was anti-conservative under both variances (validation/spa-null-fit-results.md); the score of
# k carriers keeps a skewness near skewness / sqrt(k), so the error shrinks only slowly with k.
# Residuals at least this skewed get the note.
skewed_residuals <- 1
# The Cox saddlepoint p-values were anti-conservative for rare markers with 5 strata and
# heavily tied event times (20 distinct times, 10% events, a covariate that shifts both the
# hazard and the markers' frequencies; validation/spa-ld-results.md): p_spa of single markers
# with E from 3 to 12 up to 1.7 / 2.4 times alpha at 0.01 / 1e-3, p_spa_set of 10 such markers
# 1.6 to 2.5 / 1.8 to 3.0 times. Without strata and ties they held (spa-null-fit-results.md).
# Below this E, with strata and ties, they get a note and are not recommended.
expected_cox_spa <- 20
# Event times count as heavily tied where at least this share of the events shares its time
# with another event.
tied_share <- 0.5
# The Cox model-based chi-square was anti-conservative for rare markers in the saddlepoint
# study: 13 times alpha at 1e-4 for E from 3 to 6 (10% events) and 3 times near E = 30 (70%
# events, 5 markers).
expected_cox_model <- 40
# The empirical variance of a balanced binary outcome equals the asymptotic one, so it is
# judged by the asymptotic rule there.
balanced_share <- 0.4
# The asymptotic variance failed only with a strongly unbalanced outcome: with 10% cases, not
# with 30% or 50% (where sparse markers made it conservative).
unbalanced_share <- 0.2
# Chi-square p-values of sets whose rank reaches this share of the effective sample size were
# conservative: at alpha = 0.01 they rejected less than half as often as they should.
large_rank <- 0.1

# The levels of the tail study. A call of K tested sets is read at the Bonferroni level
# 0.05 / K, and the note quotes the measured error at the studied level nearest to it.
studied_alphas <- c(0.05, 0.01, 1e-3, 1e-4, 1e-5)

# The type-I error measured in the tail study, as a multiple of alpha, by rule: `tail_errors`,
# a list of matrices (rows: E below the row name; columns: alpha) holding the largest error over
# the sweep's cells of that E (1- and 5-marker sets). validation/note-table.R makes them from
# the study's tails-results.csv and writes them to R/sysdata.rda, where the package finds them.

# The studied level nearest (on the log scale) to 0.05 / K.
user_level <- function(K) {
  scale <- 0.05 / max(K, 1L)
  studied_alphas[which.min(abs(log(studied_alphas) - log(scale)))]
}

# " At alpha = ... the study measured ..." for a rule at E, or "" when not measured.
measured_error <- function(rule, E, K) {
  table <- tail_errors[[rule]]
  if (is.null(table)) {
    return("")
  }
  row <- which(E < as.numeric(rownames(table)))[1]
  if (is.na(row)) {
    return("")
  }
  level <- user_level(K)
  at <- function(alpha) format_multiple(table[row, as.character(alpha)])
  paste0(
    " In the tail study sets like these (E below ", rownames(table)[row], ") had a type-I ",
    "error of ", at(level), " times alpha",
    if (!is.na(table[row, as.character(level)]) && table[row, as.character(level)] * level > 0.01) {
      paste0(" (", format(signif(table[row, as.character(level)] * level, 2)), ")")
    },
    " at alpha = ", format(level, scientific = level < 1e-3), " (about 0.05 over the ", K, " set",
    if (K != 1L) "s", " tested here)",
    if (level > 1e-5) paste0(", and ", at(1e-5), " times alpha at 1e-5"), "."
  )
}

# The type-I errors of the gaussian chi-square with skewed errors in the saddlepoint study (5
# rare markers, 3 covariates, n = 3,000), as multiples of alpha at 0.01, 0.001 and 1e-4, from
# its results table shipped with the package (`skew_errors`).
measured_skew <- function(variance) {
  x <- skew_errors[[if (variance == "model") "model" else "empirical"]]
  paste0(paste(format(signif(x, 2)), collapse = ", "), " times alpha")
}

format_multiple <- function(x) {
  if (is.na(x)) "an unmeasured number of" else format(signif(x, 2))
}

# Non-integer prior weights under the binomial model-based variance are read as counts of
# repeated observations (glm() warns of non-integer successes there); as sampling weights
# (Gamma(4, 4)) its chi-square rejected `weighted_errors` times alpha at 0.01 and 1e-3 for
# common markers (validation/note-table.R writes them to R/sysdata.rda from
# validation/spa-ld-results.csv), and the empirical variance with the same weights held its
# level.

# Whether prior weights are other than whole numbers.
fractional_weights <- function(weights) {
  !is.null(weights) && any(abs(weights - round(weights)) > 1e-8)
}

# Named character vector of the notes that apply (names identify the rules); empty when none.
# Its attribute `covers` holds, for each note, which of `sets` it concerns (a logical vector).
# `set_expected`, when given, is each set's E, in place of counting carriers in `markers`.
# `sets` holds the column numbers and `rank` the ranks of the tested sets only; `adjusted` says
# whether the gaussian statistic was adjusted for covariates; `midp` and `spa` whether those
# were asked for; `weights` the prior weights (NULL without).
calibration_notes <- function(model, variance, resampling, y, status, markers, sets, rank,
                              adjusted = FALSE, stratified = FALSE, midp = FALSE,
                              spa = FALSE, skewness = 0, set_expected = NULL,
                              weights = NULL) {
  notes <- character(0)
  covers <- list()
  marked <- function(notes) structure(notes, covers = covers[names(notes)])
  if (length(sets) == 0L || resampling == "bootstrap") {
    return(marked(notes))
  }
  everywhere <- rep(TRUE, length(sets))
  # The variance as the user named it, which the notes speak of.
  chosen <- variance
  # The logistic model-based variance is the asymptotic one (adjusted for covariates when
  # they are given), and the study's rules for it apply.
  if (model == "binomial" && variance == "model") {
    variance <- "asymptotic"
  }
  n <- length(y)
  K <- length(sets)
  largest <- max(rank)
  # The smaller outcome share (binomial), the share of events (Cox).
  share <- switch(model, binomial = min(mean(y), 1 - mean(y)), cox = mean(status), 1)
  # Each set's fewest carriers, counted for all sets at once when a rule below first asks for
  # them (most calls need no carriers at all); the fewest of several sets is the fewest of
  # all their markers.
  delayedAssign("set_fewest", set_fewest_carriers(markers, sets))
  # Each set's own E; or as given (`set_expected`, a meta-analysis's from the cohorts' summed
  # carriers).
  if (is.null(set_expected)) {
    delayedAssign("set_E", share * set_fewest)
  } else {
    set_E <- set_expected
  }
  # E over the sets chosen by `which` (logical): the carriers of all their markers at once.
  expected_of <- function(which) {
    if (is.null(set_expected)) share * min(c(Inf, set_fewest[which])) else
      min(c(Inf, set_E[which]))
  }
  what <- switch(model,
    binomial = "expected carriers in the smaller outcome group",
    cox = "expected carrier events",
    "carriers"
  )
  # "1.2: 12 carriers times the smaller outcome share 0.1", the E of a note and how it arises.
  shown <- function(E) {
    if (model == "gaussian") {
      return(format(E))
    }
    paste0(format(signif(E, 2)), ": ", format(round(E / share)), " carriers times the ",
           if (model == "cox") "share of events " else "smaller outcome share ",
           format(signif(share, 2)))
  }

  # A set whose rank reaches the number of observations (of events) is saturated: its W is the
  # largest value a W can take, the same for every outcome and every replicate.
  limit <- if (model == "cox") sum(status) else n - 1
  if (largest >= limit) {
    covers$saturated <- rank >= limit
    notes["saturated"] <- paste0(
      "a set of rank ", largest, " reaches the number of ",
      if (model == "cox") "events" else "observations less one", " (", limit, "): its W ",
      "is the same whatever the outcome, so none of its p-values means anything; test ",
      "smaller sets."
    )
  }

  if (model == "binomial" && variance == "asymptotic" && resampling == "none" &&
      fractional_weights(weights)) {
    covers$binomial_weights <- everywhere
    notes["binomial_weights"] <- paste0(
      "p_value with variance = \"", chosen, "\" reads non-integer `weights` as counts of ",
      "repeated observations (glm() warns of non-integer successes there); with sampling ",
      "weights it was anti-conservative (", format(weighted_errors[["0.01"]]), " and ",
      format(weighted_errors[["0.001"]]), " times alpha at 0.01 and 1e-3 in the study, ",
      "common markers): use variance = \"empirical\", which held its level there."
    )
  }
  # With prior weights the spread is the user's (the variance of observation i is the
  # dispersion over w_i), and the chi-square held its level (validation/spa-ld-results.md).
  if (model == "gaussian" && variance == "model" && resampling != "monte carlo" &&
      is.null(weights)) {
    covers$gaussian_model <- everywhere
    notes["gaussian_model"] <- paste0(
      if (resampling == "permutation") "p_resampling" else "p_value",
      " with variance = \"model\" assumes the same spread of the outcome for everyone; where ",
      "it varied it was anti-conservative (up to 0.31 at alpha = 0.05, at every n): use ",
      "variance = \"empirical\" unless the spread is known to be constant."
    )
  }
  if (resampling == "permutation") {
    singles <- sets[lengths(sets) == 1L]
    E <- if (model == "binomial" && length(singles) > 0L) expected_of(lengths(sets) == 1L) else
      Inf
    if (E < expected_permutation && (variance == "empirical" || !midp)) {
      covers$sparse_permutation <- lengths(sets) == 1L & set_E < expected_permutation
      notes["sparse_permutation"] <- paste0(
        "p_resampling is conservative for a one-marker set with fewer than ",
        expected_permutation, " ", what, " (here ", shown(E), "): its permutations give ",
        "few distinct tables",
        if (variance == "empirical") {
          paste0(", and under variance = \"empirical\" it hardly ever rejects (0.000 to ",
                 "0.004 at alpha = 0.05 in the study): use variance = \"asymptotic\" with ",
                 "midp = TRUE.")
        } else {
          paste0(" (0.032 at alpha = 0.05 in the study for 20 carriers and 10% cases): ",
                 "midp = TRUE gives the mid-p, which held alpha there (0.048).")
        }
      )
    }
    return(marked(valid_resampling(notes, model, resampling, adjusted, stratified)))
  }

  # Monte Carlo replicates reproduce the chi-square reference of the empirical variance
  # (s = U'z is normal with variance U'U), whatever `variance` says, so they are judged by
  # the rules of the empirical variance.
  kind <- if (resampling == "monte carlo") "p_resampling" else "p_value"
  judged <- if (resampling == "monte carlo") "empirical" else variance
  # Counted only when a rule below comes to ask for it: most calls need no carriers at all.
  delayedAssign("E", expected_of(rep(TRUE, K)))
  balanced <- model == "binomial" && share >= balanced_share
  # The saddlepoint p-value at the null fit held its level for rare markers in sets of any
  # size, with and without covariates that shift the markers' frequencies
  # (validation/spa-null-fit-results.md), where resampling is the costly road.
  # Cox with strata and heavily tied event times, where the saddlepoint failed too.
  cox_ties <- model == "cox" && stratified && {
    times <- y[status != 0]
    mean(duplicated(times) | duplicated(times, fromLast = TRUE)) >= tied_share
  }
  spa_fails <- cox_ties && E < expected_cox_spa
  alternatives <- if (spa_fails) "use resampling = \"permutation\"" else paste0(
    if (spa) {
      "use p_spa_set, which held its level there for independent and correlated markers, or "
    } else {
      paste0("use spa = TRUE (its p_spa_set held its level there for independent and ",
             "correlated markers), or ")
    },
    "resampling = \"permutation\" (adaptive = TRUE reaches small p-values cheaply)"
  )
  if (model %in% c("binomial", "cox") && judged == "empirical" && !balanced &&
      E < expected_empirical) {
    covers$sparse <- set_E < expected_empirical
    notes["sparse"] <- paste0(
      kind, " is anti-conservative when a marker has fewer than ", expected_empirical, " ",
      what, " (here ", shown(E), ").", measured_error("sparse", E, K), " ",
      toupper(substr(alternatives, 1, 1)), substring(alternatives, 2),
      if (model == "binomial" && resampling != "monte carlo" &&
          (E >= expected_asymptotic || share >= unbalanced_share)) {
        ", or variance = \"asymptotic\""
      }, "."
    )
  }
  if (model == "binomial" && (judged == "asymptotic" || balanced) &&
      share < unbalanced_share && E < expected_asymptotic) {
    covers$sparse_asymptotic <- set_E < expected_asymptotic
    notes["sparse_asymptotic"] <- paste0(
      kind, if (judged == "asymptotic") " with variance = \"asymptotic\"",
      " is anti-conservative when a marker has fewer than ", expected_asymptotic, " ", what,
      " (here ", shown(E), ").", measured_error("sparse_asymptotic", E, K), " ",
      toupper(substr(alternatives, 1, 1)), substring(alternatives, 2), "."
    )
  }
  if (spa && spa_fails) {
    covers$cox_spa <- set_E < expected_cox_spa
    notes["cox_spa"] <- paste0(
      "p_spa and p_spa_set are anti-conservative for markers with fewer than ",
      expected_cox_spa, " ", what, " (here ", shown(E), ") under model = \"cox\" with strata ",
      "and heavily tied event times: the study measured up to 1.7 and 2.4 times alpha at 0.01 ",
      "and 1e-3 for single rare markers, and up to 2.5 and 3.0 times for sets of 10",
      if (resampling == "monte carlo") "; read p_resampling there." else
        "; use resampling = \"permutation\" for the p-values that matter."
    )
  }
  skewed <- model == "gaussian" && abs(skewness) >= skewed_residuals
  if (skewed && is.finite(E)) {
    covers$skewed_gaussian <- is.finite(set_E)
    notes["skewed_gaussian"] <- paste0(
      kind, " is anti-conservative for sparse markers (here as few as ", shown(E),
      " carriers) when the outcome's residuals are skewed (skewness ",
      format(signif(skewness, 2)), "): with skewness 2 the study measured ",
      measured_skew(judged), " at alpha = 0.01, 0.001 and 1e-4. ",
      if (spa) "Use p_spa_set" else "Use spa = TRUE (p_spa_set)",
      ", which held its level there, or resampling = \"permutation\"."
    )
  } else if (model == "gaussian" && E < sparse_gaussian) {
    covers$sparse_gaussian <- set_E < sparse_gaussian
    notes["sparse_gaussian"] <- paste0(
      kind, " is conservative when a marker has fewer than ", sparse_gaussian,
      " carriers (here ", shown(E), "): use resampling = \"permutation\"."
    )
  }
  if (model == "cox" && judged == "model" && E < expected_cox_model) {
    covers$cox_model_sparse <- set_E < expected_cox_model
    notes["cox_model_sparse"] <- paste0(
      "p_value with variance = \"model\" is anti-conservative when a marker has fewer than ",
      expected_cox_model, " ", what, " (here ", shown(E), "): the saddlepoint study measured ",
      "up to 13 times alpha at 1e-4 for E from 3 to 6 and 3 times for E near 30. ",
      toupper(substr(alternatives, 1, 1)), substring(alternatives, 2), "."
    )
  }
  effective <- switch(model,
    cox = sum(status),
    binomial = if (judged == "empirical") 2 * min(sum(y), n - sum(y)) else n,
    n
  )
  if (model == "cox" && judged == "model" && largest >= large_rank * effective) {
    covers$cox_model_large <- rank >= large_rank * effective
    notes["cox_model_large"] <- paste0(
      "p_value with variance = \"model\" is anti-conservative for a set whose rank is a ",
      "tenth of the number of events or more (here ", largest, " against ", effective,
      "; 0.14 at alpha = 0.05 for a fifth, 0.89 beyond the events): use resampling = ",
      "\"permutation\"."
    )
  } else if (largest >= large_rank * effective && !("saturated" %in% names(notes))) {
    basis <- switch(model,
      cox = "the number of events",
      binomial = if (judged == "empirical") "twice the smaller outcome group" else "n",
      "n"
    )
    covers$large_set <- rank >= large_rank * effective
    notes["large_set"] <- paste0(
      kind, " is conservative for a set whose rank is a tenth of ", basis, " or more (here ",
      largest, " against ", effective, "): use resampling = \"permutation\"."
    )
  }
  # Monte Carlo replicates of rare markers fail whatever variance was chosen (39 times alpha at
  # 0.01 with covariates), and so does p_value there (5.8 to 16.5 times): the note points to
  # what held, the saddlepoint p-value and, with covariates under the logistic model, the
  # parametric bootstrap.
  if (length(notes) > 0L && resampling == "monte carlo" && variance == "asymptotic") {
    covers$monte_carlo_asymptotic <- Reduce(`|`, covers)
    holds <- paste0(
      if (spa) "p_spa_set" else "spa = TRUE (p_spa_set)",
      if (model == "binomial" && adjusted) " or resampling = \"bootstrap\""
    )
    notes["monte_carlo_asymptotic"] <- paste0(
      "Monte Carlo replicates follow the empirical variance even with variance = \"", chosen,
      "\"",
      if (share < unbalanced_share && E < expected_asymptotic) {
        paste0(", and p_value with variance = \"", chosen, "\" fails for these sparse ",
               "markers too: use ", holds, ", which held its level there.")
      } else {
        paste0("; p_value with variance = \"", chosen, "\" held its level here, as did ",
               holds, ".")
      }
    )
  }
  marked(valid_resampling(notes, model, resampling, adjusted, stratified))
}

# Outcome permutation is refused once covariates (or strata) matter under the logistic and Cox
# models, so the notes point to the method that replaces it there: the parametric bootstrap,
# or Monte Carlo multipliers, which held their level in the study of adjusted tests.
valid_resampling <- function(notes, model, resampling, adjusted, stratified) {
  instead <- if (model == "binomial" && adjusted) {
    "bootstrap"
  } else if (model == "cox" && (adjusted || stratified)) {
    "monte carlo"
  }
  if (is.null(instead)) {
    return(notes)
  }
  if (resampling == instead) {
    # Already the replacement: the study of adjusted tests found the multipliers calibrated
    # for sparse markers there, and there is nothing else to point to.
    notes <- notes[names(notes) != "sparse"]
    notes[] <- sub(": use resampling = \"permutation\"\\.$", ".", notes)
    return(notes)
  }
  notes[] <- gsub("resampling = \"permutation\"", paste0("resampling = \"", instead, "\""),
                  notes, fixed = TRUE)
  notes
}

# The smallest number of carriers that a sparse marker among `columns` has in either non-empty
# outcome group (group == 1 or not), or in all observations when `group` is NULL; Inf when no
# marker is sparse. A carrier is an observation away from the commoner end of the marker's
# range, which covers minor- and major-allele counts alike; a continuous marker has nearly n
# carriers and is never sparse. `markers` is a matrix or what the native routines read; the
# counts come from one native pass over the columns.
fewest_carriers <- function(markers, columns, group = NULL) {
  columns <- unique(columns)
  if (length(columns) == 0L) {
    return(Inf)
  }
  min(c(Inf, column_fewest(markers, columns, group)))
}

# fewest_carriers() of each of `sets` (lists of column numbers), from one count of every column
# they use: the per-column fewest, then per set the smallest over its columns, in time linear
# in the sets' total size.
set_fewest_carriers <- function(markers, sets, group = NULL) {
  fewest <- rep(Inf, length(sets))
  flat <- unlist(sets, use.names = FALSE)
  if (length(flat) == 0L) {
    return(fewest)
  }
  # The check of the marker values counted the columns of all sets already.
  columns <- if (inherits(markers, "quorvin_carriers") && is.null(group)) markers$columns else
    unique(flat)
  value <- column_fewest(markers, columns, group)[match(flat, columns)]
  owner <- rep.int(seq_along(sets), lengths(sets))
  sparse <- is.finite(value)
  owner <- owner[sparse]
  value <- value[sparse]
  # The smallest value of each set comes first among its own in this order.
  order_of <- order(owner, value)
  first <- order_of[!duplicated(owner[order_of])]
  fewest[owner[first]] <- value[first]
  fewest
}

# Each of `columns`' carriers in the rarer of its non-empty groups (see fewest_carriers()),
# Inf for a column that is not sparse or does not vary.
column_fewest <- function(markers, columns, group = NULL) {
  counted <- carrier_counts(markers, columns, group)
  carriers <- counted$carriers
  sparse <- !is.na(carriers[, 1]) & rowSums(carriers) < sparse_share * counted$n
  # An empty group (a Cox outcome without censoring) has no carriers to count.
  inside <- counted$inside
  fewest <- rep(Inf, nrow(carriers))
  if (any(inside == 1)) fewest[sparse] <- pmin(fewest[sparse], carriers[sparse, 1])
  if (!all(inside == 1)) fewest[sparse] <- pmin(fewest[sparse], carriers[sparse, 2])
  as.double(fewest)
}

# The carriers of each of `columns` inside and outside the group (a row per column, NA for a
# column that does not vary), counted from the rarer end of its range, with the number of
# rows `n` and the group as 0/1 (`inside`). See fewest_carriers().
carrier_counts <- function(markers, columns, group = NULL) {
  if (inherits(markers, "quorvin_carriers") && is.null(group)) {
    # Counted already, over all rows, by the check of the marker values.
    n <- markers$n
    inside <- rep(1, n)
    stats <- if (identical(columns, markers$columns)) markers$stats else
      lapply(markers$stats, `[`, match(columns, markers$columns))
  } else {
    n <- if (!is.null(group)) length(group) else native_rows(markers)
    inside <- if (is.null(group)) rep(1, n) else as.double(group == 1)
    stats <- marker_stats(markers, columns, inside)
  }
  varies <- !is.na(stats$low) & stats$high > stats$low
  off_low <- cbind(stats$low_in, stats$low_out)
  off_high <- cbind(stats$high_in, stats$high_out)
  flip <- rowSums(off_high) < rowSums(off_low)
  carriers <- off_low
  carriers[flip %in% TRUE, ] <- off_high[flip %in% TRUE, ]
  carriers[!varies, ] <- NA
  list(carriers = carriers, n = n, inside = inside)
}

# Gives the notes that apply as one message, and returns them (invisibly) with the sets they
# concern.
note_calibration <- function(...) {
  notes <- calibration_notes(...)
  if (length(notes) == 0L) {
    return(invisible(notes))
  }
  concerned <- vapply(attr(notes, "covers"), sum, numeric(1))
  K <- length(attr(notes, "covers")[[1]])
  counted <- paste0(" [", ifelse(concerned == K, "every set", paste(concerned, "of", K, "sets")),
                    ", marked \"", names(notes), "\" in column calibration]")
  text <- paste0(
    "Calibration note (from Quorvin's null-calibration study): ",
    paste0(notes, counted, collapse = " Also, ")
  )
  message(structure(class = c("quorvin_calibration", "message", "condition"),
                    list(message = paste0(text, "\n"), call = NULL)))
  invisible(notes)
}

# The calibration column of a result: for each set the notes that concern it, separated by
# ", "; "" for a tested set that no note concerns, NA for an untested one.
calibration_column <- function(notes, tested) {
  out <- rep(NA_character_, length(tested))
  out[tested] <- ""
  for (rule in names(notes)) {
    rows <- which(tested)[attr(notes, "covers")[[rule]]]
    out[rows] <- ifelse(nzchar(out[rows]), paste(out[rows], rule, sep = ", "), rule)
  }
  out
}
