#' Meta-analysis of set tests from cohorts' score summaries
#'
#' Combines the score summaries that [quorvin_summaries()] wrote for several cohorts into one
#' set test per set: \eqn{W = s^\top V^+ s}{W = s' V+ s} with \eqn{s = \sum_c s_c}{s = sum_c
#' s_c} and \eqn{V = \sum_c V_c}{V = sum_c V_c} summed over the cohorts, without any
#' individual data.
#'
#' @section Combining:
#' Sets are matched by name and markers by identifier (the column names of the cohorts'
#' markers).
#' * A marker present in some cohorts only contributes where it is present: its score sums
#'   over those cohorts, and a variance entry between two markers sums over the cohorts that
#'   hold both.
#' * With alleles in the summaries, a marker's first cohort that gives them fixes its effect
#'   allele. A cohort whose effect and other alleles are swapped has its score and its
#'   variance row and column of that marker multiplied by -1 (compared without regard to
#'   case); a cohort whose allele pair differs is refused with an error naming the marker and
#'   the cohort. Alleles are compared only where both cohorts give them.
#' * A marker that two or more cohorts hold is combined with its alleles unchecked unless
#'   every one of them gives its alleles: a cohort that counts the other allele then enters
#'   it with the wrong sign, unseen. A message says how many markers were combined so, and
#'   the table's attribute `unchecked_alleles` holds their number. A marker whose alleles some
#'   of its cohorts give and others do not is refused (naming it and the cohorts), unless
#'   `unchecked_alleles = "allow"`, which combines it, aligned among the cohorts that give its
#'   alleles. A marker of no cohort with alleles is combined without alignment.
#' * Cohorts under different models (or, under Cox, different `ties`) are refused, naming
#'   the cohort. A set's definition is
#'   inconsistent when a cohort holds a marker (in any of its sets) but leaves it out of a set
#'   that another cohort's set of the same name holds: such a cohort is refused, naming it, the
#'   set and the marker. A cohort that lacks a marker altogether, or lacks a set altogether,
#'   is not inconsistent: it contributes to what it has.
#' * Under `"gaussian"` each cohort's variance carries its own dispersion \eqn{RSS_c /
#'   n_c}{RSS_c / n_c}; the combined variance replaces them by the pooled \eqn{\sum_c RSS_c /
#'   \sum_c n_c}{sum_c RSS_c / sum_c n_c}, which is what the pooled linear model with
#'   cohort-specific intercepts and covariates uses.
#'
#' Memory: the cohorts' scores tables are read whole (one row per set and marker), their
#' variance tables a block of consecutive sets at a time (about \eqn{2^{20}}{2^20} entries of
#' the combined matrices, at least one set), in the order [quorvin_summaries()] writes them
#' (see File format there); a cohort whose sets come in another order than the first
#' cohort's is read ahead, the sets read before their turn waiting in memory. Each set's sums
#' are the same in any block.
#'
#' Every cohort is checked before it is combined: a directory's files against the sizes and
#' checksums in its header, the header's values, and each field of the tables (see File
#' format in [quorvin_summaries()]); a damaged or foreign file is an error naming the cohort
#' and the file.
#'
#' @section Calibration:
#' The combined table has a calibration note of its own, from a null study of the
#' meta-analysis (validation/meta-note.R in the source repository: three cohorts, sets of
#' five markers in linkage disequilibrium, binomial with 20%, 14%, 10%, 5% and 3% cases and
#' gaussian). Each set's E, the expected carriers of its rarest sparse marker in the smaller
#' outcome group, comes from its markers' carriers summed over the cohorts that hold them and
#' the summed numbers of cases. The gaussian chi-square held its level at every E, and so did
#' the binomial one with 20% cases (within 1.5 times alpha): no note. With fewer than 20% of
#' cases (or controls) the binomial chi-square is anti-conservative where E is below 5 (up to
#' twice alpha at 1e-3), and with fewer than 12% where E is below 20 (up to 8 times, the
#' more the fewer the cases): the note marks those sets. Under Cox the rules of [quorvin()]'s model-based chi-square apply (carrier events
#' below 40; a rank of a tenth of the events or more). A set whose rank reaches the number of
#' observations less one (of events) is marked as saturated. The message says which notes
#' apply, and the column `calibration` marks the sets each concerns. The summaries allow no
#' other p-value (see Limits in [quorvin_summaries()]), so the note offers none: read the
#' marked sets' p-values as too small.
#'
#' With the cohorts of one data set, the combined table is that of the pooled [quorvin()]
#' analysis with `variance = "model"` whose null model has cohort-specific intercepts and
#' covariates interacted with the cohort (gaussian, binomial), or the cohort as strata and
#' covariates interacted with the cohort (Cox, with the same `ties`), to rounding and to the
#' convergence of the null fits.
#'
#' @section Statistic and rank:
#' Columns whose combined variance is not positive are dropped. On the others \eqn{V} is
#' standardised to its correlation matrix \eqn{C = D^{-1/2} V D^{-1/2}}{C = D^-1/2 V D^-1/2}
#' and \eqn{s} to \eqn{t = D^{-1/2} s}{t = D^-1/2 s}; the eigenvalues of \eqn{C} above
#' `tolerance` times the largest are kept, their number is `rank` and \eqn{W = t^\top C^+
#' t}{W = t' C+ t}, as in [quorvin()] (whose column rule each cohort applied in
#' [quorvin_summaries()]). `p_value` is `pchisq(W, rank, lower.tail = FALSE)` and
#' `p_adjusted` is `p.adjust(p_value, adjust)` over the sets with a positive rank. The combined
#' table holds no resampling, saddlepoint or family-wise (`p_fwer`) p-value: see Limits in
#' [quorvin_summaries()].
#'
#' @param ... Summaries: objects of class `"quorvin_summaries"` or paths of directories
#'   written by [quorvin_summaries()], one per cohort. Their names (when given) name the
#'   cohorts; otherwise paths are named by themselves and objects `cohort 1`, `cohort 2`, ...
#' @param tolerance The relative eigenvalue cut-off, as in [quorvin()].
#' @param adjust The method of [stats::p.adjust()] for `p_adjusted`.
#' @param unchecked_alleles `"refuse"` (the default) refuses to combine a marker whose alleles
#'   some of its cohorts give and others do not; `"allow"` combines it, with the markers left
#'   unchecked counted in the message and the attribute `unchecked_alleles`.
#' @return A data frame of class `c("quorvin_meta", "data.frame")`, one row per set (in the
#'   order the sets first appear among the cohorts), with `set`, `size` (the markers of the
#'   set over all cohorts), `W`, `rank`, `p_value`, `p_adjusted`, `coverage` (the share of the
#'   set's marker and cohort pairs, over the cohorts contributing, that are present),
#'   `cohorts` (the number of cohorts contributing to the set) and `calibration` (the
#'   calibration notes that concern the set, see Calibration). Its attributes: `model`, `n`
#'   (the observations over all cohorts), `cases` or `events`, `cohorts` (the cohorts' names),
#'   `tolerance`, `adjust` and `unchecked_alleles` (the number of markers held by two or more
#'   cohorts that were combined without the alleles of all of them).
#' @seealso [quorvin_summaries()]; [tidy.quorvin_meta()] and [glance.quorvin_meta()].
#' @examples
#' data(quorvin_example)
#' cohort <- rep(1:3, length.out = length(quorvin_example$trait))
#' summaries <- lapply(1:3, function(k) {
#'   quorvin_summaries(quorvin_example$trait[cohort == k],
#'                     quorvin_example$genotypes[cohort == k, ],
#'                     quorvin_example$sets, model = "gaussian")
#' })
#' names(summaries) <- c("north", "south", "west")
#' combined <- do.call(quorvin_meta, summaries)
#' combined
#' @export
quorvin_meta <- function(..., tolerance = sqrt(.Machine$double.eps), adjust = "BH",
                         unchecked_alleles = c("refuse", "allow")) {
  inputs <- list(...)
  if (length(inputs) == 0L) {
    stop_arg("`...` must hold the summaries of at least one cohort.")
  }
  tolerance <- check_tolerance(tolerance)
  adjust <- check_choice(adjust, stats::p.adjust.methods, "adjust")
  unchecked_alleles <- check_choice(unchecked_alleles[1L], c("refuse", "allow"),
                                    "unchecked_alleles")
  labels <- names(inputs) %||% rep("", length(inputs))
  cohorts <- lapply(seq_along(inputs), function(k) {
    input <- inputs[[k]]
    if (is.character(input) && length(input) == 1L && !is.na(input)) {
      if (!nzchar(labels[k])) labels[k] <<- input
      read_summaries(input, labels[k])
    } else if (inherits(input, "quorvin_summaries")) {
      if (!nzchar(labels[k])) labels[k] <<- paste("cohort", k)
      check_summaries(input, labels[k])
    } else {
      stop_arg("Element ", k, " of `...` must be a \"quorvin_summaries\" object or the path ",
               "of a directory of summaries, not ", describe_type(input), ".")
    }
  })
  if (anyDuplicated(labels)) {
    stop_arg("The cohorts must have distinct names; repeated: ",
             enumerate(unique(labels[duplicated(labels)])), ".")
  }
  names(cohorts) <- labels
  model <- cohorts[[1L]]$header$model
  for (k in seq_along(cohorts)) {
    if (!identical(cohorts[[k]]$header$model, model)) {
      stop_arg("Cohort ", labels[k], " was summarised under model = \"",
               cohorts[[k]]$header$model, "\", cohort ", labels[1L], " under \"", model,
               "\": the cohorts must share the model.")
    }
  }
  ties <- cohorts[[1L]]$header$ties
  for (k in seq_along(cohorts)) {
    if (!identical(cohorts[[k]]$header$ties, ties)) {
      stop_arg("Cohort ", labels[k], " handled tied event times by the method \"",
               cohorts[[k]]$header$ties, "\", cohort ", labels[1L], " by \"", ties,
               "\": the cohorts must share `ties`.")
    }
  }
  signs <- allele_signs(cohorts, unchecked_alleles)
  scale <- variance_scale(cohorts, model)
  codes <- meta_codes(cohorts)
  check_set_definitions(cohorts, codes)
  combined <- meta_combine(cohorts, codes, signs, scale, tolerance)
  result <- data.frame(set = codes$sets, size = combined$size, W = combined$W,
                       rank = combined$rank, stringsAsFactors = FALSE)
  tested <- result$rank > 0L
  result$p_value <- ifelse(tested, stats::pchisq(result$W, pmax(result$rank, 1L),
                                                 lower.tail = FALSE), NA_real_)
  result$p_adjusted <- NA_real_
  result$p_adjusted[tested] <- stats::p.adjust(result$p_value[tested], adjust)
  result$coverage <- combined$coverage
  result$cohorts <- combined$cohorts
  total <- function(key) {
    values <- lapply(cohorts, function(cohort) cohort$header[[key]])
    if (any(vapply(values, is.null, logical(1)))) NULL else sum(unlist(values))
  }
  n <- total("n")
  result$calibration <- meta_calibration(model, n, total("cases"), total("events"), combined,
                                         tested)
  unchecked <- attr(signs, "unchecked")
  if (unchecked > 0L) {
    mixed <- attr(signs, "mixed")
    message(structure(class = c("quorvin_alleles", "message", "condition"), list(
      message = paste0(
        unchecked, " marker", if (unchecked != 1L) "s were" else " was", " combined from ",
        "two or more cohorts with ", if (unchecked != 1L) "their" else "its",
        " alleles unchecked",
        if (mixed > 0L) paste0(" (", mixed, " with alleles in some cohorts only)"),
        ": a cohort that counts the other allele enters such a marker with the wrong sign. ",
        "quorvin_summaries() records the alleles of a bigSNP's map, or of its `alleles` ",
        "table.\n"),
      call = NULL)))
  }
  structure(result, class = c("quorvin_meta", "data.frame"), model = model, n = n,
            cases = total("cases"), events = total("events"), cohorts = labels,
            tolerance = tolerance, adjust = adjust, unchecked_alleles = unchecked)
}

