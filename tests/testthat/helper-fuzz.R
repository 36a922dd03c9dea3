# Adversarial calls of the native routines. A case is one argument list for one routine; cases
# run in child R processes, so that a crash costs the child and not the test session, and
# every case comes back as a list of problems (empty when the call behaved).
#
# A call behaves when it either returns a well-formed result table or signals an R error with a
# real message, prints nothing, warns nothing (a PROTECT imbalance shows up as a warning),
# leaves every argument as it was and leaves R's RNG scope released. A call built only from
# well-formed arguments must succeed, and its table must match a plain-R computation
# (helper-reference.R) and leave the generator where the draws of its kind leave it.

# Data of one fixture: times with ties (usable under every model), events, a binary outcome,
# markers and covariates. Times are multiples of 1/4, so a constant outcome centres to exact
# zeros instead of rounding noise (which W, being scale-free, would blow up into any value).
fuzz_fixture <- function(n = 8L, p = 4L, q = 2L) {
  list(
    n = n, p = p, q = q,
    time = round(4 * stats::rexp(n)) / 4 + 0.25,
    status = as.double(stats::rbinom(n, 1, 0.7)),
    binary = as.double(stats::rbinom(n, 1, 0.5)),
    markers = matrix(stats::rnorm(n * p), n, p),
    covariates = matrix(stats::rnorm(n * q), n, q)
  )
}

# Values of every kind that no argument expects (or that only some accept).
fuzz_general_bad <- function() {
  list(
    "NULL" = NULL, "a string" = "text", "two strings" = c("a", "b"),
    "character(0)" = character(0), "NA_character_" = NA_character_,
    "TRUE" = TRUE, "NA" = NA, "logical(0)" = logical(0), "c(TRUE, FALSE)" = c(TRUE, FALSE),
    "1L" = 1L, "NA_integer_" = NA_integer_, "integer(0)" = integer(0), "1:2" = 1:2,
    "-1L" = -1L, "integer max" = .Machine$integer.max,
    "0" = 0, "1.5" = 1.5, "c(1, 2)" = c(1, 2), "numeric(0)" = numeric(0),
    "NA_real_" = NA_real_, "NaN" = NaN, "Inf" = Inf, "-Inf" = -Inf, "1e308" = 1e308,
    "complex" = 1i, "raw" = as.raw(1), "a factor" = factor("a"),
    "a data frame" = data.frame(a = 1), "an empty data frame" = data.frame(),
    "list()" = list(), "list(1)" = list(1), "an environment" = new.env(),
    "a symbol" = quote(x), "a call" = quote(f(x)), "a function" = function(x) x,
    "an expression" = expression(1), "a pairlist" = pairlist(a = 1),
    "an external pointer" = getNativeSymbolInfo("quorvinRcpp", "Quorvin")$address,
    "a string matrix" = matrix("a", 2, 2)
  )
}

# The rule by which the routines read a flag: length 1, a logical/number/raw, NA counting as
# true. NA when the value cannot be read as a flag.
fuzz_flag <- function(x) {
  if (length(x) != 1L || !typeof(x) %in% c("logical", "integer", "double", "complex", "raw")) {
    return(NA)
  }
  if (is.raw(x)) {
    return(x != as.raw(0))
  }
  v <- as.logical(x)
  is.na(v) || v
}

# The list the routine makes of `sets`, or NULL when as.list() itself fails.
fuzz_set_list <- function(sets) {
  if (typeof(sets) == "list") {
    return(sets)
  }
  tryCatch(as.list(sets), error = function(e) NULL)
}

fuzz_kind <- function(replicate, resampling) {
  flag <- fuzz_flag(replicate)
  if (is.na(flag) || !flag) {
    return("observed")
  }
  if (identical(resampling, "monte carlo")) "monte carlo" else "permutation"
}

# Problems of a returned result table, given the set list it was made from and whether it
# must carry the diagnostic columns.
fuzz_check_table <- function(value, set_list, diagnostics) {
  if (!is.data.frame(value) || !identical(class(value), "data.frame")) {
    return(paste("returned", class(value)[1], "instead of a data frame"))
  }
  columns <- c("W", "rank", if (diagnostics) paste0("d", 0:4))
  if (!identical(names(value), columns)) {
    return(paste("columns", paste(names(value), collapse = ",")))
  }
  problems <- character()
  K <- length(set_list)
  if (nrow(value) != K) problems <- c(problems, sprintf("%d rows for %d sets", nrow(value), K))
  if (!identical(attr(value, "row.names"), seq_len(nrow(value)))) {
    problems <- c(problems, "row names are not the default ones")
  }
  if (!setequal(names(attributes(value)), c("names", "class", "row.names"))) {
    problems <- c(problems, "extra attributes")
  }
  if (!is.double(value$W)) problems <- c(problems, "W is not double")
  if (!is.integer(value$rank)) problems <- c(problems, "rank is not integer")
  for (d in intersect(paste0("d", 0:4), names(value))) {
    if (!is.double(value[[d]])) problems <- c(problems, paste(d, "is not double"))
    if (any(value[[d]] < 0, na.rm = TRUE)) problems <- c(problems, paste(d, "is negative"))
  }
  if (length(problems) == 0L && K > 0L) {
    m <- vapply(set_list, length, integer(1))
    bad <- is.na(value$rank) | value$rank < 0L | value$rank > m
    if (any(bad)) problems <- c(problems, sprintf("rank %d for a set of %d columns",
                                                  value$rank[bad][1], m[bad][1]))
  }
  problems
}

