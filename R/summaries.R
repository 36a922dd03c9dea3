# Per-cohort score summaries for meta-analysis: per set, the markers' score vector and its
# model-based variance at the cohort's null fit, kept in memory or streamed to a directory of
# plain gzipped tables that can be read without the package.

# Set by quorvin_summaries() while it runs quorvin()'s checks and data preparation, which then
# returns its prepared data instead of testing.
# `connect`, when a test sets it, opens the files' connections in place of file(): the hook by
# which the tests make a write fail.
summaries_request <- new.env(parent = emptyenv())

# Arguments of quorvin() that only concern the tests, not the summaries.
summaries_refused <- c("variance", "resampling", "replicates", "diagnostics", "adjust",
                       "parallel", "chunk_size", "progress", "keep_replicates", "adaptive",
                       "exceedances", "min_replicates", "midp", "spa", "set_chunk_size",
                       "checkpoint")

#' Score summaries of one cohort, for a meta-analysis of set tests
#'
#' Computes, for every set, the score vector \eqn{s} of its markers at the cohort's null fit
#' and its model-based variance \eqn{V} (the efficient information, the variance of
#' `quorvin(variance = "model")`), and writes them with the marker identifiers, their alleles
#' (when given) and a description of the null model. Cohorts share these summaries instead of
#' individual data, and [quorvin_meta()] combines them.
#'
#' @section What is computed:
#' With the null fit of [quorvin()] (the same `outcome`, `markers`, `sets`, covariates, strata,
#' weights, `subset`, `min_size`, `max_size` and missing-value handling):
#' * `"gaussian"` and `"binomial"`: with the null design \eqn{X} (the intercept and the
#'   covariates), the working weights \eqn{w} (\eqn{\hat\mu (1 - \hat\mu)}{mu (1 - mu)} under
#'   the logistic model, 1 under the linear one) and the residuals \eqn{r}: \eqn{s =
#'   \tilde G^\top r}{s = G~' r} (which is \eqn{G^\top r}{G' r} at the exact fit) and \eqn{V =
#'   \tilde G^\top W \tilde G}{V = G~' W G~} with \eqn{\tilde G = G -
#'   X (X^\top W X)^{-1} X^\top W G}{G~ = G - X (X'WX)^-1 X'W G}. Under `"gaussian"`, \eqn{W}
#'   is the identity times the maximum-likelihood dispersion \eqn{RSS_0 / n}{RSS0 / n}, which
#'   the header records as `dispersion`.
#' * `"cox"`: \eqn{s} is the Cox score of the markers at the null fit (each event's markers
#'   minus their risk-set mean, weighted by the fitted relative risks, within strata), less
#'   \eqn{I_{GX} I_{XX}^{-1}}{I_GX I_XX^-1} times the covariates' own (zero at the exact fit), and
#'   \eqn{V} the efficient information \eqn{I_{GG} - I_{GX} I_{XX}^{-1} I_{XG}}{I_GG - I_GX
#'   I_XX^-1 I_XG}, with tied event times handled as `ties` says (Efron's method by
#'   default, as in [quorvin()] and [survival::coxph()]); the header records it.
#'
#' A marker column that [quorvin()] leaves out as constant or without an observed value, and
#' a column whose variance \eqn{V_{jj}}{V_jj} is at most `tolerance` times its variance before
#' the null model took its share (see Tolerance in [quorvin()]), is written with a score and
#' variance entries of exactly 0, so that its rounding noise never enters a combined
#' statistic. Sets outside `min_size`..`max_size`, or matching no column, are not written.
#'
#' @section File format:
#' `file` names a directory, version 2 of the format, that holds three files:
#' * `header.txt`: the line `# quorvin-summaries 2`, then `key=value` lines: `model`, `n`
#'   (observations used), `cases` (binomial: the number of outcomes equal to 1), `events`
#'   (Cox), `ties` (Cox), `strata` (the number of strata), `covariates` (their design column
#'   names, comma-separated, empty without covariates), `intercept`, `dispersion` (gaussian),
#'   `weighted`, `sets` (the number of sets written), `package` (the version that wrote it),
#'   then the size in bytes and the checksum (a 128-bit digest, in hexadecimal) of each table,
#'   `scores_bytes`, `scores_digest`, `variance_bytes` and `variance_digest`, and last
#'   `header_digest`, the checksum of the lines before it.
#' * `scores.tsv.gz`: a tab-separated table with a header line and the columns `set`,
#'   `marker`, `effect`, `other`, `score` and `carriers`, one row per set and marker, in the
#'   set's column order; `effect` and `other` are empty where the marker's alleles are not
#'   known; `carriers` counts the observations away from the commoner end of the marker's
#'   range (empty for a marker that does not vary), from which [quorvin_meta()]'s calibration
#'   note counts expected carriers.
#' * `variance.tsv.gz`: the columns `set`, `marker_i`, `marker_j` and `value`, the lower
#'   triangle of each set's \eqn{V} (diagonal included, `marker_j` before or equal to
#'   `marker_i` in the set's order).
#'
#' Order: in both tables the rows of a set are together and the sets come in the same order;
#' a set of \eqn{p} markers has \eqn{p (p + 1) / 2} variance rows, its lower triangle column
#' by column (`marker_j` the set's first marker with `marker_i` its first to last, then its
#' second, ...). [quorvin_meta()] relies on the first two to read the variance table a block
#' of sets at a time, and refuses a file out of that order; rows within a set may come in any
#' order (they are then matched by name).
#'
#' Numbers are written with 17 significant digits, so they read back exactly. Missing values
#' are empty fields, so that names are written as they stand: a set or marker named `"NA"`
#' reads back as `"NA"`. Both tables read with base R alone:
#' `read.delim(gzfile(path), quote = "", na.strings = character(0))` (set and marker names
#' must not hold tabs or line breaks). The scores and variances are those that [quorvin()]'s
#' own pass over the markers forms for the sets' statistics (on `threads` threads); the tables
#' are formed and written a block of consecutive sets at a time (about a million numbers, at
#' least one set), so the variances of all sets are never held in memory together; each set's
#' numbers are the same in any block and beside any other sets.
#'
#' Writing is safe for the files: the directory is written under a temporary name beside
#' `file` and renamed to `file` when it is complete, so a reader never sees a half-written
#' cohort and an interrupted or killed writer leaves older summaries at `file` whole. An
#' existing `file` is replaced only when it is a directory of summaries; any other file or
#' directory is refused. A writer holds the lock `.<name>.lock` (a directory beside `file`,
#' made in one step) while it writes, and a second writer into the same `file` is refused
#' with an error naming it; a writer that was killed leaves its lock, to be removed by hand
#' (the next writer then puts back older summaries that a killed writer had moved aside and
#' removes its unfinished files). Every failed write (a full or read-only file system, a
#' file that did not receive all its bytes) is an error, and then no summaries are kept at
#' `file` but the older ones.
#'
#' [quorvin_meta()] reads version 2 and version 1 (the same tables without the sizes and
#' checksums, missing values written as `NA`). It checks each table against the size and
#' checksum in its header before reading it, checks the header's values (`n`, `cases`,
#' `events` and `strata` whole numbers in range, `dispersion` positive and finite, `sets` the
#' number of sets of the scores table) and every field of the tables as it reads them, and
#' refuses what is not a regular file (a directory, a named pipe, whose reading would wait for
#' ever, or a device). Each of these errors names the cohort and the file.
#'
#' @section Limits:
#' The summaries carry the score and its model-based variance only, so the combined test is
#' the chi-square of \eqn{W} (see [quorvin_meta()]). Resampling p-values (permutation, Monte
#' Carlo, bootstrap, `p_fwer`) and the saddlepoint p-values cannot be formed from them: both
#' need the individual contributions. Where the chi-square is not calibrated (rare markers,
#' few cases or events; see Calibration in [quorvin()]) each cohort can run [quorvin()] with
#' resampling or `spa = TRUE` on its own data and share its set p-values, to be combined by a
#' method for p-values (Fisher's or Stouffer's), or the consortium can pool the sets of
#' interest where the data can be shared.
#'
#' @param outcome,markers,sets,... The inputs of [quorvin()], with the same meaning and
#'   checks: `model`, `covariates`, `status`, `strata`, `data` (with a formula), `weights`,
#'   `subset`, `na.action`, `ties`, `intercept`, `impute`, `tolerance`, `min_size`,
#'   `max_size`, `threads`, `samples`, `ind.row`, `ind.col`. Arguments of the tests alone
#'   (`variance`, `resampling`, `spa`, ...) are refused. The marker columns must have
#'   names, the identifiers by which the cohorts' markers are matched.
#' @param alleles `NULL`, or a data frame with the character columns `marker` (matching the
#'   column names of `markers`), `effect` (the allele the marker's values count) and `other`,
#'   one row per marker; markers not in it get `NA` alleles. With `NULL` and a bigsnpr
#'   `bigSNP` as `markers`, the alleles come from its `map`: `allele1`, the allele its
#'   genotypes count, is the effect allele and `allele2` the other (a marker whose map gives
#'   the missing code `"0"` or `"."` gets `NA` alleles). Without alleles, [quorvin_meta()]
#'   cannot see a cohort that counts a marker's other allele: give them wherever they are known.
#' @param file `NULL` to return the summaries, or the path of a directory to write them to
#'   (created, or replaced when it holds summaries; see File format).
#' @return Without `file`, an object of class `"quorvin_summaries"`: a list with `header` (a
#'   named list of the header's values), `scores` and `variance` (data frames of the two
#'   tables). With `file`, the path of the directory, invisibly.
#' @seealso [quorvin_meta()] combines summaries of several cohorts.
#' @examples
#' data(quorvin_example)
#' cohort <- rep(1:2, length.out = length(quorvin_example$trait))
#' first <- quorvin_summaries(quorvin_example$trait[cohort == 1],
#'                            quorvin_example$genotypes[cohort == 1, ],
#'                            quorvin_example$sets, model = "gaussian")
#' second <- quorvin_summaries(quorvin_example$trait[cohort == 2],
#'                             quorvin_example$genotypes[cohort == 2, ],
#'                             quorvin_example$sets, model = "gaussian")
#' head(first$scores)
#' path <- file.path(tempdir(), "cohort-2")
#' quorvin_summaries(quorvin_example$trait[cohort == 2],
#'                   quorvin_example$genotypes[cohort == 2, ],
#'                   quorvin_example$sets, model = "gaussian", file = path)
#' head(read.delim(gzfile(file.path(path, "scores.tsv.gz")), quote = "",
#'                 na.strings = character(0)))
#' quorvin_meta(first = first, second = path)
#' @export
quorvin_summaries <- function(outcome, markers, sets, ..., alleles = NULL, file = NULL) {
  call <- match.call()
  given <- names(call)[-1L]
  refused <- intersect(given, summaries_refused)
  if (length(refused) > 0L) {
    stop_arg("`", refused[1L], "` is an argument of the tests, not of the summaries: ",
             "quorvin_summaries() writes the score and its model-based variance, and ",
             "quorvin_meta() tests them.")
  }
  if (!is.null(file) && (!is.character(file) || length(file) != 1L || is.na(file) ||
                         !nzchar(file))) {
    stop_arg("`file` must be NULL or the path of a directory, not ", describe_type(file), ".")
  }
  alleles <- check_alleles(alleles)
  if (is.null(alleles) && !missing(markers)) {
    # Evaluated once: the call below takes the object, not its expression again.
    call$markers <- markers
    alleles <- map_alleles(markers)
  }
  call$alleles <- NULL
  call$file <- NULL
  call$variance <- "model"
  call$resampling <- "none"
  call[[1L]] <- quorvin
  summaries_request$active <- TRUE
  on.exit(summaries_request$active <- FALSE)
  prepared <- eval(call, parent.frame())
  summaries_request$active <- FALSE
  summaries_write(prepared$data, prepared$opts, alleles, file)
}