# The number of variance entries (of the combined sets' full matrices) that quorvin_meta()
# forms together: consecutive sets are combined in one block while their entries fit (at
# least one set a block), and each cohort's variance table is read a block at a time, so
# memory is bounded by the block and the scores tables, not by the variance tables. Each
# set's sums are the same in any block.
meta_block_entries <- 2^20

# Reads a directory of summaries (of version 1 or 2): the header, checked, and the scores
# table, read and checked whole, with the path of the variance table, which quorvin_meta()
# streams a block of sets at a time and checks as it goes. Under version 2 each table must
# have the size and checksum that its header records: a file cut short, damaged or changed
# after it was written is refused before it is read. What is not a regular file (a named
# pipe, whose reading would wait for a writer forever; a device; a directory) is refused.
# Every error names the cohort and the file.
read_summaries <- function(path, label) {
  files <- stats::setNames(file.path(path, summaries_files), summaries_files)
  kind <- .Call(quorvinFileKind, path)
  if (!identical(kind, "directory")) {
    stop_arg("Cohort ", label, ": ", path, " is ",
             if (is.na(kind)) "missing" else special_file(kind), ", not a directory of ",
             "summaries (header.txt, scores.tsv.gz and variance.tsv.gz written by ",
             "quorvin_summaries()).")
  }
  for (file in files) {
    kind <- .Call(quorvinFileKind, file)
    if (!identical(kind, "file")) {
      stop_arg("Cohort ", label, ": ", file, " is ",
               if (is.na(kind)) "missing" else special_file(kind), ", not a regular file: ",
               path, " is not a directory of summaries (header.txt, scores.tsv.gz and ",
               "variance.tsv.gz written by quorvin_summaries()).")
    }
  }
  header <- read_summaries_header(files[["header.txt"]], label)
  version <- header$version
  if (version >= 2L) {
    for (table in c("scores", "variance")) {
      file <- files[[paste0(table, ".tsv.gz")]]
      expected <- header[[paste0(table, "_bytes")]]
      size <- file.size(file)
      digest <- if (size == expected) .Call(quorvinDigestFile, file, 0, size)
      if (size != expected || !identical(digest, header[[paste0(table, "_digest")]])) {
        stop_arg("Cohort ", label, ": ", file, " is damaged or was changed after it was ",
                 "written: its ", if (size != expected) {
                   paste0("size (", format(size, scientific = FALSE), " bytes) differs from ",
                          "the ", format(expected, scientific = FALSE), " bytes")
                 } else {
                   "checksum differs from the one"
                 }, " that ", files[["header.txt"]], " records.")
      }
    }
  }
  scores <- read_scores_table(files[["scores.tsv.gz"]], label, version)
  cohort <- structure(list(header = header, scores = scores,
                           variance_file = files[["variance.tsv.gz"]]),
                      class = "quorvin_summaries")
  check_summaries(cohort, label, files[["header.txt"]])
}