# Problems of the plain list of columns that the batched observed routine returns: the same
# columns as a result table, with nothing but their names as attributes.
fuzz_check_columns <- function(value, set_list, diagnostics) {
  if (!identical(class(value), "list") || !identical(names(attributes(value)), "names")) {
    return(paste("returned", class(value)[1], "instead of a plain list"))
  }
  lengths_ok <- length(unique(lengths(value))) <= 1L
  if (!lengths_ok) {
    return("columns of different lengths")
  }
  if (!identical(names(value)[length(value)], "note") || !is.character(value$note)) {
    return("no character note column last")
  }
  value$note <- NULL
  fuzz_check_table(as.data.frame(value), set_list, diagnostics)
}

# The table a well-formed quorvinRcpp call must return, from the plain-R reference, drawing
# the permutation or multipliers the way the routine does after set.seed(seed). NULL when the
# reference cannot be computed (for example eigen() of a NaN matrix).
fuzz_reference_rcpp <- function(args, seed) {
  set_list <- fuzz_set_list(args$sets)
  if (length(set_list) == 0L) {
    return(data.frame(W = double(), rank = integer()))
  }
  y <- as.vector(args$outcome)
  status <- as.vector(args$status)
  n <- length(y)
  kind <- fuzz_kind(args$replicate, args$resampling)
  set.seed(seed)
  score_y <- y
  score_status <- status
  z <- NULL
  if (kind == "permutation") {
    perm <- ref_permutation(n)
    score_y <- ref_permute(y, perm)
    score_status <- ref_permute(status, perm)
  } else if (kind == "monte carlo") {
    z <- stats::rnorm(n)
  }
  tryCatch(
    ref_stat(y, status, as.matrix(args$markers), as.matrix(args$covariates), set_list,
             model = args$model, variance = args$variance,
             tolerance = as.double(args$tolerance), z = z, score_y = score_y,
             score_status = score_status),
    error = function(e) NULL
  )
}

# The generator state after the draws of one quorvinRcpp call of this kind (none with
# `draws` FALSE), starting from set.seed(seed).
fuzz_expected_seed <- function(n, kind, seed, draws = TRUE) {
  set.seed(seed)
  if (draws) {
    if (kind == "permutation" && n > 1L) stats::runif(n - 1L)
    stats::rnorm(n)
  }
  get(".Random.seed", envir = globalenv())
}

# A problem when `after` (the state right after a quorvinRcpp or quorvinObserve call) is not
# where the call's draws leave the generator.
fuzz_seed_problem <- function(case, after, draws = TRUE) {
  a <- case$args
  kind <- fuzz_kind(a$replicate, a$resampling)
  if (identical(after, fuzz_expected_seed(length(a$outcome), kind, case$seed, draws))) {
    return(character())
  }
  "generator state differs from the draws of the call"
}

fuzz_rcpp_args <- c("outcome", "status", "markers", "covariates", "sets", "replicate", "model",
                    "variance", "resampling", "diagnostics", "tolerance")

# Well-formed alternatives of every argument of quorvinRcpp for a fixture.
fuzz_rcpp_valid <- function(fx) {
  n <- fx$n
  p <- fx$p
  list(
    outcome = list(
      "times" = fx$time, "binary" = fx$binary,
      "named" = stats::setNames(fx$time, sprintf("o%d", seq_len(n))),
      "one-column matrix" = matrix(fx$time),
      # An ALTREP object: R expands it when the routine first reads it.
      "compact sequence" = as.double(seq_len(n))
    ),
    status = list("events" = fx$status, "all events" = rep(1, n), "no events" = rep(0, n)),
    markers = list(
      "matrix" = fx$markers,
      "dimnames" = `dimnames<-`(fx$markers, list(NULL, sprintf("g%d", seq_len(p))))
    ),
    # With as many covariates as observations the fit is exact and the residuals are noise.
    covariates = c(
      list("none" = matrix(0, 0, 0), "no columns" = matrix(0, n, 0), "numeric(0)" = numeric(0)),
      if (n > fx$q + 1L) list("q columns" = fx$covariates)
    ),
    sets = list(
      "mixed" = list(1L, seq_len(p), rep(1L, 2L), rev(seq_len(p))),
      "singletons" = as.list(seq_len(p)), "list()" = list(),
      "integer vector" = seq_len(p), "named" = list(all = seq_len(p), first = 1L),
      "many" = replicate(25, sample.int(p, sample.int(p, 1L), replace = TRUE),
                         simplify = FALSE)
    ),
    replicate = list("FALSE" = FALSE, "TRUE" = TRUE, "NA" = NA, "0L" = 0L, "2.5" = 2.5,
                     "raw 1" = as.raw(1)),
    model = list("cox" = "cox", "binomial" = "binomial", "gaussian" = "gaussian"),
    variance = list("empirical" = "empirical", "asymptotic" = "asymptotic"),
    resampling = list("none" = "none", "monte carlo" = "monte carlo",
                      "Monte Carlo" = "Monte Carlo", "permutation" = "permutation"),
    diagnostics = list("FALSE" = FALSE, "TRUE" = TRUE, "1L" = 1L, "NA" = NA),
    tolerance = list("1e-8" = 1e-8, "1e-6" = 1e-6, "0.1" = 0.1, "1L" = 1L, "TRUE" = TRUE)
  )
}