check_alleles <- function(alleles) {
  if (is.null(alleles)) {
    return(NULL)
  }
  if (!is.data.frame(alleles) || !all(c("marker", "effect", "other") %in% names(alleles))) {
    stop_arg("`alleles` must be a data frame with the columns `marker`, `effect` and ",
             "`other`, not ", describe_type(alleles), ".")
  }
  out <- data.frame(lapply(alleles[c("marker", "effect", "other")], as.character),
                    stringsAsFactors = FALSE)
  out$effect[!is.na(out$effect) & !nzchar(out$effect)] <- NA_character_
  out$other[!is.na(out$other) & !nzchar(out$other)] <- NA_character_
  if (anyNA(out$marker) || anyDuplicated(out$marker)) {
    stop_arg("`alleles$marker` must name each marker once, without missing values.")
  }
  same <- !is.na(out$effect) & !is.na(out$other) & toupper(out$effect) == toupper(out$other)
  if (any(same)) {
    stop_arg("`alleles` gives the same effect and other allele for marker",
             if (sum(same) > 1L) "s", " ", enumerate(out$marker[same]), ".")
  }
  out
}

# The alleles of a bigSNP's markers, from its `map` (bigsnpr's genotypes count `allele1`, the
# effect allele; `allele2` is the other), as check_alleles() returns them; NULL for other
# markers or a map without them. PLINK's missing allele codes ("0", ".", "") leave a marker
# without alleles, and a marker that the map names twice is left out (the summaries refuse
# it, should a set use it).
map_alleles <- function(markers) {
  map <- if (inherits(markers, "bigSNP")) markers$map
  if (!is.data.frame(map) || !all(c("marker.ID", "allele1", "allele2") %in% names(map))) {
    return(NULL)
  }
  out <- data.frame(marker = as.character(map$marker.ID),
                    effect = as.character(map$allele1), other = as.character(map$allele2),
                    stringsAsFactors = FALSE)
  unknown <- function(x) is.na(x) | x %in% c("0", ".", "")
  absent <- unknown(out$effect) | unknown(out$other) |
    toupper(out$effect) == toupper(out$other)
  out$effect[absent] <- NA_character_
  out$other[absent] <- NA_character_
  repeated <- out$marker %in% out$marker[duplicated(out$marker)]
  out <- out[!is.na(out$marker) & !repeated, , drop = FALSE]
  rownames(out) <- NULL
  out
}