# The key=value lines of a header file as a named list (numbers as numbers), with `version`.
# Under version 2 the last line is the checksum of the lines before it, so a header changed by
# hand is refused.
read_summaries_header <- function(file, label) {
  fail <- function(...) stop_arg("Cohort ", label, ": ", file, " ", ...)
  lines <- tryCatch(suppressWarnings(readLines(file, n = 1000L, warn = FALSE)),
                    error = function(e) fail("cannot be read (", conditionMessage(e), ")."))
  first <- if (length(lines) > 0L) lines[1L] else ""
  version <- suppressWarnings(as.integer(sub("^# quorvin-summaries ", "", first)))
  if (!grepl("^# quorvin-summaries [0-9]+$", first) || !version %in% 1:2) {
    fail("is not the header of summaries of version 1 or 2 (its first line is \"",
         substr(first, 1L, 60L), "\").")
  }
  body <- lines[-1L]
  if (version >= 2L) {
    last <- length(lines)
    sealed <- last >= 2L && identical(lines[last], paste0("header_digest=",
                                                          header_digest(lines[-last])))
    if (!sealed) {
      fail("is damaged or was changed after it was written (its last line is not the ",
           "checksum of the lines before it).")
    }
    body <- lines[-c(1L, last)]
  }
  body <- body[nzchar(body)]
  bad <- !grepl("^[a-z_]+=", body)
  if (any(bad)) {
    fail("has a line that is not key=value: \"", substr(body[bad][1L], 1L, 60L), "\".")
  }
  keys <- sub("=.*$", "", body)
  if (anyDuplicated(keys)) {
    fail("gives ", keys[duplicated(keys)][1L], " twice.")
  }
  header <- stats::setNames(as.list(sub("^[^=]*=", "", body)), keys)
  numeric_keys <- intersect(c("n", "cases", "events", "strata", "sets", "dispersion",
                              "scores_bytes", "variance_bytes"), keys)
  for (key in numeric_keys) {
    value <- suppressWarnings(as.numeric(header[[key]]))
    if (is.na(value) && !identical(header[[key]], "NaN")) {
      fail("gives ", key, " = \"", substr(header[[key]], 1L, 40L), "\", not a number.")
    }
    header[[key]] <- value
  }
  for (key in intersect(c("intercept", "weighted"), keys)) {
    if (!header[[key]] %in% c("TRUE", "FALSE")) {
      fail("gives ", key, " = \"", substr(header[[key]], 1L, 40L), "\", not TRUE or FALSE.")
    }
    header[[key]] <- header[[key]] == "TRUE"
  }
  if (version >= 2L) {
    for (key in c("scores_bytes", "scores_digest", "variance_bytes", "variance_digest")) {
      if (is.null(header[[key]])) fail("does not give ", key, ".")
    }
  }
  header$version <- version
  header
}

# The checksum that closes a header of version 2: the digest of its lines before it.
header_digest <- function(lines) {
  .Call(quorvinDigestMemory, charToRaw(enc2utf8(paste0(lines, "\n", collapse = ""))))
}

# The scores table of a file: a header line, then six tab-separated fields a row. Version 2
# writes missing values (alleles not given, carriers of a constant marker) as empty fields,
# so every name stands for itself; version 1 wrote them as NA.
read_scores_table <- function(file, label, version) {
  fail <- function(...) stop_arg("Cohort ", label, ": ", file, " ", ...)
  connection <- gzfile(file, "r")
  on.exit(close(connection))
  lines <- tryCatch(withCallingHandlers(readLines(connection, encoding = "UTF-8"),
                                        warning = function(w) stop(conditionMessage(w))),
                    error = function(e) {
                      fail("cannot be read whole as a gzipped table (", conditionMessage(e),
                           "): it is damaged or cut short.")
                    })
  columns <- c("set", "marker", "effect", "other", "score", "carriers")
  if (length(lines) == 0L || !identical(lines[1L], paste(columns, collapse = "\t"))) {
    fail("does not start with the header line of a scores table (the tab-separated ",
         "columns ", paste(columns, collapse = ", "), ").")
  }
  fields <- strsplit(paste0(lines[-1L], "\t."), "\t", fixed = TRUE)
  wrong <- which(lengths(fields) != 7L)
  if (length(wrong) > 0L) {
    fail("has ", lengths(fields)[wrong[1L]] - 1L, " fields in line ", wrong[1L] + 1L,
         ", not 6.")
  }
  cells <- matrix(unlist(fields, use.names = FALSE), nrow = 7L)
  missing_value <- if (version >= 2L) "" else "NA"
  text <- function(row) {
    out <- cells[row, ]
    out[out == missing_value] <- NA_character_
    out
  }
  scores <- data.frame(set = cells[1L, ], marker = cells[2L, ], effect = text(3L),
                       other = text(4L), score = table_numbers(cells[5L, ], fail, "score", 1L),
                       carriers = table_numbers(text(6L), fail, "carriers", 1L,
                                                missing = TRUE),
                       stringsAsFactors = FALSE)
  scores$carriers <- as.integer(scores$carriers)
  scores
}