# Wrong values that only make sense for one argument: shapes that do not conform, missing and
# infinite entries, column numbers outside the markers, misspelt choices.
fuzz_rcpp_specific_bad <- function(fx) {
  n <- fx$n
  p <- fx$p
  G <- fx$markers
  with_na <- function(x) {
    x[seq_along(x) == 1L] <- NA
    x
  }
  list(
    outcome = list(
      "one short" = fx$time[-1], "one long" = c(fx$time, 1), "NA inside" = with_na(fx$time),
      "NaN inside" = replace(fx$time, 1L, NaN), "all Inf" = rep(Inf, n),
      "integer" = as.integer(ceiling(fx$time)), "huge" = fx$time * 1e308
    ),
    status = list(
      "one short" = fx$status[-1], "one long" = c(fx$status, 1), "NA inside" = with_na(fx$status),
      "values 2 and -1" = rep(c(2, -1), length.out = n), "integer" = as.integer(fx$status)
    ),
    markers = list(
      "a row short" = G[-1, , drop = FALSE], "a row long" = rbind(G, rep(1, p)),
      "no columns" = G[, 0, drop = FALSE], "a plain vector" = as.vector(G[, 1]),
      "all entries as one column" = as.vector(G), "transposed" = t(G),
      "NA inside" = with_na(G), "Inf inside" = replace(G, 1L, Inf),
      "integer matrix" = matrix(1L, n, p), "logical matrix" = matrix(TRUE, n, p),
      "a data frame" = as.data.frame(G)
    ),
    covariates = list(
      "a row short" = fx$covariates[-1, , drop = FALSE],
      "a row long" = rbind(fx$covariates, rep(1, fx$q)),
      "NA inside" = with_na(fx$covariates), "Inf inside" = replace(fx$covariates, 1L, Inf),
      "collinear" = cbind(fx$covariates, fx$covariates), "wider than long" = matrix(1, n, n + 2L),
      "integer matrix" = matrix(1L, n, 2L), "a data frame" = as.data.frame(fx$covariates)
    ),
    sets = list(
      "NA_integer_ inside" = list(c(1L, NA)), "zero" = list(0L), "negative" = list(-1L),
      "p + 1" = list(p + 1L), "integer max" = list(.Machine$integer.max),
      "integer min" = list(-.Machine$integer.max), "an empty set" = list(integer(0)),
      "doubles" = list(1), "a good set, then doubles" = list(1L, 1.5), "NULL element" = list(NULL),
      "nested list" = list(list(1L)), "string element" = list("1"), "logical element" = list(TRUE),
      "factor element" = list(factor("a")), "raw element" = list(as.raw(1)),
      "integer vector past p" = c(1L, p + 1L), "environment of sets" = list2env(list(a = 1L)),
      "a data frame of sets" = data.frame(a = rep(1L, 2L)), "a long good list" = rep(list(1L), 500)
    ),
    model = list("Cox" = "Cox", "empty" = "", "poisson" = "poisson", "trailing blank" = "cox "),
    variance = list("Empirical" = "Empirical", "empty" = "", "asymptotic" = "asymptotic"),
    resampling = list("empty" = "", "monte carlo " = "monte carlo "),
    replicate = list("the string TRUE" = "TRUE", "NaN" = NaN),
    diagnostics = list("the string TRUE" = "TRUE", "NaN" = NaN),
    tolerance = list("0" = 0, "negative" = -1, "2" = 2, "NaN" = NaN, "Inf" = Inf)
  )
}

# A count as the threaded routines read it: one whole number >= least (integer or double), or
# NA when it is none.
fuzz_count <- function(x, least) {
  if (length(x) != 1L || !typeof(x) %in% c("integer", "double")) {
    return(NA)
  }
  v <- as.double(x)
  if (is.finite(v) && v == floor(v) && v >= least && v <= .Machine$integer.max) v else NA
}

# The batched routines also read integer markers (genotype counts) without a double copy.
fuzz_data_unreadable <- function(args, integer_markers = FALSE) {
  for (arg in c("outcome", "status", "markers", "covariates")) {
    readable <- typeof(args[[arg]]) == "double" ||
      (integer_markers && arg == "markers" && typeof(args[[arg]]) == "integer")
    if (!readable) return(arg)
  }
  if (is.null(fuzz_set_list(args$sets))) "sets" else NULL
}

fuzz_strings_unreadable <- function(args, names) {
  for (arg in names) {
    if (!is.character(args[[arg]]) || length(args[[arg]]) != 1L) return(arg)
  }
  NULL
}

fuzz_observe_args <- c("outcome", "status", "markers", "covariates", "sets", "model",
                       "variance", "tolerance", "diagnostics", "threads")
fuzz_replicates_args <- c("outcome", "status", "markers", "covariates", "sets", "model",
                          "variance", "resampling", "tolerance", "replicates", "threads")

fuzz_threads_valid <- list("1L" = 1L, "2L" = 2L, "3 as double" = 3, "100000L" = 100000L)
fuzz_threads_bad <- list("0L" = 0L, "1.5" = 1.5, "TRUE" = TRUE, "the string 2" = "2",
                         "2^31" = 2^31, "NaN" = NaN)

fuzz_batch_valid <- function(fx, names, extra) {
  c(fuzz_rcpp_valid(fx)[setdiff(names, names(extra))], extra)[names]
}

fuzz_batch_bad <- function(fx, names, extra) {
  c(fuzz_rcpp_specific_bad(fx)[setdiff(names, names(extra))], extra)[names]
}