# The numbers of one block of consecutive sets that the summaries take from the native observe
# pass and write together: the sets' scores and the lower triangles of their variances, at most
# this many (a set is never split, so a block holds at least one set). The observe pass bounds
# its own memory for the markers' columns; each set's numbers are the same in any block.
summaries_block_entries <- 2^20

# The summaries of the prepared data of a call: in memory, or streamed to `file`, a block of
# consecutive sets at a time. Each block's scores and variances are those the native observe
# pass forms for the sets' statistics (quorvin_observe_pieces()), as flat vectors; the rows of
# the tables are laid out from them with vectorised R.
summaries_write <- function(data, opts, alleles, file, block_entries = summaries_block_entries) {
  model <- opts$model
  names_all <- data$marker_names
  used <- sort(unique(unlist(data$members, use.names = FALSE)))
  if (is.null(names_all)) {
    stop_arg("`markers` must have column names: they identify the markers across cohorts.")
  }
  clash <- unique(names_all[used][duplicated(names_all[used])])
  if (length(clash) > 0L) {
    stop_arg("Marker names must be unique to identify the markers across cohorts; repeated: ",
             enumerate(clash), ".")
  }
  if (is.list(data$G) && !is.null(data$G$scale)) {
    stop_arg("`markers` holds values beyond about 1e30 or below 1e-30 in magnitude, which the ",
             "summaries do not rescale; rescale those columns first.")
  }
  check_written_names(c(names(data$members), names_all[used],
                        if (!is.null(alleles)) c(alleles$effect, alleles$other)))
  null <- summaries_null(data, model)
  reference <- summaries_reference(null)
  header <- summaries_header(data, opts, null, sum(lengths(data$members) > 0L))
  sink <- NULL
  if (!is.null(file)) {
    target <- summaries_begin(file)
    on.exit(target$release(), add = TRUE)
    sink <- list(scores = summaries_sink(file.path(target$temp, "scores.tsv.gz")))
    # (Connections still open when a write fails are closed before the files are removed.)
    on.exit(for (table in sink) if (table$open) try(close(table$connection), silent = TRUE),
            add = TRUE, after = FALSE)
    sink$variance <- summaries_sink(file.path(target$temp, "variance.tsv.gz"))
    summaries_append(sink$scores, "set\tmarker\teffect\tother\tscore\tcarriers")
    summaries_append(sink$variance, "set\tmarker_i\tmarker_j\tvalue")
  }
  carriers_source <- if (is.null(data$carriers)) data$G else data$carriers
  scores <- list()
  variance <- list()
  for (sets in summaries_blocks(data$members, block_entries)) {
    members <- data$members[sets]
    native <- quorvin_observe_pieces(null$kind, data$G, unname(members), null$pieces,
                                     opts$tolerance, opts$threads, reference)
    failed <- which(!is.na(native$note))
    if (length(failed) > 0L) {
      stop_arg("Set ", names(members)[failed[1L]], " could not be computed (",
               native$note[failed[1L]], "); its summaries cannot be written.")
    }
    rows <- summaries_rows(members, data$sets[sets], native$pieces, opts$tolerance)
    columns <- unique(unlist(members, use.names = FALSE))
    # Each marker's carriers (from the rarer end of its range; NA where it does not vary), from
    # which the combined table's calibration note counts its expected carriers.
    counted <- carrier_counts(carriers_source, columns)
    carriers <- as.integer(rowSums(counted$carriers))
    markers <- names_all[rows$column]
    found <- if (is.null(alleles)) integer(0) else match(markers, alleles$marker)
    score_rows <- list(
      set = rows$set, marker = markers,
      effect = if (is.null(alleles)) rep(NA_character_, length(markers)) else
        alleles$effect[found],
      other = if (is.null(alleles)) rep(NA_character_, length(markers)) else
        alleles$other[found],
      score = rows$score, carriers = carriers[match(rows$column, columns)])
    variance_rows <- list(set = rows$pair_set, marker_i = markers[rows$i],
                          marker_j = markers[rows$j], value = rows$value)
    if (is.null(sink)) {
      scores[[length(scores) + 1L]] <- score_rows
      variance[[length(variance) + 1L]] <- variance_rows
    } else {
      write_rows(sink$scores, score_rows, opts$threads)
      write_rows(sink$variance, variance_rows, opts$threads)
    }
  }
  if (!is.null(sink)) {
    lapply(sink, summaries_close)
    summaries_commit(target, header)
    return(invisible(file))
  }
  empty_scores <- data.frame(set = character(0), marker = character(0),
                             effect = character(0), other = character(0), score = numeric(0),
                             carriers = integer(0), stringsAsFactors = FALSE)
  empty_variance <- data.frame(set = character(0), marker_i = character(0),
                               marker_j = character(0), value = numeric(0),
                               stringsAsFactors = FALSE)
  structure(list(header = header,
                 scores = rbind_rows(lapply(scores, as.data.frame, stringsAsFactors = FALSE),
                                     empty_scores),
                 variance = rbind_rows(lapply(variance, as.data.frame,
                                              stringsAsFactors = FALSE), empty_variance)),
            class = "quorvin_summaries")
}