# The numbers of a column of a table read as text, refusing any that is not a finite number
# (and, with `missing`, not NA), naming the row; `offset` is the lines before the first row.
table_numbers <- function(values, fail, column, offset, missing = FALSE) {
  numbers <- suppressWarnings(as.numeric(values))
  bad <- if (missing) !is.na(values) & !is.finite(numbers) else !is.finite(numbers)
  if (any(bad)) {
    at <- which(bad)[1L]
    fail("holds \"", substr(values[at], 1L, 40L), "\" as ", column, " in line ",
         at + offset, ", not a finite number.")
  }
  numbers
}

# A cohort's summaries checked before they are combined: header values of the right kind, in
# range and consistent with the rows (a foreign or damaged header must not move W), and a
# scores table of the written columns with finite scores. `source` names the header's file.
check_summaries <- function(cohort, label, source = "its header") {
  header <- cohort$header
  scores <- cohort$scores
  fail <- function(...) stop_arg("Cohort ", label, ": ", source, " ", ...)
  if (!is.list(header) || !is.data.frame(scores) ||
      !all(c("set", "marker", "effect", "other", "score", "carriers") %in% names(scores))) {
    stop_arg("Cohort ", label, " is not a complete \"quorvin_summaries\" object (a header ",
             "and a scores table of the columns set, marker, effect, other, score and ",
             "carriers).")
  }
  model <- header$model
  if (!is.character(model) || length(model) != 1L ||
      !model %in% c("gaussian", "binomial", "cox")) {
    fail("gives model = \"", paste(model, collapse = " "), "\", not gaussian, binomial or cox.")
  }
  number <- function(key, low, high = Inf, whole = TRUE) {
    value <- header[[key]]
    if (is.null(value)) fail("does not give ", key, ", which a ", model, " model needs.")
    ok <- is.numeric(value) && length(value) == 1L && is.finite(value) && value >= low &&
      value <= high && (!whole || value == round(value))
    if (!ok) {
      fail("gives ", key, " = ", paste(format(value), collapse = " "), ", not ",
           if (whole) "a whole number" else "a finite number", " ",
           if (is.finite(high)) paste0("from ", low, " to ", high) else
             if (whole) paste("of at least", low) else "above 0", ".")
    }
    invisible(value)
  }
  n <- number("n", 1)
  if (model == "binomial") number("cases", 1, n - 1)
  if (model == "cox") {
    number("events", 1, n)
    if (!identical(header$ties, "efron") && !identical(header$ties, "breslow")) {
      fail("gives ties = \"", paste(header$ties, collapse = " "), "\", not efron or breslow.")
    }
  }
  if (model == "gaussian") {
    number("dispersion", .Machine$double.xmin, whole = FALSE)
  }
  if (!is.null(header$strata)) number("strata", 1, n)
  # (An object may have been cut to some of its sets; a file may not.)
  if (!is.null(header$sets) && !identical(source, "its header")) {
    found <- length(unique(scores$set))
    if (number("sets", 0) != found) {
      fail("gives sets = ", header$sets, ", but its scores table holds ", found, " set",
           if (found != 1L) "s", ".")
    }
  }
  if (!is.numeric(scores$score) || !all(is.finite(scores$score))) {
    stop_arg("Cohort ", label, ": its scores table holds a score that is not a finite number.")
  }
  carriers <- scores$carriers
  if (!is.numeric(carriers) || any(!is.na(carriers) & (carriers < 0 | carriers > n))) {
    stop_arg("Cohort ", label, ": its scores table holds carriers outside 0 to n = ", n, ".")
  }
  if (anyNA(scores$set) || anyNA(scores$marker) ||
      anyDuplicated(paste(scores$set, scores$marker, sep = "\t"))) {
    stop_arg("Cohort ", label, ": its scores table names a marker twice in a set, or a ",
             "set or marker not at all.")
  }
  cohort
}

# Per cohort, the sign (+1 or -1) of each of its markers that aligns its effect allele with
# the marker's first cohort that gives alleles. A marker whose alleles some of its cohorts give
# and others do not is refused unless `unchecked` is "allow"; the attributes `unchecked` and
# `mixed` count the markers of two or more cohorts combined without all their alleles, and
# those among them with alleles in some cohorts only.
allele_signs <- function(cohorts, unchecked = "refuse") {
  reference <- list(effect = character(0), other = character(0), cohort = character(0))
  known <- character(0)
  signs <- list()
  holders <- list()
  for (label in names(cohorts)) {
    scores <- cohorts[[label]]$scores
    first <- !duplicated(scores$marker)
    markers <- scores$marker[first]
    effect <- toupper(scores$effect[first])
    other <- toupper(scores$other[first])
    sign <- rep(1, length(markers))
    given <- !is.na(effect) & !is.na(other)
    at <- match(markers, known)
    compared <- given & !is.na(at)
    same <- compared & effect == reference$effect[at] & other == reference$other[at]
    swapped <- compared & effect == reference$other[at] & other == reference$effect[at]
    bad <- compared & !same & !swapped
    if (any(bad)) {
      j <- which(bad)[1L]
      stop_arg("Marker ", markers[j], " of cohort ", label, " has the alleles ", effect[j],
               "/", other[j], " (effect/other), cohort ", reference$cohort[at[j]], " ",
               reference$effect[at[j]], "/", reference$other[at[j]], ": they cannot be ",
               "aligned.")
    }
    sign[swapped] <- -1
    holders[[label]] <- list(markers = markers, given = given)
    new <- given & is.na(at)
    known <- c(known, markers[new])
    reference$effect <- c(reference$effect, effect[new])
    reference$other <- c(reference$other, other[new])
    reference$cohort <- c(reference$cohort, rep(label, sum(new)))
    signs[[label]] <- stats::setNames(sign, markers)
  }
  # A marker held by two or more cohorts is combined unchecked unless every one of them gives
  # its alleles; where some do and others do not, its sign in the others is a guess.
  held <- unlist(lapply(holders, `[[`, "markers"), use.names = FALSE)
  gave <- unlist(lapply(holders, `[[`, "given"), use.names = FALSE)
  owner <- rep(names(holders), vapply(holders, function(h) length(h$markers), integer(1)))
  ids <- unique(held)
  code <- match(held, ids)
  holding <- tabulate(code, length(ids))
  giving <- tabulate(code[gave], length(ids))
  mixed <- giving > 0L & giving < holding
  if (any(mixed) && unchecked == "refuse") {
    j <- which(mixed)[1L]
    rows <- code == j
    given_in <- owner[rows & gave]
    lacking <- owner[rows & !gave]
    stop_arg("Marker ", ids[j], " has its alleles in cohort", if (length(given_in) > 1L) "s",
             " ", enumerate(given_in), " but not in cohort", if (length(lacking) > 1L) "s", " ",
             enumerate(lacking), ", so its score there cannot be aligned",
             if (sum(mixed) > 1L) paste0(" (", sum(mixed), " markers are like it)"),
             ". Give quorvin_summaries() those cohorts' `alleles`, or combine them unchecked ",
             "with `unchecked_alleles = \"allow\"`.")
  }
  structure(signs, unchecked = sum(holding >= 2L & giving < holding), mixed = sum(mixed))
}