# A replicate run of B replicates must equal B successive quorvinRcpp replicate calls from the
# same generator state, and leave the generator where they leave it.
fuzz_replicates_verify <- function(value, case, after) {
  a <- case$args
  B <- as.integer(a$replicates)
  set.seed(case$seed)
  columns <- lapply(seq_len(B), function(b) fuzz_rcpp_call(a, replicate = TRUE)$W)
  expected <- matrix(as.double(unlist(columns)), nrow = length(fuzz_set_list(a$sets)), ncol = B)
  problems <- character()
  if (!identical(after, get(".Random.seed", envir = globalenv()))) {
    problems <- "generator state differs from that after successive quorvinRcpp replicates"
  }
  if (!isTRUE(all.equal(value, expected, tolerance = 1e-6, check.attributes = FALSE))) {
    problems <- c(problems, "differs from successive quorvinRcpp replicates")
  }
  problems
}

fuzz_rcpp_call <- function(a, replicate) {
  .Call("quorvinRcpp", a$outcome, a$status, a$markers, a$covariates, a$sets, replicate,
        a$model, a$variance, if (is.null(a$resampling)) "none" else a$resampling,
        if (is.null(a$diagnostics)) FALSE else a$diagnostics, a$tolerance, PACKAGE = "Quorvin")
}

fuzz_quorvin_args <- c("outcome", "markers", "sets", "model", "covariates", "status",
                       "variance", "resampling", "replicates", "tolerance", "diagnostics",
                       "impute", "intercept", "threads", "keep_replicates", "progress")

# Well-formed alternatives of the arguments of quorvin(); the combinations need not fit (a
# binomial model of survival times is refused), which is the user function's job to say.
fuzz_quorvin_valid <- function(fx) {
  native <- fuzz_rcpp_valid(fx)
  p <- fx$p
  named <- `dimnames<-`(fx$markers, list(NULL, sprintf("g%d", seq_len(p))))
  list(
    outcome = c(native$outcome[c("times", "binary")], list(
      "logical" = fx$binary == 1, "factor" = factor(fx$binary, levels = c(0, 1)),
      "Surv" = if (requireNamespace("survival", quietly = TRUE)) {
        suppressWarnings(survival::Surv(fx$time, fx$status))
      } else {
        fx$time
      }
    )),
    markers = list("matrix" = fx$markers, "named" = named,
                   "integer" = matrix(as.integer(round(abs(fx$markers))), fx$n, p),
                   "data frame" = as.data.frame(named)),
    sets = list("numbers" = native$sets$mixed, "names" = list(a = "g1", b = c("g1", "zz")),
                "one vector" = seq_len(p), "named numbers" = native$sets$named),
    model = native$model,
    covariates = c(list("NULL" = NULL),
                   if (fx$n > fx$q + 1L) list("matrix" = fx$covariates),
                   list("a data frame with a factor" = data.frame(
                     f = factor(rep_len(c("a", "b"), fx$n)), x = seq_len(fx$n)))),
    status = list("NULL" = NULL, "0/1" = fx$status, "logical" = fx$status == 1),
    variance = c(native$variance, list("model" = "model")),
    # The bootstrap resamples a logistic null model; elsewhere quorvin() refuses it.
    resampling = list("none" = "none", "permutation" = "permutation",
                      "monte carlo" = "monte carlo", "bootstrap" = "bootstrap"),
    replicates = list("9" = 9, "19L" = 19L),
    tolerance = native$tolerance[c("1e-8", "0.1")],
    diagnostics = list("FALSE" = FALSE, "TRUE" = TRUE),
    impute = list("none" = "none", "mean" = "mean"),
    intercept = list("TRUE" = TRUE, "FALSE" = FALSE),
    threads = list("1" = 1, "2L" = 2L),
    keep_replicates = list("TRUE" = TRUE, "FALSE" = FALSE),
    progress = list("FALSE" = FALSE)
  )
}

fuzz_quorvin_bad <- function(fx) {
  native <- fuzz_rcpp_specific_bad(fx)
  c(native[c("outcome", "status", "markers", "covariates", "sets", "model", "variance",
             "resampling", "tolerance", "diagnostics")],
    list(replicates = list("0" = 0, "1.5" = 1.5, "2^31" = 2^31), impute = list("median" = "median"),
         intercept = list("NA" = NA), threads = fuzz_threads_bad,
         keep_replicates = list("NA" = NA), progress = list("NA" = NA)))
}

fuzz_quorvin_bases <- function() {
  common <- c(status = "NULL", replicates = "9", tolerance = "1e-8", impute = "none",
              intercept = "TRUE", threads = "2L", keep_replicates = "TRUE", progress = "FALSE")
  bases <- list(
    c(outcome = "Surv", markers = "named", sets = "names", model = "cox", covariates = "NULL",
      variance = "empirical", resampling = "none", diagnostics = "TRUE"),
    c(outcome = "times", markers = "matrix", sets = "numbers", model = "gaussian",
      covariates = "matrix", variance = "empirical", resampling = "permutation",
      diagnostics = "FALSE"),
    c(outcome = "factor", markers = "data frame", sets = "one vector", model = "binomial",
      covariates = "NULL", variance = "asymptotic", resampling = "monte carlo",
      diagnostics = "FALSE")
  )
  lapply(bases, function(base) c(base, common)[fuzz_quorvin_args])
}