# The row weights w of the variance that a marker column g had before the null model took its
# share, sum_i w_i g_i^2, which a column's variance left is compared with: the mean model
# weight (linear and logistic fits), or under Cox each subject's relative risk (times its
# prior weight) times its cumulative hazard at its time (Breslow's, or Efron's with the tied
# events' full weight), the weights of the information of an uncentred column.
summaries_reference <- function(null) {
  pieces <- null$pieces
  if (null$kind != "cox") {
    return(mean(pieces$model_weights))
  }
  n <- length(pieces$time)
  w <- pieces$weights %||% rep(1, n)
  event <- pieces$status != 0
  order_rows <- order(pieces$strata, -pieces$time)
  strata <- pieces$strata[order_rows]
  time <- pieces$time[order_rows]
  a <- (w * pieces$risk)[order_rows]
  # Groups of (stratum, time) in decreasing time; S0 the risk set's sum of a at each.
  first <- c(TRUE, strata[-1L] != strata[-n] | time[-1L] != time[-n])
  group <- cumsum(first)
  groups <- group[n]
  stratum_start <- match(strata, strata)
  total <- cumsum(a)
  last <- c(first[-1L], TRUE)
  S0 <- (total - c(0, total)[stratum_start])[last]
  by_group <- function(values) as.vector(rowsum(values, group, reorder = FALSE))
  E0 <- by_group(a * event[order_rows])
  D <- by_group(w[order_rows] * event[order_rows])
  d <- by_group(as.double(event[order_rows]))
  # Each of the d tied events a term, the k-th (k = 0 .. d - 1) with the risk set less k / d
  # of the tied events under Efron's method, weighted by the events' mean prior weight.
  term_group <- rep(seq_len(groups), d)
  fraction <- if (identical(pieces$ties, "efron")) {
    (sequence(d) - 1L) / d[term_group]
  } else {
    numeric(length(term_group))
  }
  hazard <- as.vector(tapply((D / pmax(d, 1))[term_group] /
                                (S0[term_group] - fraction * E0[term_group]),
                              factor(term_group, seq_len(groups)), sum, default = 0))
  # A subject's cumulative hazard: its own group's and the later groups' (earlier times) in
  # its stratum.
  cumulative <- stats::ave(hazard, strata[last], FUN = function(h) rev(cumsum(rev(h))))
  out <- numeric(n)
  out[order_rows] <- a * cumulative[group]
  out
}