# The factor each cohort's variance is multiplied by: 1, but under the linear model the pooled
# dispersion over the cohort's own.
variance_scale <- function(cohorts, model) {
  scale <- stats::setNames(rep(1, length(cohorts)), names(cohorts))
  if (model != "gaussian") {
    return(scale)
  }
  dispersion <- vapply(cohorts, function(cohort) as.numeric(cohort$header$dispersion),
                       double(1))
  n <- vapply(cohorts, function(cohort) as.numeric(cohort$header$n), double(1))
  pooled <- sum(dispersion * n) / sum(n)
  ifelse(dispersion > 0, pooled / dispersion, 0)
}

# Integer codes of the cohorts' sets and markers, over all cohorts in the order they first
# appear: per cohort, `set` and `marker` (one per row of its scores table).
meta_codes <- function(cohorts) {
  sets <- unique(unlist(lapply(cohorts, function(cohort) unique(cohort$scores$set)),
                        use.names = FALSE))
  markers <- unique(unlist(lapply(cohorts, function(cohort) unique(cohort$scores$marker)),
                           use.names = FALSE))
  codes <- lapply(cohorts, function(cohort) {
    list(set = match(cohort$scores$set, sets), marker = match(cohort$scores$marker, markers))
  })
  list(sets = sets, markers = markers, codes = codes)
}

# Refuses a cohort that holds a marker (in any of its sets) but leaves it out of a set whose
# namesake in another cohort holds it. One pass over all (set, marker) pairs, by their codes.
check_set_definitions <- function(cohorts, codes) {
  width <- length(codes$markers) + 1
  key <- function(code) code$set * width + code$marker
  all_keys <- unlist(lapply(codes$codes, key), use.names = FALSE)
  owner <- rep(seq_along(cohorts), vapply(codes$codes, function(code) length(code$set),
                                          integer(1)))
  first <- !duplicated(all_keys)
  first_keys <- all_keys[first]
  first_owner <- owner[first]
  first_set <- first_keys %/% width
  first_marker <- first_keys %% width
  for (k in seq_along(cohorts)) {
    code <- codes$codes[[k]]
    outside <- first_set %in% code$set & first_marker %in% code$marker &
      !(first_keys %in% key(code))
    if (any(outside)) {
      j <- which(outside)[1L]
      set <- codes$sets[first_set[j]]
      marker <- codes$markers[first_marker[j]]
      stop_arg("Cohort ", names(cohorts)[k], " defines set ", set, " differently: it holds ",
               "marker ", marker, " but leaves it out of ", set, ", which cohort ",
               names(cohorts)[first_owner[j]], "'s set ", set, " holds.")
    }
  }
  invisible(NULL)
}

# The consecutive blocks (a block number per element) of elements of the given `sizes` that
# sum to at most `budget`, at least one element a block.
consecutive_blocks <- function(sizes, budget) {
  blocks <- integer(length(sizes))
  block <- 1L
  filled <- 0
  for (i in seq_along(sizes)) {
    if (filled > 0 && filled + sizes[i] > budget) {
      block <- block + 1L
      filled <- 0
    }
    blocks[i] <- block
    filled <- filled + sizes[i]
  }
  blocks
}

# The pairs (i, j), i >= j, of the lower triangle (diagonal included) of sets of the given
# sizes, in the order quorvin_summaries() writes them (column by column), with the set (its
# index in `sizes`) of each pair.
lower_pairs <- function(sizes) {
  set <- rep(seq_along(sizes), sizes)
  j <- sequence(sizes)
  from <- sizes[set] - j + 1L
  list(set = rep(set, from), i = sequence(from, from = j), j = rep(j, from))
}

