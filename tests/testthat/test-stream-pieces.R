# The native replicate routines run several pieces of replicates in one call, each piece from
# its own generator state (a chunk stream, or the rest of one), so that a run in this session
# does the work its replicates share once. Every piece must come out as one call from its state
# makes it: the same values and the same state left behind.

stream_pieces_fixture <- function(n = 70, seed = 81) {
  set.seed(seed)
  X <- cbind(1, rnorm(n), rbinom(n, 1, 0.5))
  G <- matrix(rbinom(n * 14, 2, 0.3), n, 14)
  time <- round(rexp(n), 2) + 0.01
  status <- rbinom(n, 1, 0.7) + 0
  list(n = n, X = X, G = G, sets = list(1:4, 5:9, c(2L, 10:14)),
       trait = X[, 2] + rnorm(n), y = rbinom(n, 1, plogis(X[, 2])) + 0,
       time = time, status = status)
}

test_that("a call of several pieces gives each piece's replicates and state as a call each", {
  skip_if_not_installed("survival")
  d <- stream_pieces_fixture()
  plain <- function(outcome, status, model, variance, resampling) {
    list(outcome = outcome, status = status, markers = d$G, covariates = matrix(0, d$n, 0),
         sets = d$sets, model = model, variance = variance, resampling = resampling,
         tolerance = 1e-8)
  }
  adjusted <- function(kind, null, variance, resampling) {
    list(kind = kind, markers = d$G, sets = d$sets, null = null, variance = variance,
         resampling = resampling, tolerance = 1e-8)
  }
  logistic <- Quorvin:::logistic_null(d$y, d$X)
  linear <- Quorvin:::gaussian_null(d$trait, d$X)
  cases <- list(
    "plain, monte carlo" = plain(d$trait, rep(1, d$n), "gaussian", "empirical", "monte carlo"),
    "plain, permutation" = plain(d$trait, rep(1, d$n), "gaussian", "empirical", "permutation"),
    "plain, cox permutation" = plain(d$time, d$status, "cox", "empirical", "permutation"),
    "covariates, monte carlo" = adjusted("linear", logistic, "model", "monte carlo"),
    "covariates, permutation" = adjusted("linear", linear, "model", "permutation"),
    "covariates, bootstrap" = adjusted("linear", logistic, "model", "bootstrap first order"),
    "covariates, bootstrap refit" = adjusted("linear", logistic, "empirical", "bootstrap refit")
  )
  # The pieces of a block that runs over a boundary of quorvin()'s default chunks, with a
  # piece longer than the native routines' block of replicates, and the rest of a chunk that
  # an adaptive round left.
  chunk_size <- formals(quorvin)$chunk_size
  width <- native_layout()$chunk_width
  expect_gt(chunk_size, width)
  pieces <- Quorvin:::stream_pieces(chunk_size - 4, chunk_size + 9, chunk_size)
  expect_identical(pieces$count, c(4, chunk_size, 5))
  set.seed(82)
  states <- Quorvin:::lecuyer_streams(Quorvin:::lecuyer_start(), 3L, substream = TRUE)
  states[[1]] <- Quorvin:::stream_replicates(cases[[1]], 3L, 1L, d$sets, states[[1]])$state
  session <- .Random.seed
  for (name in names(cases)) {
    native <- cases[[name]]
    for (threads in 1:2) {
      label <- paste(name, "threads", threads)
      each <- lapply(seq_along(states), function(j) {
        Quorvin:::stream_replicates(native, pieces$count[j], threads, d$sets, states[[j]])
      })
      joint <- Quorvin:::stream_piece_replicates(native, pieces$count, threads, d$sets, states)
      expect_identical(joint$values, do.call(cbind, lapply(each, `[[`, "values")),
                       label = label)
      expect_identical(joint$states, lapply(each, `[[`, "state"), label = label)
      expect_identical(dim(joint$values), as.integer(c(length(d$sets), sum(pieces$count))),
                       label = label)
    }
  }
  # The session's generator is left as it was.
  expect_identical(.Random.seed, session)
})