# The rows of the two tables of a block of sets (`members`, the columns of each; `informative`,
# those that carry information) from the flat pieces of the observe pass: per score row its
# set's name, column and score; per variance row its set's name, the positions i and j of its
# two markers among the score rows (i at or after j in the set's order, the lower triangle
# column by column) and its value. A column that does not carry information, or whose variance
# is at most `tolerance` times its reference, gets exact zeros, so that its rounding noise never
# enters a combined statistic.
summaries_rows <- function(members, informative, pieces, tolerance) {
  sizes <- lengths(members)
  K <- length(sizes)
  column <- unlist(members, use.names = FALSE)
  set_of <- rep.int(seq_len(K), sizes)
  start <- cumsum(c(0L, sizes))[seq_len(K)]
  # The lower triangle of each set of m columns: j = 1 .. m, and for each i = j .. m.
  own <- sequence(sizes)
  length_j <- rep.int(sizes, sizes) - own + 1L
  pair_set <- rep.int(set_of, length_j)
  i <- start[pair_set] + sequence(length_j, from = own)
  j <- start[pair_set] + rep.int(own, length_j)
  value <- pieces$variance
  diagonal <- value[i == j]
  # Whether each member carries information: (set, column) matched against the set's kept
  # columns.
  key <- function(set, col) set * (max(column, 0L) + 1) + col
  kept <- unlist(informative, use.names = FALSE)
  carries <- key(set_of, column) %in% key(rep.int(seq_len(K), lengths(informative)), kept)
  zero <- !carries | diagonal <= tolerance * pieces$reference
  score <- pieces$score
  score[zero] <- 0
  value[zero[i] | zero[j]] <- 0
  bad <- !is.finite(score)
  bad_pairs <- !is.finite(value)
  if (any(bad) || any(bad_pairs)) {
    k <- min(set_of[bad], pair_set[bad_pairs])
    stop_arg("Set ", names(members)[k], " has a score or variance that is not finite; its ",
             "summaries cannot be written.")
  }
  names <- names(members)
  list(set = names[set_of], column = column, score = score, pair_set = names[pair_set],
       i = i, j = j, value = value)
}