# The combined scores and variances of all sets, tested a block of consecutive sets at a time.
# A set's markers over all cohorts are its markers in the first cohort that holds it, then
# those the next cohorts add; each cohort's scores rows get the index of their marker among
# them. The sums over the cohorts follow the cohorts' order, and a block's variance entries
# are added into one vector that holds its sets' matrices one after the other.
meta_combine <- function(cohorts, codes, signs, scale, tolerance,
                         block_entries = meta_block_entries) {
  K <- length(codes$sets)
  width <- length(codes$markers) + 1
  # All cohorts' scores rows, set by set (stably: cohorts in order, then each cohort's order).
  stacked_set <- unlist(lapply(codes$codes, `[[`, "set"), use.names = FALSE)
  stacked_key <- stacked_set * width +
    unlist(lapply(codes$codes, `[[`, "marker"), use.names = FALSE)
  ordered <- order(stacked_set, method = "radix")
  union_key <- stacked_key[ordered][!duplicated(stacked_key[ordered])]
  union_set <- as.integer(union_key %/% width)
  size <- tabulate(union_set, K)
  union_start <- cumsum(c(0L, size))[seq_len(K)]
  # Per cohort: the union index (over all sets) of each scores row, and the sets in its
  # order with the first row and the size of each.
  per_cohort <- lapply(seq_along(cohorts), function(k) {
    code <- codes$codes[[k]]
    starts <- which(c(TRUE, code$set[-1L] != code$set[-length(code$set)]))
    local_sets <- code$set[starts]
    if (anyDuplicated(local_sets)) {
      stop_arg("The scores table of cohort ", names(cohorts)[k], " does not hold each ",
               "set's rows together, as quorvin_summaries() writes them.")
    }
    list(union = match(code$set * width + code$marker, union_key), sets = local_sets,
         starts = starts, sizes = diff(c(starts, length(code$set) + 1L)),
         position = match(seq_len(K), local_sets),
         sign = signs[[k]][match(cohorts[[k]]$scores$marker, names(signs[[k]]))])
  })
  # Scores, carriers and observations summed over the cohorts.
  s <- numeric(length(union_key))
  carriers <- numeric(length(union_key))
  observed <- numeric(length(union_key))
  present <- integer(K)
  members <- integer(K)
  for (k in seq_along(cohorts)) {
    scores <- cohorts[[k]]$scores
    at <- per_cohort[[k]]$union
    s[at] <- s[at] + scores$score * per_cohort[[k]]$sign
    carriers[at] <- carriers[at] + scores$carriers
    observed[at] <- observed[at] + as.numeric(cohorts[[k]]$header$n)
    present[per_cohort[[k]]$sets] <- present[per_cohort[[k]]$sets] + 1L
    members <- members + tabulate(codes$codes[[k]]$set, K)
  }
  readers <- list()
  on.exit(lapply(readers, function(reader) reader$close()), add = TRUE)
  for (k in seq_along(cohorts)) {
    readers[[k]] <- variance_reader(cohorts[[k]], names(cohorts)[k], per_cohort[[k]])
  }
  W <- numeric(K)
  rank <- integer(K)
  slot <- integer(K)
  blocks <- consecutive_blocks(as.numeric(size)^2, block_entries)
  for (block in split(seq_len(K), blocks)) {
    offset <- cumsum(c(0, as.numeric(size[block])^2))
    V <- numeric(offset[length(offset)])
    slot[block] <- seq_along(block)
    for (k in seq_along(cohorts)) {
      wanted <- per_cohort[[k]]$position[block]
      wanted <- wanted[!is.na(wanted)]
      if (length(wanted) == 0L) next
      entries <- readers[[k]]$take(wanted)
      sign <- per_cohort[[k]]$sign
      value <- entries$value * scale[[k]] * sign[entries$row_i] * sign[entries$row_j]
      set <- per_cohort[[k]]$sets[entries$position]
      local_i <- per_cohort[[k]]$union[entries$row_i] - union_start[set]
      local_j <- per_cohort[[k]]$union[entries$row_j] - union_start[set]
      p <- size[set]
      base <- offset[slot[set]]
      at <- base + (local_j - 1) * p + local_i
      V[at] <- V[at] + value
      off <- local_i != local_j
      at <- (base + (local_i - 1) * p + local_j)[off]
      V[at] <- V[at] + value[off]
    }
    for (g in block) {
      p <- size[g]
      rows <- union_start[g] + seq_len(p)
      statistic <- summary_statistic(s[rows],
                                     matrix(V[offset[slot[g]] + seq_len(p * p)], p, p),
                                     tolerance)
      W[g] <- statistic$W
      rank[g] <- statistic$rank
    }
  }
  for (reader in readers) reader$finish()
  list(size = size, W = W, rank = rank, coverage = members / (size * present),
       cohorts = present, union_set = union_set, carriers = carriers, observed = observed)
}