# Makes the well-formed choices of a random quorvin() call fit each other: an outcome and a
# variance that the model takes, and no separate status for a Surv outcome.
fuzz_quorvin_harmonise <- function(labels, valid) {
  fits <- list(cox = c("Surv", "times"), binomial = c("binary", "logical", "factor"),
               gaussian = c("times", "binary"))
  ok <- function(arg) !startsWith(labels[[arg]], "<")
  if (ok("model") && ok("outcome")) {
    choices <- fits[[labels[["model"]]]]
    if (!labels[["outcome"]] %in% choices) labels[["outcome"]] <- sample(choices, 1L)
  }
  if (ok("model") && ok("variance") && labels[["model"]] != "binomial" &&
      labels[["variance"]] == "asymptotic") {
    labels[["variance"]] <- sample(c("empirical", "model"), 1L)
  }
  if (ok("outcome") && ok("status") && labels[["outcome"]] == "Surv") labels[["status"]] <- "NULL"
  labels
}

# Problems of a table returned by quorvin(): its class and columns, one row per set, p-values
# that are probabilities, and ranks within the sizes of the sets.
fuzz_quorvin_check <- function(value, case) {
  if (!inherits(value, "quorvin") || !is.data.frame(value)) {
    return(paste("returned", class(value)[1], "instead of a quorvin table"))
  }
  columns <- c("set", "size", "W", "rank", "p_value", "p_adjusted")
  if (!all(columns %in% names(value))) {
    return(paste("columns", paste(names(value), collapse = ",")))
  }
  sets <- case$args$sets
  K <- if (is.atomic(sets) || is.factor(sets)) 1L else length(sets)
  problems <- character()
  if (nrow(value) != K) problems <- c(problems, sprintf("%d rows for %d sets", nrow(value), K))
  for (column in grep("^p_", names(value), value = TRUE)) {
    if (any(value[[column]] < 0 | value[[column]] > 1, na.rm = TRUE)) {
      problems <- c(problems, paste(column, "outside [0, 1]"))
    }
  }
  if (any(value$rank < 0L | value$rank > value$size, na.rm = TRUE)) {
    problems <- c(problems, "a rank outside 0 .. size")
  }
  if (any(value$W < -1e-6 * pmax(1, abs(value$W)), na.rm = TRUE)) {
    problems <- c(problems, "a negative W")
  }
  problems
}

fuzz_routines <- function() {
  # The asymptotic variance belongs to the binomial model of a 0/1 outcome only (other
  # outcomes make it negative definite, and its rank then is rounding noise).
  variance_fits <- function(args) {
    args$variance == "empirical" ||
      (args$model == "binomial" && all(args$outcome %in% c(0, 1)))
  }
  list(
    quorvinRcpp = list(
      args = fuzz_rcpp_args, valid = fuzz_rcpp_valid, bad = fuzz_rcpp_specific_bad,
      unreadable = function(a) {
        if (!is.null(r <- fuzz_strings_unreadable(a, c("model", "variance", "resampling")))) {
          return(r)
        }
        for (arg in c("tolerance", "replicate", "diagnostics")) {
          if (is.na(fuzz_flag(a[[arg]]))) return(arg)
        }
        fuzz_data_unreadable(a)
      },
      check = function(value, case) {
        fuzz_check_table(value, fuzz_set_list(case$args$sets), fuzz_flag(case$args$diagnostics))
      },
      verify = function(value, case, after) {
        c(fuzz_seed_problem(case, after),
          fuzz_compare(value, fuzz_reference_rcpp(case$args, case$seed)))
      },
      well_formed = variance_fits
    ),
    # The batched routines through their wrappers (R/rcpp.R), which hand the plain score
    # model to the one native routine of each job.
    quorvinObserve = list(
      args = fuzz_observe_args,
      call = function(args) do.call(Quorvin:::quorvin_observe, unname(args), quote = TRUE),
      valid = function(fx) {
        fuzz_batch_valid(fx, fuzz_observe_args, list(threads = fuzz_threads_valid))
      },
      bad = function(fx) fuzz_batch_bad(fx, fuzz_observe_args, list(threads = fuzz_threads_bad)),
      unreadable = function(a) {
        if (!is.null(r <- fuzz_strings_unreadable(a, c("model", "variance")))) {
          return(r)
        }
        for (arg in c("tolerance", "diagnostics")) {
          if (is.na(fuzz_flag(a[[arg]]))) return(arg)
        }
        if (is.na(fuzz_count(a$threads, 1))) "threads" else fuzz_data_unreadable(a, TRUE)
      },
      check = function(value, case) {
        fuzz_check_columns(value, fuzz_set_list(case$args$sets), fuzz_flag(case$args$diagnostics))
      },
      # The observed table of quorvinRcpp, without touching the generator.
      verify = function(value, case, after) {
        a <- c(case$args, list(replicate = FALSE, resampling = "none"))
        c(fuzz_seed_problem(case, after, draws = FALSE),
          fuzz_compare(value, fuzz_reference_rcpp(a, case$seed)))
      },
      well_formed = variance_fits
    ),
    quorvinReplicates = list(
      args = fuzz_replicates_args,
      call = function(args) do.call(Quorvin:::quorvin_replicates, unname(args), quote = TRUE),
      valid = function(fx) {
        fuzz_batch_valid(fx, fuzz_replicates_args, list(
          threads = fuzz_threads_valid,
          replicates = list("0L" = 0L, "1L" = 1L, "3L" = 3L, "5 as double" = 5, "40L" = 40L)
        ))
      },
      bad = function(fx) {
        fuzz_batch_bad(fx, fuzz_replicates_args, list(
          threads = fuzz_threads_bad,
          replicates = list("-1L" = -1L, "1.5" = 1.5, "TRUE" = TRUE, "2^31" = 2^31)
        ))
      },
      # 2^31 - 1 replicates are a valid request that would run for hours.
      skip = list(replicates = "integer max"),
      unreadable = function(a) {
        strings <- c("model", "variance", "resampling")
        if (!is.null(r <- fuzz_strings_unreadable(a, strings))) {
          return(r)
        }
        if (is.na(fuzz_flag(a$tolerance))) {
          return("tolerance")
        }
        if (is.na(fuzz_count(a$replicates, 0))) {
          return("replicates")
        }
        if (is.na(fuzz_count(a$threads, 1))) "threads" else fuzz_data_unreadable(a, TRUE)
      },
      check = function(value, case) {
        K <- length(fuzz_set_list(case$args$sets))
        B <- fuzz_count(case$args$replicates, 0)
        if (!is.matrix(value) || !is.double(value)) {
          return(paste("returned", class(value)[1], "instead of a double matrix"))
        }
        if (!identical(attributes(value), list(dim = as.integer(c(K, B))))) {
          return(sprintf("dimensions %s for %d sets and %d replicates",
                         paste(dim(value), collapse = " x "), K, B))
        }
        character()
      },
      verify = fuzz_replicates_verify,
      well_formed = variance_fits
    ),
    # The user function: its own messages and warnings are part of its job, so only crashes,
    # hangs, malformed tables and changed arguments count.
    quorvin = list(
      args = fuzz_quorvin_args, valid = fuzz_quorvin_valid, bad = fuzz_quorvin_bad,
      call = function(args) {
        # progress = TRUE is fuzzed too, but its bar would only clutter the log.
        quiet <- if (requireNamespace("progressr", quietly = TRUE)) list(progressr::handler_void())
        old <- options(progressr.handlers = quiet)
        on.exit(options(old))
        do.call(Quorvin::quorvin, args, quote = TRUE)
      },
      conditions = TRUE,
      unreadable = function(a) NULL, check = fuzz_quorvin_check,
      well_formed = function(args) FALSE, bases = fuzz_quorvin_bases(),
      harmonise = fuzz_quorvin_harmonise,
      # 2^31 - 1 replicates are a valid request that would take all memory and hours.
      skip = list(replicates = "integer max")
    )
  )
}

