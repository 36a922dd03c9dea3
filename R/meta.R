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
#' are the same in any block. The calibration note of [quorvin()] applies
#' to the combined table as to the chi-square of the model-based variance of a pooled
#' analysis: each set's expected carriers come from its markers' carriers summed over the
#' cohorts that hold them and the summed numbers of cases or events, the message says which
#' notes apply, and the column `calibration` marks the sets each concerns. The note on skewed
#' residuals of the linear model needs the residuals and is not given.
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
#' @return A data frame of class `c("quorvin_meta", "data.frame")`, one row per set (in the
#'   order the sets first appear among the cohorts), with `set`, `size` (the markers of the
#'   set over all cohorts), `W`, `rank`, `p_value`, `p_adjusted`, `coverage` (the share of the
#'   set's marker and cohort pairs, over the cohorts contributing, that are present),
#'   `cohorts` (the number of cohorts contributing to the set) and `calibration` (the
#'   calibration notes that concern the set, see Details). Its attributes: `model`, `n`
#'   (the observations over all cohorts), `cases` or `events`, `cohorts` (the cohorts' names),
#'   `tolerance` and `adjust`.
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
quorvin_meta <- function(..., tolerance = sqrt(.Machine$double.eps), adjust = "BH") {
  inputs <- list(...)
  if (length(inputs) == 0L) {
    stop_arg("`...` must hold the summaries of at least one cohort.")
  }
  tolerance <- check_tolerance(tolerance)
  adjust <- check_choice(adjust, stats::p.adjust.methods, "adjust")
  labels <- names(inputs) %||% rep("", length(inputs))
  cohorts <- lapply(seq_along(inputs), function(k) {
    input <- inputs[[k]]
    if (is.character(input) && length(input) == 1L && !is.na(input)) {
      if (!nzchar(labels[k])) labels[k] <<- input
      read_summaries(input)
    } else if (inherits(input, "quorvin_summaries")) {
      if (!nzchar(labels[k])) labels[k] <<- paste("cohort", k)
      input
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
  signs <- allele_signs(cohorts)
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
  structure(result, class = c("quorvin_meta", "data.frame"), model = model, n = n,
            cases = total("cases"), events = total("events"), cohorts = labels,
            tolerance = tolerance, adjust = adjust)
}

# The number of variance entries (of the combined sets' full matrices) that quorvin_meta()
# forms together: consecutive sets are combined in one block while their entries fit (at
# least one set a block), and each cohort's variance table is read a block at a time, so
# memory is bounded by the block and the scores tables, not by the variance tables. Each
# set's sums are the same in any block.
meta_block_entries <- 2^20

# Reads a directory of summaries: the header, the scores table and the path of the variance
# table, which quorvin_meta() streams a block of sets at a time.
read_summaries <- function(path) {
  files <- file.path(path, c("header.txt", "scores.tsv.gz", "variance.tsv.gz"))
  if (!dir.exists(path) || !all(file.exists(files))) {
    stop_arg("`...`: ", path, " is not a directory of summaries (header.txt, scores.tsv.gz ",
             "and variance.tsv.gz written by quorvin_summaries()).")
  }
  lines <- readLines(files[1L], warn = FALSE)
  version <- sub("^# quorvin-summaries ", "", lines[1L])
  if (!grepl("^# quorvin-summaries ", lines[1L]) || version != "1") {
    stop_arg("`...`: ", files[1L], " is not the header of summaries of version 1 (its first ",
             "line is \"", lines[1L], "\").")
  }
  pairs <- lines[-1L][grepl("=", lines[-1L], fixed = TRUE)]
  keys <- sub("=.*$", "", pairs)
  values <- sub("^[^=]*=", "", pairs)
  header <- stats::setNames(as.list(values), keys)
  for (key in intersect(c("n", "cases", "events", "strata", "sets", "dispersion"), keys)) {
    header[[key]] <- as.numeric(header[[key]])
  }
  scores <- utils::read.delim(gzfile(files[2L]), quote = "", na.strings = "NA",
                              colClasses = c("character", "character", "character",
                                             "character", "numeric", "integer"),
                              comment.char = "")
  structure(list(header = header, scores = scores, variance_file = files[3L]),
            class = "quorvin_summaries")
}

# Per cohort, the sign (+1 or -1) of each of its markers that aligns its effect allele with
# the marker's first cohort that gives alleles.
allele_signs <- function(cohorts) {
  reference <- list(effect = character(0), other = character(0), cohort = character(0))
  known <- character(0)
  signs <- list()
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
    new <- given & is.na(at)
    known <- c(known, markers[new])
    reference$effect <- c(reference$effect, effect[new])
    reference$other <- c(reference$other, other[new])
    reference$cohort <- c(reference$cohort, rep(label, sum(new)))
    signs[[label]] <- stats::setNames(sign, markers)
  }
  signs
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
        stop_arg("The variance table of cohort ", label, " names a marker that its scores ",
                 "table does not hold in the same set.")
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
    take <- function(wanted) {
      rows <- unlist(by_set[wanted], use.names = FALSE)
      locate(list(position = rep(wanted, counts[wanted]), value = variance$value[rows],
                  marker_i = variance$marker_i[rows], marker_j = variance$marker_j[rows]))
    }
    return(list(take = take, close = function() invisible(NULL)))
  }
  path <- cohort$variance_file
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
  if (!identical(readLines(connection, n = 1L), "set\tmarker_i\tmarker_j\tvalue")) {
    close_reader()
    stop_arg("`...`: ", path, " does not start with the header line of a variance table.")
  }
  state$next_set <- 1L
  state$buffer <- NULL
  read_through <- function(last) {
    from <- state$next_set
    expected <- sum(counts[from:last])
    chunk <- scan(connection, what = list(set = "", marker_i = "", marker_j = "", value = 0),
                  sep = "\t", quote = "", na.strings = character(0), nmax = expected,
                  quiet = TRUE, comment.char = "", multi.line = FALSE)
    position <- rep(from:last, counts[from:last])
    if (length(chunk$set) != expected || any(chunk$set != set_names[position])) {
      stop_arg("`...`: ", path, " does not hold the entries of the sets of its scores table ",
               "in their order (each set's p (p + 1) / 2 entries together), as ",
               "quorvin_summaries() writes them.")
    }
    chunk <- list(position = position, value = chunk$value, marker_i = chunk$marker_i,
                  marker_j = chunk$marker_j)
    state$next_set <- last + 1L
    state$buffer <- if (is.null(state$buffer)) chunk else Map(c, state$buffer, chunk)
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
  list(take = take, close = close_reader)
}

# The calibration column of the combined table and its one message, as quorvin() gives them
# for the chi-square of the model-based variance (see calibration_notes()): each set's E is
# counted from its markers' carriers summed over the cohorts, and the outcome's shares from
# the summed cases (or events) and observations.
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
  expected <- share * fewest
  # The rules read the outcome only through its shares and its length.
  count <- switch(model, binomial = cases, cox = events, 0)
  counts <- c(rep(1, count), rep(0, n - count))
  notes <- note_calibration(model, "model", "none", y = counts, status = counts,
                            markers = NULL, sets = lapply(combined$size[tested], seq_len),
                            rank = combined$rank[tested], set_expected = expected[tested])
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