# Gives a cohort's variance entries of some of its sets (their positions among its sets):
# from the variance data frame of a summaries object, or streamed from its file, which holds
# each set's entries together, the sets in the order of the scores table and p (p + 1) / 2
# entries for a set of p markers, as quorvin_summaries() writes them. Entries read ahead of
# the sets asked for wait in a buffer, so a cohort whose sets come in another order than the
# first cohort's combines too. Each entry comes with the rows of its two markers in the
# cohort's scores table.
variance_reader <- function(cohort, label, layout) {
  scores <- cohort$scores
  counts <- layout$sizes * (layout$sizes + 1L) / 2
  set_names <- scores$set[layout$starts]
  locate <- function(entries) {
    # The markers by the written order of each set's pairs, checked; by name where the
    # entries come in another order within their sets.
    position <- entries$position
    runs <- which(c(TRUE, position[-1L] != position[-length(position)]))
    pairs <- lower_pairs(layout$sizes[position[runs]])
    first_row <- layout$starts[position[runs]][pairs$set]
    entries$row_i <- first_row + pairs$i - 1L
    entries$row_j <- first_row + pairs$j - 1L
    if (length(entries$row_i) != length(position) ||
        any(scores$marker[entries$row_i] != entries$marker_i) ||
        any(scores$marker[entries$row_j] != entries$marker_j)) {
      key <- function(position, marker) paste(position, marker, sep = "\r")
      rows <- key(rep(seq_along(layout$sets), layout$sizes), scores$marker)
      entries$row_i <- match(key(position, entries$marker_i), rows)
      entries$row_j <- match(key(position, entries$marker_j), rows)
      if (anyNA(entries$row_i) || anyNA(entries$row_j)) {
        stop_arg("Cohort ", label, ": the variance table ", cohort$variance_file %||% "",
                 if (!is.null(cohort$variance_file)) " ",
                 "names a marker that its scores table does not hold in the same set.")
      }
    }
    entries
  }
  if (is.null(cohort$variance_file)) {
    variance <- cohort$variance
    position <- match(variance$set, set_names)
    if (anyNA(position)) {
      stop_arg("The variance table of cohort ", label, " names a set that its scores table ",
               "does not hold.")
    }
    by_set <- split(seq_along(position), factor(position, seq_along(set_names)))
    if (any(lengths(by_set) != counts)) {
      stop_arg("The variance table of cohort ", label, " does not hold p (p + 1) / 2 ",
               "entries for each set of p markers.")
    }
    if (!is.numeric(variance$value) || !all(is.finite(variance$value))) {
      stop_arg("Cohort ", label, ": its variance table holds a value that is not a finite ",
               "number.")
    }
    take <- function(wanted) {
      rows <- unlist(by_set[wanted], use.names = FALSE)
      locate(list(position = rep(wanted, counts[wanted]), value = variance$value[rows],
                  marker_i = variance$marker_i[rows], marker_j = variance$marker_j[rows]))
    }
    return(list(take = take, close = function() invisible(NULL),
                finish = function() invisible(NULL)))
  }
  path <- cohort$variance_file
  fail <- function(...) stop_arg("Cohort ", label, ": ", path, " ", ...)
  connection <- gzfile(path, "r")
  state <- new.env(parent = emptyenv())
  state$open <- TRUE
  close_reader <- function() {
    if (state$open) {
      close(connection)
      state$open <- FALSE
    }
    invisible(NULL)
  }
  # A damaged stream is an error naming the file, not the connection's warning.
  reading <- function(expr) {
    tryCatch(withCallingHandlers(expr, warning = function(w) stop(conditionMessage(w))),
             error = function(e) {
               close_reader()
               fail("cannot be read as a gzipped table of variances (", conditionMessage(e),
                    "): it is damaged or cut short.")
             })
  }
  if (!identical(reading(readLines(connection, n = 1L)), "set\tmarker_i\tmarker_j\tvalue")) {
    close_reader()
    fail("does not start with the header line of a variance table (the tab-separated ",
         "columns set, marker_i, marker_j, value).")
  }
  state$next_set <- 1L
  state$buffer <- NULL
  state$rows <- 0
  read_through <- function(last) {
    from <- state$next_set
    expected <- sum(counts[from:last])
    chunk <- reading(scan(connection, what = list(set = "", marker_i = "", marker_j = "",
                                                  value = ""),
                          sep = "\t", quote = "", na.strings = character(0), nmax = expected,
                          quiet = TRUE, comment.char = "", multi.line = FALSE,
                          blank.lines.skip = FALSE))
    position <- rep(from:last, counts[from:last])
    if (length(chunk$set) != expected || any(chunk$set != set_names[position])) {
      close_reader()
      fail("does not hold the entries of the sets of its scores table in their order (each ",
           "set's p (p + 1) / 2 entries together), as quorvin_summaries() writes them.")
    }
    value <- table_numbers(chunk$value, function(...) {
      close_reader()
      fail(...)
    }, "value", state$rows + 1L)
    state$rows <- state$rows + expected
    chunk <- list(position = position, value = value, marker_i = chunk$marker_i,
                  marker_j = chunk$marker_j)
    state$next_set <- last + 1L
    state$buffer <- if (is.null(state$buffer)) chunk else Map(c, state$buffer, chunk)
  }
  # Once every set is read, nothing may follow: rows of a set that the scores table lacks.
  finish <- function() {
    if (state$next_set <= length(counts)) read_through(length(counts))
    rest <- reading(readLines(connection, n = 1L))
    if (length(rest) > 0L) {
      close_reader()
      fail("holds rows after those of the sets of its scores table (of a set \"",
           substr(sub("\t.*$", "", rest), 1L, 40L), "\" that the scores table lacks).")
    }
    invisible(NULL)
  }
  take <- function(wanted) {
    last <- max(wanted)
    if (last >= state$next_set) {
      read_through(last)
    }
    buffer <- state$buffer
    chosen <- buffer$position %in% wanted
    if (all(chosen)) {
      state$buffer <- NULL
      return(locate(buffer))
    }
    state$buffer <- lapply(buffer, `[`, !chosen)
    locate(lapply(buffer, `[`, chosen))
  }
  list(take = take, close = close_reader, finish = finish)
}

# The rules of the combined table's calibration note, from the null study of the
# meta-analysis (validation/meta-note.R and meta-note.md: three cohorts, sets of 5 markers in
# linkage disequilibrium, rate / alpha at 0.01 and 1e-3). Under the gaussian model the
# chi-square held its level (0.98 and 0.94 times alpha over all sets), so it gets no note;
# with a smaller outcome share of 20% neither (1.08 and 1.40). Below 20% it rejected up to
# twice too often at 1e-3 where E (the expected carriers of the set's rarest sparse marker in
# the smaller outcome group) was below 5, and 1.4 times above (14% cases); below 12% it failed
# at every E below 20 (2.2 to 8.2 times alpha at 1e-3, more the fewer the cases).
meta_unbalanced <- 0.2
meta_expected <- 5
meta_rare_share <- 0.12
meta_expected_rare <- 20

# The calibration column of the combined table and its one message: the notes of the
# meta-analysis's rules above for the binomial model, and under Cox the rules of quorvin()'s
# model-based chi-square (not studied on combined cohorts). Each set's E is counted from its
# markers' carriers summed over the cohorts, and the outcome's share from the summed cases (or
# events) and observations. The summaries allow no other p-value, so the note says where the
# chi-square is not to be trusted and offers no other kind.
meta_calibration <- function(model, n, cases, events, combined, tested) {
  if (!any(tested)) {
    return(ifelse(tested, "", NA_character_))
  }
  share <- switch(model, binomial = min(cases, n - cases) / n, cox = events / n, 1)
  carriers <- combined$carriers
  sparse <- !is.na(carriers) & carriers < sparse_share * combined$observed
  fewest <- rep(Inf, length(tested))
  if (any(sparse)) {
    least <- tapply(carriers[sparse], combined$union_set[sparse], min)
    fewest[as.integer(names(least))] <- least
  }
  expected <- (share * fewest)[tested]
  rank <- combined$rank[tested]
  notes <- character(0)
  covers <- list()
  shown <- function(E) {
    paste0(format(signif(min(E), 2)), ": ", format(round(min(E) / share)), " carriers times ",
           if (model == "cox") "the share of events " else "the smaller outcome share ",
           format(signif(share, 2)))
  }
  limits <- paste0("the summaries allow no other p-value (see Limits in ",
                   "?quorvin_summaries), so read these sets' p-values as too small.")
  if (model == "binomial" && share < meta_unbalanced) {
    edge <- if (share < meta_rare_share) meta_expected_rare else meta_expected
    if (any(expected < edge)) {
      covers$sparse_asymptotic <- expected < edge
      notes["sparse_asymptotic"] <- paste0(
        "the combined p_value is anti-conservative when a marker has fewer than ", edge,
        " expected carriers in the smaller outcome group with ",
        if (share < meta_rare_share) "under 12%" else "under 20%", " of cases or controls ",
        "(here ", shown(expected[covers$sparse_asymptotic]), "): the null study of the ",
        "meta-analysis measured up to ", if (share < meta_rare_share) "8" else "2",
        " times alpha at 1e-3; ", limits)
    }
  }
  if (model == "cox" && any(expected < expected_cox_model)) {
    covers$cox_model_sparse <- expected < expected_cox_model
    notes["cox_model_sparse"] <- paste0(
      "the combined p_value is anti-conservative when a marker has fewer than ",
      expected_cox_model, " expected carrier events (here ",
      shown(expected[covers$cox_model_sparse]), "), as quorvin()'s model-based chi-square ",
      "was in its saddlepoint study (up to 13 times alpha at 1e-4); ", limits)
  }
  if (model == "cox" && any(rank >= large_rank * events)) {
    covers$cox_model_large <- rank >= large_rank * events
    notes["cox_model_large"] <- paste0(
      "the combined p_value is anti-conservative for a set whose rank is a tenth of the ",
      "number of events or more (here ", max(rank), " against ", events, "); ", limits)
  }
  limit <- if (model == "cox") events else n - 1
  if (any(rank >= limit)) {
    covers$saturated <- rank >= limit
    notes["saturated"] <- paste0(
      "a set of rank ", max(rank), " reaches the number of ",
      if (model == "cox") "events" else "observations less one", " (", limit, "): its W ",
      "is the same whatever the outcome, so its p-value means nothing.")
  }
  notes <- structure(notes, covers = covers)
  if (length(notes) > 0L) {
    concerned <- vapply(covers, sum, numeric(1))
    counted <- paste0(" [", ifelse(concerned == sum(tested), "every set",
                                   paste(concerned, "of", sum(tested), "sets")),
                      ", marked \"", names(notes), "\" in column calibration]")
    message(structure(class = c("quorvin_calibration", "message", "condition"), list(
      message = paste0("Calibration note of the meta-analysis: ",
                       paste0(notes, counted, collapse = " Also, "), "\n"),
      call = NULL)))
  }
  calibration_column(notes, tested)
}