# A case: routine name, full argument list, a label naming every choice, the seed set before
# the call, and whether every argument was a well-formed choice.
fuzz_case <- function(routine, args, labels, seed, well_formed) {
  list(routine = routine, args = args, seed = seed, well_formed = well_formed,
       label = paste0(routine, "(", paste(names(labels), "=", labels, collapse = ", "), ")"))
}

# One base argument list per kind of call: observed Cox statistics with diagnostics, an
# adjusted gaussian permutation replicate, a binomial Monte Carlo replicate; for the threaded
# routines the same on two threads, three replicates.
fuzz_bases <- function(routine) {
  spec <- fuzz_routines()[[routine]]
  if (!is.null(spec$bases)) {
    return(spec$bases)
  }
  bases <- list(
    cox = c(outcome = "times", status = "events", markers = "matrix", covariates = "none",
            sets = "mixed", replicate = "FALSE", model = "cox", variance = "empirical",
            resampling = "none", diagnostics = "TRUE", tolerance = "1e-8"),
    permutation = c(outcome = "times", status = "events", markers = "matrix",
                    covariates = "q columns", sets = "mixed", replicate = "TRUE",
                    model = "gaussian", variance = "empirical", resampling = "permutation",
                    diagnostics = "FALSE", tolerance = "1e-8"),
    monte_carlo = c(outcome = "binary", status = "all events", markers = "matrix",
                    covariates = "none", sets = "mixed", replicate = "TRUE",
                    model = "binomial", variance = "asymptotic", resampling = "monte carlo",
                    diagnostics = "TRUE", tolerance = "1e-8")
  )
  lapply(bases, function(base) c(base, threads = "2L", replicates = "3L")[spec$args])
}

# Evaluates `code` with R's generator seeded, and puts the caller's generator state back.
fuzz_with_seed <- function(seed, code) {
  old <- if (exists(".Random.seed", envir = globalenv())) get(".Random.seed", envir = globalenv())
  on.exit(if (is.null(old)) rm(".Random.seed", envir = globalenv()) else
    assign(".Random.seed", old, envir = globalenv()))
  set.seed(seed)
  code
}

fuzz_bad_pool <- function(general, specific, spec, arg) {
  pool <- c(general, specific[[arg]])
  pool[setdiff(names(pool), spec$skip[[arg]])]
}

# Every argument of `routine` crossed with every wrong value, the others taken from each base.
fuzz_matrix_cases <- function(routine = "quorvinRcpp", seed = 1L) {
  spec <- fuzz_routines()[[routine]]
  fx <- fuzz_with_seed(seed, fuzz_fixture())
  valid <- fuzz_with_seed(seed, spec$valid(fx))
  specific <- spec$bad(fx)
  general <- fuzz_general_bad()
  cases <- list()
  for (base in fuzz_bases(routine)) {
    base_args <- Map(function(arg, choice) valid[[arg]][[choice]], names(base), base)
    for (arg in spec$args) {
      bad <- fuzz_bad_pool(general, specific, spec, arg)
      for (label in names(bad)) {
        args <- base_args
        args[arg] <- list(bad[[label]])
        labels <- base
        labels[[arg]] <- paste0("<", label, ">")
        cases[[length(cases) + 1L]] <- fuzz_case(routine, args, labels, seed + length(cases),
                                                 well_formed = FALSE)
      }
    }
    cases[[length(cases) + 1L]] <- fuzz_case(routine, base_args, base, seed + length(cases),
                                             well_formed = spec$well_formed(base_args))
  }
  cases
}