test_that("a piece of no replicates leaves its state as it was given", {
  d <- stream_pieces_fixture()
  native <- list(outcome = d$trait, status = rep(1, d$n), markers = d$G,
                 covariates = matrix(0, d$n, 0), sets = d$sets, model = "gaussian",
                 variance = "empirical", resampling = "monte carlo", tolerance = 1e-8)
  set.seed(83)
  states <- Quorvin:::lecuyer_streams(Quorvin:::lecuyer_start(), 4L, substream = TRUE)
  counts <- c(0L, 6L, 0L, 0L)
  joint <- Quorvin:::stream_piece_replicates(native, counts, 1L, d$sets, states)
  alone <- Quorvin:::stream_replicates(native, 6L, 1L, d$sets, states[[2]])
  expect_identical(joint$values, alone$values)
  expect_identical(joint$states, list(states[[1]], alone$state, states[[3]], states[[4]]))
  none <- Quorvin:::stream_piece_replicates(native, c(0L, 0L), 1L, d$sets, states[1:2])
  expect_identical(dim(none$values), c(length(d$sets), 0L))
  expect_identical(none$states, states[1:2])
})

test_that("pieces that do not match their states are refused with the argument named", {
  d <- stream_pieces_fixture()
  run <- function(counts, states) {
    Quorvin:::quorvin_replicates(d$trait, rep(1, d$n), d$G, matrix(0, d$n, 0), d$sets,
                                 "gaussian", "empirical", "monte carlo", 1e-8, counts, 1L,
                                 unit_free = TRUE, states = states)
  }
  set.seed(84)
  lecuyer <- Quorvin:::lecuyer_streams(Quorvin:::lecuyer_start(), 2L, substream = TRUE)
  set.seed(84)
  twister <- .Random.seed
  expect_error(run(c(3L, 4L), lecuyer[1]), "one count per generator state", fixed = TRUE)
  expect_error(run(3L, list()), "one count per generator state", fixed = TRUE)
  expect_error(run(c(3, -1), lecuyer), "whole numbers of 0 or more", fixed = TRUE)
  expect_error(run(c(3, 1.5), lecuyer), "whole numbers of 0 or more", fixed = TRUE)
  expect_error(run(c(3L, 4L), list(lecuyer[[1]], twister)), "all of one generator kind",
               fixed = TRUE)
  expect_error(run(c(3L, 4L), list(lecuyer[[1]], as.double(lecuyer[[2]]))),
               "all of one generator kind", fixed = TRUE)
})

test_that("a sequential run makes a set chunk's replicate chunks in one native call", {
  d <- stream_pieces_fixture()
  counter <- new.env()
  counter$calls <- 0L
  suppressMessages(trace("quorvin_replicates",
                         tracer = bquote(assign("calls", .(counter)$calls + 1L,
                                                envir = .(counter))),
                         where = asNamespace("Quorvin"), print = FALSE))
  on.exit(suppressMessages(untrace("quorvin_replicates", where = asNamespace("Quorvin"))))
  run <- function(...) {
    set.seed(85)
    suppressMessages(quorvin(d$trait, d$G, d$sets, model = "gaussian",
                             resampling = "monte carlo", replicates = 23, chunk_size = 5,
                             progress = FALSE, ...))
  }
  joint <- run()
  expect_identical(counter$calls, 1L)
  # A checkpoint keeps one task per call: the same table from one call per chunk.
  counter$calls <- 0L
  dir <- tempfile("pieces-")
  dir.create(dir)
  each <- run(checkpoint = dir)
  expect_identical(counter$calls, 5L)
  expect_identical(as.data.frame(joint), as.data.frame(each))
})