# W and its rank from a score vector and its variance, on the correlation scale.
summary_statistic <- function(s, V, tolerance) {
  d <- diag(V)
  keep <- d > 0
  if (!any(keep)) {
    return(list(W = 0, rank = 0L))
  }
  root <- sqrt(d[keep])
  t <- s[keep] / root
  C <- V[keep, keep, drop = FALSE] / outer(root, root)
  decomposition <- eigen(C, symmetric = TRUE)
  kept <- decomposition$values > tolerance * decomposition$values[1L]
  z <- crossprod(decomposition$vectors[, kept, drop = FALSE], t)
  list(W = sum(z^2 / decomposition$values[kept]), rank = sum(kept))
}

#' @rdname quorvin_meta
#' @param x A `"quorvin_meta"` table.
#' @param top The number of sets to print, smallest p-values first.
#' @param digits Significant digits.
#' @export
print.quorvin_meta <- function(x, top = 10, digits = 3, ...) {
  model <- attr(x, "model")
  count <- attr(x, "events") %||% attr(x, "cases")
  cat("Quorvin meta-analysis: ", length(attr(x, "cohorts")), " cohort",
      if (length(attr(x, "cohorts")) != 1L) "s", " (", paste(attr(x, "cohorts"),
                                                             collapse = ", "), "), ",
      model_label(model), " model, n = ", attr(x, "n"),
      if (!is.null(count)) paste0(", ", if (model == "cox") "events" else "cases", " = ", count),
      "\n", sep = "")
  tested <- sum(x$rank > 0L)
  cat(nrow(x), " set", if (nrow(x) != 1L) "s", ", ", tested, " tested; chi-square p-values ",
      "of the model-based variance, ", attr(x, "adjust"), " adjusted\n", sep = "")
  table <- as.data.frame(unclass(x), stringsAsFactors = FALSE)
  table <- table[order(table$p_value, na.last = TRUE), , drop = FALSE]
  shown <- utils::head(table, top)
  rownames(shown) <- NULL
  numeric_columns <- vapply(shown, is.double, logical(1))
  shown[numeric_columns] <- lapply(shown[numeric_columns], signif, digits = digits)
  print(shown)
  if (nrow(table) > top) {
    cat("... ", nrow(table) - top, " more set", if (nrow(table) - top != 1L) "s", "\n",
        sep = "")
  }
  invisible(x)
}

#' Tidy and glance a meta-analysis table
#'
#' `tidy()` gives the per-set table with the column names of broom (`statistic`, `df`,
#' `p.value`, `p.adjusted`); `glance()` a one-row summary of the meta-analysis.
#'
#' @param x A `"quorvin_meta"` table from [quorvin_meta()].
#' @param ... Not used.
#' @return A tibble when tibble is installed, otherwise a data frame. `glance()` has the
#'   columns `cohorts`, `nobs`, `cases`, `events`, `sets`, `tested` and `model`.
#' @examples
#' data(quorvin_example)
#' half <- rep(1:2, length.out = length(quorvin_example$trait))
#' combined <- quorvin_meta(
#'   a = quorvin_summaries(quorvin_example$trait[half == 1],
#'                         quorvin_example$genotypes[half == 1, ], quorvin_example$sets,
#'                         model = "gaussian"),
#'   b = quorvin_summaries(quorvin_example$trait[half == 2],
#'                         quorvin_example$genotypes[half == 2, ], quorvin_example$sets,
#'                         model = "gaussian"))
#' if (requireNamespace("generics", quietly = TRUE)) {
#'   generics::tidy(combined)
#'   generics::glance(combined)
#' }
#' @name quorvin_meta-tidiers
NULL

#' @rdname quorvin_meta-tidiers
#' @exportS3Method generics::tidy
tidy.quorvin_meta <- function(x, ...) {
  table <- as.data.frame(unclass(x), stringsAsFactors = FALSE)
  renamed <- c(W = "statistic", rank = "df", p_value = "p.value", p_adjusted = "p.adjusted")
  names(table) <- ifelse(names(table) %in% names(renamed), renamed[names(table)],
                         names(table))
  as_tibble_if_available(table)
}

#' @rdname quorvin_meta-tidiers
#' @exportS3Method generics::glance
glance.quorvin_meta <- function(x, ...) {
  out <- data.frame(cohorts = length(attr(x, "cohorts")), nobs = attr(x, "n") %||% NA_real_,
                    cases = attr(x, "cases") %||% NA_real_,
                    events = attr(x, "events") %||% NA_real_, sets = nrow(x),
                    tested = sum(x$rank > 0L), model = attr(x, "model"),
                    stringsAsFactors = FALSE)
  as_tibble_if_available(out)
}