# A random argument list: a fixture of random size, each argument a well-formed choice with
# probability `keep` (drawn per case when NULL: every argument, nearly every one, or most),
# otherwise a wrong value of either pool.
fuzz_random_case <- function(seed, routine = "quorvinRcpp", keep = NULL) {
  spec <- fuzz_routines()[[routine]]
  fuzz_with_seed(seed, {
    if (is.null(keep)) keep <- sample(c(1, 0.95, 0.8), 1L)
    fx <- fuzz_fixture(n = sample(c(0L, 1L, 2L, 3L, 5L, 9L, 30L), 1L),
                       p = sample(c(1L, 2L, 3L, 5L), 1L), q = sample(0:3, 1L))
    valid <- spec$valid(fx)
    specific <- spec$bad(fx)
    general <- fuzz_general_bad()
    # Labels first ("<label>" for a wrong value), then the values they name.
    labels <- character()
    for (arg in spec$args) {
      labels[[arg]] <- if (stats::runif(1) < keep) {
        sample(names(valid[[arg]]), 1L)
      } else {
        paste0("<", sample(names(fuzz_bad_pool(general, specific, spec, arg)), 1L), ">")
      }
    }
    if (!is.null(spec$harmonise)) labels <- spec$harmonise(labels, valid)
    args <- list()
    for (arg in spec$args) {
      label <- labels[[arg]]
      bad <- startsWith(label, "<")
      pool <- if (bad) fuzz_bad_pool(general, specific, spec, arg) else valid[[arg]]
      args[arg] <- list(pool[[if (bad) substr(label, 2L, nchar(label) - 1L) else label]])
    }
    all_valid <- !any(startsWith(labels, "<"))
    labels <- c(labels, n = fx$n, p = fx$p, q = fx$q, seed = seed)
    fuzz_case(routine, args, labels, seed, all_valid && spec$well_formed(args))
  })
}

# Deep copies of the arguments (environments by their contents, functions by their formals
# and body), to be compared with identical(): serialize() alone would also see harmless
# changes of representation, such as R expanding a deferred string vector.
fuzz_snapshot <- function(args) {
  lapply(args, function(a) {
    if (is.environment(a)) a <- as.list(a, all.names = TRUE, sorted = TRUE)
    if (is.function(a)) a <- list(formals(a), body(a))
    if (typeof(a) == "externalptr") a <- "an external pointer"
    unserialize(serialize(a, NULL))
  })
}

# TRUE when R's RNG scope is released: a routine call that draws three normals must leave the
# saved generator state after those draws (a held scope saves nothing).
fuzz_rng_released <- function() {
  set.seed(20240229L)
  .Call("quorvinRcpp", c(1, 2, 3), c(1, 1, 1), matrix(c(1, 0, 2), 3), matrix(0, 0, 0), list(),
        FALSE, "gaussian", "empirical", "none", FALSE, 1e-8, PACKAGE = "Quorvin")
  got <- stats::runif(1)
  set.seed(20240229L)
  stats::rnorm(3)
  identical(got, stats::runif(1))
}

fuzz_invoke <- function(routine, args, torture = FALSE) {
  call <- fuzz_routines()[[routine]]$call
  if (torture) {
    gctorture(TRUE)
    on.exit(gctorture(FALSE))
  }
  if (!is.null(call)) {
    return(call(args))
  }
  do.call(".Call", c(list(routine), unname(args), list(PACKAGE = "Quorvin")), quote = TRUE)
}

# Runs one case in this process and returns its problems (character, empty when it behaved)
# and what it ended in. With `torture`, the call itself runs under gctorture().
fuzz_one <- function(case, torture = FALSE) {
  tryCatch(fuzz_one_checked(case, torture), error = function(e) {
    list(problems = paste("the fuzzer itself failed:", conditionMessage(e)), error = NULL)
  })
}

fuzz_one_checked <- function(case, torture) {
  spec <- fuzz_routines()[[case$routine]]
  problems <- character()
  before <- fuzz_snapshot(case$args)
  warnings <- character()
  message <- NULL
  value <- NULL
  set.seed(case$seed)
  printed <- utils::capture.output(
    value <- withCallingHandlers(
      tryCatch(fuzz_invoke(case$routine, case$args, torture), error = function(e) {
        gctorture(FALSE)
        message <<- conditionMessage(e)
        NULL
      }),
      warning = function(w) {
        warnings <<- c(warnings, conditionMessage(w))
        invokeRestart("muffleWarning")
      },
      message = function(m) {
        warnings <<- c(warnings, conditionMessage(m))
        invokeRestart("muffleMessage")
      }
    )
  )
  gctorture(FALSE)
  seed_after <- get(".Random.seed", envir = globalenv())
  if (length(printed) > 0L) problems <- c(problems, paste("printed:", printed[1]))
  if (length(warnings) > 0L && !isTRUE(spec$conditions)) {
    problems <- c(problems, paste("warned:", warnings[1]))
  }
  if (!is.null(message)) {
    if (!nzchar(message)) problems <- c(problems, "error with an empty message")
    if (grepl("R jumped out of native code|unknown C\\+\\+ exception", message)) {
      problems <- c(problems, paste("internal error text:", message))
    }
    if (case$well_formed) problems <- c(problems, paste("well-formed call failed:", message))
  } else if (!is.null(unreadable <- spec$unreadable(case$args))) {
    problems <- c(problems, paste("returned although", unreadable, "cannot be read"))
  } else {
    problems <- c(problems, spec$check(value, case))
    if (case$well_formed && length(problems) == 0L) {
      problems <- c(problems, spec$verify(value, case, seed_after))
    }
  }
  if (!identical(before, fuzz_snapshot(case$args))) problems <- c(problems, "modified an argument")
  if (!fuzz_rng_released()) problems <- c(problems, "left the RNG scope held")
  list(problems = problems, error = message)
}