# The indices of the non-empty sets in blocks of consecutive sets whose scores and variance
# entries number at most `block_entries` (and at least one set).
summaries_blocks <- function(members, block_entries) {
  sizes <- as.double(lengths(members))
  sets <- which(sizes > 0)
  if (length(sets) == 0L) {
    return(list())
  }
  entries <- sizes[sets] * (sizes[sets] + 3) / 2
  blocks <- integer(length(sets))
  block <- 1L
  filled <- 0
  for (k in seq_along(sets)) {
    if (filled > 0 && filled + entries[k] > block_entries) {
      block <- block + 1L
      filled <- 0
    }
    blocks[k] <- block
    filled <- filled + entries[k]
  }
  unname(split(sets, blocks))
}

rbind_rows <- function(rows, empty) {
  out <- if (length(rows) == 0L) empty else do.call(rbind, rows)
  rownames(out) <- NULL
  out
}

# The null fit as the summaries use it: the call's own, or under the unadjusted logistic model
# (which the plain routines serve without one) the intercept-only fit.
summaries_null <- function(data, model) {
  if (!is.null(data$null)) {
    return(data$null)
  }
  n <- length(data$y)
  design <- matrix(1, n, 1L, dimnames = list(NULL, "(Intercept)"))
  list(kind = "linear", pieces = logistic_null(data$y, design, data$weights))
}

summaries_header <- function(data, opts, null, count) {
  model <- opts$model
  pieces <- null$pieces
  strata <- if (model == "cox") max(pieces$strata) + 1L else 1L
  header <- list(model = model, n = length(data$y),
       cases = if (model == "binomial") sum(data$y),
       events = if (model == "cox") sum(data$status),
       ties = if (model == "cox") pieces$ties,
       strata = as.integer(strata),
       covariates = paste(data$covariate_names, collapse = ","),
       intercept = opts$intercept,
       dispersion = if (model == "gaussian") pieces$dispersion,
       weighted = !is.null(data$weights),
       sets = as.integer(count),
       package = as.character(utils::packageVersion("Quorvin")))
  header[!vapply(header, is.null, logical(1))]
}

# The version of the files that quorvin_summaries() writes; quorvin_meta() reads this one and
# version 1 (the same tables without sizes and checksums, missing values written as NA).
summaries_version <- 2L

# What a summaries directory holds, besides nothing else.
summaries_files <- c("header.txt", "scores.tsv.gz", "variance.tsv.gz")

