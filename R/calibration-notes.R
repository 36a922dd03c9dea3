# Notes on p-values that the package's null-calibration study (validation/ in the source
# repository; README.md and recommendations.md there hold the figures) found badly calibrated
# for data like the user's. They are meant to be given by quorvin() once per call, through
# note_calibration(), as one message of class "quorvin_calibration" that can be muffled on its
# own. Each rule looks only at what the call has at hand (the model, the kind of p-value asked
# for, n, the outcome groups, the markers of the tested sets and their ranks).

# A marker counts as sparse when fewer than this share of the observations carry it: its score
# then rests on the few carriers. With more carriers the non-carriers steady the empirical
# variance (8 carriers among 20 cases did no harm at a carrier share of 0.4, but did at 0.08).
sparse_share <- 0.3
# Below this many carriers of a sparse marker in the smaller outcome group (cases or controls;
# events or censored times), the empirical variance misses the spread of the score and its
# chi-square p-value rejected far too often: up to 0.9 at alpha = 0.05.
sparse_empirical <- 20
# The binomial asymptotic variance holds up to much sparser markers; below this it rejected up
# to about twice too often.
sparse_asymptotic <- 3
# A one-marker set with fewer carriers than this among the cases or controls nearly never
# rejects by permutation under the empirical variance (0 of 1000 at alpha = 0.05).
sparse_permutation <- 5
# Under the gaussian model a set with a marker of fewer carriers than this gave conservative
# chi-square p-values (at alpha = 0.01, 0.001 or less).
sparse_gaussian <- 10
# The empirical variance of a balanced binary outcome equals the asymptotic one, so sparse
# markers do no harm there; the study found the failure at 30% cases and not at 50%. (The Cox
# statistic failed both at 70% and at 20% events.)
balanced_share <- 0.4
# Chi-square p-values of sets whose rank reaches this share of the effective sample size were
# conservative: at alpha = 0.01 they rejected less than half as often as they should.
large_rank <- 0.1