fuzz_compare <- function(value, expected) {
  if (is.null(expected)) {
    return(character())
  }
  problems <- character()
  if (!identical(value$rank, expected$rank)) {
    problems <- c(problems, sprintf("rank %s, reference %s", paste(value$rank, collapse = " "),
                                    paste(expected$rank, collapse = " ")))
  }
  same <- all.equal(value$W, expected$W, tolerance = 1e-6, check.attributes = FALSE)
  if (!isTRUE(same)) problems <- c(problems, paste("W differs from the reference:", same[1]))
  problems
}

# A fresh R process (callr) that loads the package and the helper files `helpers` and runs
# `cases`. Not a fork of this session: a fork of a process that has run OpenMP threads has to
# stay on one thread, and forks of a session that has used processx are not reaped. Its
# standard error is this session's, so that crash and sanitizer reports stay visible.
fuzz_launch <- function(cases, torture, helpers) {
  callr::r_bg(function(cases, torture, helpers) {
    library(Quorvin)
    for (h in helpers) sys.source(h, envir = globalenv())
    lapply(cases, fuzz_one, torture = torture)
  }, args = list(cases = cases, torture = torture, helpers = helpers),
  stdout = NULL, stderr = "", supervise = TRUE)
}

# The results of a launched child, or NULL when it died or did not finish within `timeout`
# seconds (it is then killed).
fuzz_collect <- function(job, size, timeout) {
  job$wait((timeout + size) * 1000)
  if (job$is_alive()) {
    job$kill()
    return(NULL)
  }
  out <- tryCatch(job$get_result(), error = function(e) NULL)
  if (!is.list(out) || length(out) != size) NULL else out
}

# Reruns the cases of a child that died in halves, down to the single cases that kill R.
fuzz_bisect <- function(cases, torture, timeout, helpers) {
  out <- fuzz_collect(fuzz_launch(cases, torture, helpers), length(cases), timeout)
  if (!is.null(out)) {
    return(out)
  }
  if (length(cases) == 1L) {
    return(list(list(problems = "R died or hung", error = NULL)))
  }
  half <- seq_len(length(cases) %/% 2L)
  c(fuzz_bisect(cases[half], torture, timeout, helpers),
    fuzz_bisect(cases[-half], torture, timeout, helpers))
}

# Runs `cases` in child processes, `chunk` cases per child and up to `jobs` children at once,
# or with `here` in this session (for valgrind, which watches this process only). A child
# hangs when it takes more than `timeout` seconds plus one per case (a loaded machine, a
# sanitizer or gctorture slow the calls down). Returns one result per case, with the case's
# label.
fuzz_run <- function(cases, chunk = 200L, jobs = 2L, timeout = 60, torture = FALSE,
                     here = FALSE, helpers = fuzz_helper_files()) {
  if (here) {
    results <- lapply(cases, fuzz_one, torture = torture)
  } else {
    chunks <- split(seq_along(cases), ceiling(seq_along(cases) / chunk))
    results <- vector("list", length(cases))
    for (group in split(chunks, ceiling(seq_along(chunks) / jobs))) {
      launched <- lapply(group, function(idx) fuzz_launch(cases[idx], torture, helpers))
      for (g in seq_along(group)) {
        idx <- group[[g]]
        out <- fuzz_collect(launched[[g]], length(idx), timeout)
        if (is.null(out)) out <- fuzz_bisect(cases[idx], torture, timeout, helpers)
        results[idx] <- out
      }
    }
  }
  Map(function(result, case) c(result, label = case$label), results, cases)
}

# The helper files a fresh child needs: this one and the plain-R reference, found next to
# each other (the test directory, or tests/testthat from the package root).
fuzz_helper_files <- function() {
  dirs <- c(tryCatch(testthat::test_path(), error = function(e) NULL),
            file.path("tests", "testthat"))
  for (dir in dirs) {
    files <- file.path(dir, c("helper-reference.R", "helper-fuzz.R"))
    if (all(file.exists(files))) return(normalizePath(files))
  }
  stop("cannot find helper-reference.R and helper-fuzz.R")
}

# The results that carry problems, one line each.
fuzz_failures <- function(results) {
  bad <- Filter(function(r) length(r$problems) > 0L, results)
  vapply(bad, function(r) paste0(r$label, ": ", paste(r$problems, collapse = "; ")), "")
}

expect_fuzz_clean <- function(results) {
  failures <- fuzz_failures(results)
  testthat::expect(
    length(failures) == 0L,
    sprintf("%d of %d calls misbehaved:\n%s", length(failures), length(results),
            paste(utils::head(failures, 20L), collapse = "\n"))
  )
  invisible(results)
}