# A directory of summaries being written: the files go to a directory of a temporary name
# beside the target, under a lock that a second writer cannot take, and the finished
# directory is renamed into place by summaries_commit(), so a reader never sees a half-written
# cohort and a writer that is killed leaves any older cohort whole. The lock and the temporary
# directory are removed by `release()` whatever happens.
summaries_begin <- function(file) {
  parent <- dirname(file)
  base <- basename(file)
  if (!dir.exists(parent) && !dir.create(parent, recursive = TRUE, showWarnings = FALSE)) {
    stop_arg("`file`: the directory ", parent, " cannot be created.")
  }
  # A directory is made or fails as one step, so of two writers exactly one gets the lock.
  lock <- file.path(parent, paste0(".", base, ".lock"))
  if (!dir.create(lock, showWarnings = FALSE)) {
    if (dir.exists(lock)) {
      owner <- tryCatch(suppressWarnings(readLines(file.path(lock, "owner"), warn = FALSE)),
                        error = function(e) character(0))
      stop_arg("`file`: another quorvin_summaries() is writing ", file, " (its lock ", lock,
               " exists", if (length(owner) > 0L) paste0(", taken by ", owner[1L]), "). ",
               "Wait for it to finish; if no writer is running (one was killed), remove ",
               lock, " and write again.")
    }
    stop_arg("`file`: the lock ", lock, " cannot be created in ", parent,
             " (is the directory writable?).")
  }
  state <- new.env(parent = emptyenv())
  state$lock <- lock
  try(writeLines(paste0("process ", Sys.getpid(), " on ", Sys.info()[["nodename"]], " at ",
                        format(Sys.time(), "%Y-%m-%d %H:%M:%S %Z")),
                 file.path(lock, "owner")), silent = TRUE)
  state$release <- function() {
    if (!is.null(state$temp)) unlink(state$temp, recursive = TRUE)
    unlink(state$lock, recursive = TRUE)
    invisible(NULL)
  }
  ok <- FALSE
  on.exit(if (!ok) state$release())
  leftovers <- function(kind) {
    held <- list.files(parent, all.files = TRUE, no.. = TRUE)
    file.path(parent, held[startsWith(held, paste0(".", base, ".", kind, "-"))])
  }
  # Holding the lock, what a killed writer left is no one's: an older cohort it had moved
  # aside just before renaming its own into place goes back, its unfinished files go.
  replaced <- leftovers("replaced")
  if (!file.exists(file) && length(replaced) > 0L) {
    file.rename(replaced[1L], file)
  }
  unlink(c(leftovers("partial"), leftovers("replaced")), recursive = TRUE)
  if (file.exists(file)) {
    kind <- .Call(quorvinFileKind, file)
    held <- if (identical(kind, "directory")) {
      list.files(file, all.files = TRUE, no.. = TRUE)
    }
    first <- if (identical(kind, "directory") && "header.txt" %in% held) {
      tryCatch(readLines(file.path(file, "header.txt"), n = 1L, warn = FALSE),
               error = function(e) "")
    }
    # Only summaries are replaced: a directory of other files is never removed.
    if (!identical(kind, "directory") || !all(held %in% summaries_files) ||
        (length(held) > 0L && !isTRUE(grepl("^# quorvin-summaries ", first)))) {
      stop_arg("`file`: ", file, " exists and is not a directory of summaries; ",
               "quorvin_summaries() replaces only summaries. Choose another path or remove it.")
    }
  }
  state$file <- file
  state$replaced <- file.path(parent, paste0(".", base, ".replaced-", Sys.getpid()))
  state$temp <- tempfile(paste0(".", base, ".partial-", Sys.getpid(), "-"), tmpdir = parent)
  if (!dir.create(state$temp, showWarnings = FALSE)) {
    stop_arg("`file`: a directory cannot be created in ", parent, " (is it writable?).")
  }
  ok <- TRUE
  state
}

# Writes the header (with the tables' sizes and checksums) and renames the finished directory
# into place, moving an older one aside only for the instant between the two renames.
summaries_commit <- function(state, header) {
  sink <- summaries_sink(file.path(state$temp, "header.txt"), compress = FALSE)
  summaries_append(sink, summaries_header_lines(header, state$temp))
  summaries_close(sink)
  moved <- FALSE
  if (file.exists(state$file)) {
    if (!file.rename(state$file, state$replaced)) {
      stop_arg("`file`: the older summaries in ", state$file, " cannot be replaced.")
    }
    moved <- TRUE
  }
  if (!file.rename(state$temp, state$file)) {
    if (moved) file.rename(state$replaced, state$file)
    stop_arg("`file`: the finished summaries cannot be renamed to ", state$file, ".")
  }
  state$temp <- NULL
  if (moved) unlink(state$replaced, recursive = TRUE)
  invisible(state$file)
}

# The lines of the header file of the summaries in `directory`: the header's values, the size
# and checksum of each table as it is on disk, and the checksum of all the lines before it.
summaries_header_lines <- function(header, directory) {
  facts <- unlist(lapply(c("scores", "variance"), function(table) {
    path <- file.path(directory, paste0(table, ".tsv.gz"))
    size <- file.size(path)
    stats::setNames(list(size, .Call(quorvinDigestFile, path, 0, size)),
                    paste0(table, c("_bytes", "_digest")))
  }), recursive = FALSE)
  values <- vapply(c(header, facts), function(value) {
    if (is.double(value)) sprintf("%.17g", value) else as.character(value)
  }, character(1))
  lines <- c(paste("# quorvin-summaries", summaries_version), paste0(names(values), "=", values))
  c(lines, paste0("header_digest=", header_digest(lines)))
}