# Named character vector of the notes that apply (names identify the rules); empty when none.
# `sets` holds the column numbers and `rank` the ranks of the tested sets only; `adjusted` says
# whether the gaussian statistic was adjusted for covariates.
calibration_notes <- function(model, variance, resampling, y, status, markers, sets, rank,
                              adjusted = FALSE, stratified = FALSE) {
  notes <- character(0)
  if (length(sets) == 0L || resampling == "bootstrap") {
    return(notes)
  }
  # The logistic model-based variance is the asymptotic one (adjusted for covariates when
  # they are given), and the study's rules for it apply.
  if (model == "binomial" && variance == "model") {
    variance <- "asymptotic"
  }
  n <- length(y)
  largest <- max(rank)
  group <- switch(model, binomial = y, cox = status, NULL)
  what <- switch(model, binomial = "the cases or controls", cox = "the events or censored times",
                 "all observations")
  fewest <- function(columns) fewest_carriers(markers, unique(unlist(columns)), group)

  if (model == "gaussian" && variance == "model" && resampling != "monte carlo") {
    notes["gaussian_model"] <- paste0(
      if (resampling == "permutation") "p_resampling" else "p_value",
      " with variance = \"model\" assumes the same spread of the outcome for everyone; where ",
      "it varied it was anti-conservative (up to 0.31 at alpha = 0.05, at every n): use ",
      "variance = \"empirical\" unless the spread is known to be constant."
    )
  }
  if (resampling == "permutation") {
    singles <- sets[lengths(sets) == 1L]
    if (model == "binomial" && variance == "empirical" && length(singles) > 0L) {
      count <- fewest(singles)
      if (count < sparse_permutation) {
        notes["sparse_permutation"] <- paste0(
          "p_resampling with variance = \"empirical\" is very conservative for a one-marker ",
          "set with fewer than ", sparse_permutation, " carriers among ", what, " (here ",
          count, "): use variance = \"asymptotic\"."
        )
      }
    }
    return(valid_resampling(notes, model, resampling, adjusted, stratified))
  }

  # Monte Carlo replicates reproduce the chi-square reference of the empirical variance
  # (s = U'z is normal with variance U'U), whatever `variance` says, so they are judged by
  # the rules of the empirical variance.
  kind <- if (resampling == "monte carlo") "p_resampling" else "p_value"
  judged <- if (resampling == "monte carlo") "empirical" else variance
  count <- fewest(sets)
  share <- if (is.null(group)) 0.5 else min(mean(group), 1 - mean(group))
  if (model != "gaussian" && judged == "empirical" && count < sparse_empirical &&
      (model == "cox" || share < balanced_share)) {
    notes["sparse"] <- paste0(
      kind, " is anti-conservative when a marker has fewer than ", sparse_empirical,
      " carriers among ", what, " (here ", count, "): use resampling = \"permutation\"",
      if (model == "binomial" && count >= sparse_asymptotic) {
        ", or p_value with variance = \"asymptotic\""
      }, "."
    )
  }
  if (model == "binomial" && judged == "asymptotic" && count < sparse_asymptotic) {
    notes["sparse_asymptotic"] <- paste0(
      "p_value with variance = \"asymptotic\" is anti-conservative, up to about twice alpha, ",
      "when a marker has fewer than ", sparse_asymptotic, " carriers among ", what,
      " (here ", count, "): use resampling = \"permutation\"."
    )
  }
  if (model == "gaussian" && count < sparse_gaussian) {
    notes["sparse_gaussian"] <- paste0(
      kind, " is conservative when a marker has fewer than ", sparse_gaussian,
      " carriers (here ", count, "): use resampling = \"permutation\"."
    )
  }
  effective <- switch(model,
    cox = sum(status),
    binomial = if (judged == "empirical") 2 * min(sum(y), n - sum(y)) else n,
    n
  )
  if (model == "cox" && judged == "model" && largest >= large_rank * effective) {
    notes["cox_model_large"] <- paste0(
      "p_value with variance = \"model\" is anti-conservative for a set whose rank is a ",
      "tenth of the number of events or more (here ", largest, " against ", effective,
      "; 0.14 at alpha = 0.05 for a fifth, 0.89 beyond the events): use resampling = ",
      "\"permutation\"."
    )
  } else if (largest >= large_rank * effective) {
    basis <- switch(model,
      cox = "the number of events",
      binomial = if (judged == "empirical") "twice the smaller outcome group" else "n",
      "n"
    )
    notes["large_set"] <- paste0(
      kind, " is conservative for a set whose rank is a tenth of ", basis, " or more (here ",
      largest, " against ", effective, "): use resampling = \"permutation\"."
    )
  }
  if (length(notes) > 0L && resampling == "monte carlo" && variance == "asymptotic") {
    notes["monte_carlo_asymptotic"] <- paste0(
      "Monte Carlo replicates follow the empirical variance even with variance = ",
      "\"asymptotic\"; p_value is the better choice there."
    )
  }
  valid_resampling(notes, model, resampling, adjusted, stratified)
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
  n <- if (!is.null(group)) length(group) else native_rows(markers)
  inside <- if (is.null(group)) rep(1, n) else as.double(group == 1)
  stats <- marker_stats(markers, columns, inside)
  varies <- !is.na(stats$low) & stats$high > stats$low
  off_low <- cbind(stats$low_in, stats$low_out)[varies, , drop = FALSE]
  off_high <- cbind(stats$high_in, stats$high_out)[varies, , drop = FALSE]
  flip <- rowSums(off_high) < rowSums(off_low)
  carriers <- off_low
  carriers[flip, ] <- off_high[flip, ]
  carriers <- carriers[rowSums(carriers) < sparse_share * n, , drop = FALSE]
  if (nrow(carriers) == 0L) {
    return(Inf)
  }
  # An empty group (a Cox outcome without censoring) has no carriers to count.
  fewest <- Inf
  if (any(inside == 1)) fewest <- min(fewest, carriers[, 1])
  if (!all(inside == 1)) fewest <- min(fewest, carriers[, 2])
  as.double(fewest)
}

# Gives the notes that apply as one message.
note_calibration <- function(...) {
  notes <- calibration_notes(...)
  if (length(notes) == 0L) {
    return(invisible(NULL))
  }
  text <- paste0(
    "Calibration note (from Quorvin's null-calibration study): ",
    paste(notes, collapse = " Also, ")
  )
  message(structure(class = c("quorvin_calibration", "message", "condition"),
                    list(message = paste0(text, "\n"), call = NULL)))
  invisible(NULL)
}