test_that("Monte Carlo multipliers under L'Ecuyer-CMRG are R's own normals and state", {
  multipliers <- function(n, count, threads) {
    matrix(.Call("quorvinMultipliers", n, count, threads, PACKAGE = "Quorvin"), n, count)
  }
  old <- RNGkind()
  on.exit(RNGkind(old[1], old[2], old[3]), add = TRUE)
  RNGkind("L'Ecuyer-CMRG", "Inversion")
  set.seed(86)
  # A chunk stream's start, and states further on (the seeds take their whole range).
  starts <- list(parallel::nextRNGSubStream(.Random.seed))
  for (skip in c(1L, 997L)) {
    runif(skip)
    starts <- c(starts, list(.Random.seed))
  }
  for (k in seq_along(starts)) {
    for (threads in 1:2) {
      assign(".Random.seed", starts[[k]], envir = globalenv())
      got <- multipliers(41L, 7L, threads)
      after <- .Random.seed
      assign(".Random.seed", starts[[k]], envir = globalenv())
      label <- paste("start", k, "threads", threads)
      expect_identical(got, matrix(rnorm(41 * 7), 41, 7), label = label)
      expect_identical(after, .Random.seed, label = label)
    }
  }
})

test_that("L'Ecuyer-CMRG runs made in lanes are R's own numbers, on both sides of the lanes", {
  layout <- native_layout()
  lanes_from <- layout$lecuyer_lanes * layout$lecuyer_lane_min
  old <- RNGkind()
  on.exit(RNGkind(old[1], old[2], old[3]), add = TRUE)
  RNGkind("L'Ecuyer-CMRG", "Inversion")
  set.seed(87)
  start <- parallel::nextRNGSubStream(.Random.seed)
  from_start <- function(expr) {
    assign(".Random.seed", start, envir = globalenv())
    list(value = expr, state = .Random.seed)
  }
  # Multipliers: 2n uniforms a column, below, at and past the first run made in lanes; the
  # columns in groups of as many as there are lanes, and one by one (below n = 6, the numbers
  # of a state, they are drawn as they go).
  count <- layout$lecuyer_lanes + 3L
  for (n in c(5, lanes_from / 2 - 1, lanes_from / 2, lanes_from / 2 + 1, 2 * lanes_from + 3)) {
    for (threads in 1:2) {
      got <- from_start(matrix(.Call("quorvinMultipliers", as.integer(n), count, threads,
                                     PACKAGE = "Quorvin"), n, count))
      expect_identical(got, from_start(matrix(rnorm(n * count), n, count)),
                       label = paste("n", n, "threads", threads))
    }
  }
  # Permutations: n - 1 uniforms for the shuffle, then the n multipliers passed over.
  shuffled <- function(y) {
    u <- runif(length(y) - 1)
    rnorm(length(y))
    perm <- seq_along(y)
    for (i in seq_along(u)) {
      j <- floor((i + 1) * u[i]) + 1
      perm[c(i + 1, j)] <- perm[c(j, i + 1)]
    }
    replace(y, perm, y)
  }
  for (n in c(lanes_from, lanes_from + 1, lanes_from + 3)) {
    G <- matrix(round(rnorm(n * 2), 2), n, 2)
    y <- round(rnorm(n), 2)
    got <- from_start(Quorvin:::quorvin_replicates(y, rep(1, n), G, matrix(0, 0, 0), list(1:2),
                                                   "gaussian", "empirical", "permutation",
                                                   1e-8, 2L, 1L))
    expected <- from_start(vapply(1:2, function(b) {
      Quorvin:::quorvin_observe(shuffled(y), rep(1, n), G, matrix(0, 0, 0), list(1:2),
                                "gaussian", "empirical", 1e-8, FALSE, 1L)$W
    }, numeric(1)))
    expect_equal(got$value, matrix(expected$value, 1), tolerance = 1e-12,
                 label = paste("n", n))
    expect_identical(got$state, expected$state, label = paste("n", n))
  }
})