# A file of the summaries open for writing, as gzip members that the package forms itself so
# that it knows every byte that must reach the disk: an error from the connection, or a file
# shorter than the bytes sent to it when it is closed (a full file system), is an error naming
# the file, never a file silently cut short.
summaries_sink <- function(path, compress = TRUE) {
  sink <- new.env(parent = emptyenv())
  sink$path <- path
  sink$compress <- compress
  sink$written <- 0
  opener <- summaries_request$connect %||% function(path) file(path, "wb", raw = TRUE)
  sink$connection <- tryCatch(opener(path), error = function(e) {
    summaries_write_error(path, conditionMessage(e))
  })
  sink$open <- TRUE
  sink
}

summaries_write_error <- function(path, why) {
  stop_arg("`file`: ", path, " could not be written (", why, "); no summaries were kept. ",
           "Is the file system full or read-only?")
}

summaries_append <- function(sink, lines) {
  # One string of the lines, each ended by a line break (pasting "\n" to each line first would
  # make a string per line).
  text <- enc2utf8(paste(c(lines, ""), collapse = "\n"))
  bytes <- charToRaw(text)
  if (sink$compress) {
    bytes <- gzip_member(bytes)
  }
  summaries_put(sink, bytes)
}

# Writes `bytes` to the file of `sink`, counting them.
summaries_put <- function(sink, bytes) {
  problem <- summaries_attempt(writeBin(bytes, sink$connection))
  if (!is.null(problem)) {
    sink$open <- FALSE
    summaries_attempt(close(sink$connection))
    summaries_write_error(sink$path, problem)
  }
  sink$written <- sink$written + length(bytes)
  invisible(sink)
}

# The message of the first warning or error of `expr`, or NULL; a warning does not stop it, so
# a connection that warns as it closes is still closed.
summaries_attempt <- function(expr) {
  problem <- NULL
  tryCatch(withCallingHandlers(expr, warning = function(w) {
    problem <<- problem %||% conditionMessage(w)
    invokeRestart("muffleWarning")
  }), error = function(e) problem <<- problem %||% conditionMessage(e))
  problem
}

summaries_close <- function(sink) {
  if (!sink$open) {
    return(invisible(sink))
  }
  sink$open <- FALSE
  problem <- summaries_attempt(close(sink$connection))
  if (!is.null(problem)) {
    summaries_write_error(sink$path, problem)
  }
  size <- file.size(sink$path)
  if (is.na(size) || size != sink$written) {
    summaries_write_error(sink$path, paste0(if (is.na(size)) 0 else size, " of ",
                                            format(sink$written, scientific = FALSE),
                                            " bytes reached it"))
  }
  invisible(sink)
}

# One gzip member (RFC 1952) holding `bytes`: the raw deflate stream of memCompress()'s zlib
# stream (less its 2-byte header and Adler-32 trailer) between a gzip header and the CRC-32 and
# length that gzip readers check. A file of such members one after the other is one gzip file.
gzip_member <- function(bytes) {
  deflated <- memCompress(bytes, "gzip")
  little <- function(x) as.raw(floor(x / 256^(0:3)) %% 256)
  c(as.raw(c(0x1f, 0x8b, 0x08, 0, 0, 0, 0, 0, 0, 0xff)), deflated[3:(length(deflated) - 4L)],
    little(.Call(quorvinCrc32Tail, bytes, 1)), little(length(bytes) %% 2^32))
}

# The rows (a list of equal-length columns) written to the gzipped table of `sink` as gzip
# members formed on `threads` threads: numbers with 17 significant digits, and missing values
# (alleles not given, carriers of a constant marker) as empty fields, so that a set or marker
# named "NA" is written and read back as itself.
write_rows <- function(sink, rows, threads = 1L) {
  cells <- lapply(unname(rows), function(column) {
    if (is.character(column)) enc2utf8(column) else if (is.double(column) ||
                                                       is.integer(column)) column else
      as.character(column)
  })
  summaries_put(sink, .Call(quorvinGzipRows, cells, as.integer(threads)))
}

# Set and marker names and alleles go into tab-separated lines.
check_written_names <- function(names) {
  if (any(grepl("[\t\n\r]", names))) {
    stop_arg("Set and marker names and alleles must not hold tabs or line breaks in the ",
             "summaries' files.")
  }
}

#' @rdname quorvin_summaries
#' @param x A `"quorvin_summaries"` object.
#' @export
print.quorvin_summaries <- function(x, ...) {
  header <- x$header
  count <- header$events %||% header$cases
  cat("Quorvin score summaries (format ", summaries_version, "): ", header$model,
      " model, n = ", header$n,
      if (!is.null(count)) paste0(", ", if (header$model == "cox") "events" else "cases",
                                  " = ", count),
      "\n", length(unique(x$scores$set)), " sets, ", length(unique(x$scores$marker)),
      " markers", if (nzchar(header$covariates %||% "")) paste0("; covariates: ",
                                                              header$covariates),
      "\n", sep = "")
  invisible(x)
}
