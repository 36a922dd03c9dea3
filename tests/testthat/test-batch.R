# The batched routines against loops of the single-call routine: the same draws in the same
# order, the same statistics, and R's generator left where the loop leaves it.

batch_fixture <- function(n = 19L) {
  set.seed(20240611)
  G <- matrix(rnorm(n * 6), n, 6)
  G[, 4] <- rbinom(n, 2, 0.4)
  list(
    G = G,
    time = round(rexp(n), 1), # rounded, so that some times are tied
    event = rbinom(n, 1, 0.7) + 0,
    binary = rbinom(n, 1, 0.45) + 0,
    trait = rnorm(n),
    X = cbind(1, rnorm(n)),
    # a repeated column and a one-column set among ordinary ones
    sets = list(1:3, c(2L, 5L, 2L), 4L, 1:6)
  )
}

batch_cases <- data.frame(
  model = c("cox", "binomial", "binomial", "gaussian", "gaussian"),
  variance = c("empirical", "empirical", "asymptotic", "empirical", "empirical"),
  covariates = c(FALSE, FALSE, FALSE, FALSE, TRUE)
)

batch_label <- function(case) {
  paste0(case$model, "/", case$variance, if (case$covariates) " with covariates")
}

# The data arguments shared by all three routines, for one row of batch_cases.
batch_data <- function(fx, case) {
  list(
    outcome = switch(case$model, cox = fx$time, binomial = fx$binary, gaussian = fx$trait),
    status = fx$event,
    markers = fx$G,
    covariates = if (case$covariates) fx$X else matrix(0, 0, 0),
    sets = fx$sets,
    model = case$model,
    variance = case$variance,
    tolerance = 1e-8
  )
}

run_replicates <- function(d, resampling, B, threads = 1L) {
  quorvin_replicates(d$outcome, d$status, d$markers, d$covariates, d$sets, d$model,
                     d$variance, resampling, d$tolerance, B, threads)
}

run_observe <- function(d, diagnostics, threads = 1L) {
  quorvin_observe(d$outcome, d$status, d$markers, d$covariates, d$sets, d$model, d$variance,
                  d$tolerance, diagnostics, threads)
}

run_single <- function(d, replicate, resampling, diagnostics = FALSE) {
  .Call("quorvinRcpp", d$outcome, d$status, d$markers, d$covariates, d$sets, replicate,
        d$model, d$variance, resampling, diagnostics, d$tolerance, PACKAGE = "Quorvin")
}

# B successive single calls, as a K x B matrix of their W columns.
loop_replicates <- function(d, resampling, B) {
  W <- lapply(seq_len(B), function(b) run_single(d, TRUE, resampling)$W)
  matrix(unlist(W), nrow = length(d$sets), ncol = B)
}

# The generator state after `code` run from set.seed(seed), with the value of `code`.
from_seed <- function(seed, code) {
  set.seed(seed)
  value <- code
  list(value = value, state = .Random.seed)
}

batch_error <- function(expr) {
  tryCatch({
    expr
    NA_character_
  }, error = conditionMessage)
}

# Whether R builds packages with OpenMP here (without it the thread count is ignored).
openmp_build <- function() {
  conf <- file.path(R.home("etc"), Sys.getenv("R_ARCH"), "Makeconf")
  if (!file.exists(conf)) {
    return(FALSE)
  }
  line <- grep("^SHLIB_OPENMP_CXXFLAGS *=", readLines(conf), value = TRUE)
  length(line) > 0 && nzchar(trimws(sub("^[^=]*=", "", line[1])))
}

test_that("replicate matrices equal loops of single calls and leave the same generator state", {
  fx <- batch_fixture()
  # "Monte Carlo" is not "monte carlo": like the single call, it gives permutations.
  for (resampling in c("permutation", "monte carlo", "Monte Carlo")) {
    for (i in seq_len(nrow(batch_cases))) {
      d <- batch_data(fx, batch_cases[i, ])
      label <- paste(batch_label(batch_cases[i, ]), resampling)
      loop <- from_seed(11, loop_replicates(d, resampling, 12))
      batch <- from_seed(11, run_replicates(d, resampling, 12))
      expect_equal(batch$value, loop$value, tolerance = 1e-10, label = label)
      expect_identical(batch$state, loop$state, label = label)
    }
  }
})

test_that("Monte Carlo multipliers are R's own normals under every normal kind and thread count", {
  multipliers <- function(n, count, threads) {
    matrix(.Call("quorvinMultipliers", n, count, threads, PACKAGE = "Quorvin"), n, count)
  }
  old <- RNGkind()
  on.exit(RNGkind(old[1], old[2], old[3]), add = TRUE)
  # Inversion (R's default, whose uniforms alone are drawn serially), then two kinds drawn whole.
  for (kind in c("Inversion", "Box-Muller", "Kinderman-Ramage")) {
    RNGkind(normal.kind = kind)
    for (threads in c(1L, 2L)) {
      got <- from_seed(12, multipliers(37L, 9L, threads))
      want <- from_seed(12, matrix(rnorm(37 * 9), 37, 9))
      expect_identical(got, want, label = paste(kind, threads))
    }
  }
})

test_that("Monte Carlo multipliers carry on R's own stream from any state of its generator", {
  multipliers <- function(n, count) {
    matrix(.Call("quorvinMultipliers", n, count, 1L, PACKAGE = "Quorvin"), n, count)
  }
  old <- RNGkind()
  on.exit(RNGkind(old[1], old[2], old[3]), add = TRUE)
  # 37 x 40 normals take 2960 uniforms, several turns of Mersenne-Twister's 624 words, drawn
  # from positions before, at and past a turn.
  for (skip in c(0L, 1L, 623L, 624L, 625L)) {
    set.seed(12)
    runif(skip)
    start <- .Random.seed
    got <- multipliers(37L, 40L)
    after <- .Random.seed
    assign(".Random.seed", start, envir = globalenv())
    expect_identical(got, matrix(rnorm(37 * 40), 37, 40), label = paste("skip", skip))
    expect_identical(after, .Random.seed, label = paste("skip", skip))
  }
  # A state whose position is one past the end, which R reseeds from a fixed seed.
  set.seed(3)
  start <- .Random.seed
  start[2] <- 625L
  assign(".Random.seed", start, envir = globalenv())
  got <- multipliers(11L, 3L)
  after <- .Random.seed
  assign(".Random.seed", start, envir = globalenv())
  expect_identical(got, matrix(rnorm(33), 11, 3))
  expect_identical(after, .Random.seed)
  # Other generators are drawn through R itself.
  for (kind in c("Wichmann-Hill", "L'Ecuyer-CMRG", "Knuth-TAOCP-2002")) {
    RNGkind(kind, "Inversion")
    got <- from_seed(8, multipliers(13L, 5L))
    want <- from_seed(8, matrix(rnorm(65), 13, 5))
    expect_identical(got, want, label = kind)
  }
  # Without a state yet, R seeds its generator as it would for its own first draw.
  RNGkind("Mersenne-Twister", "Inversion")
  rm(".Random.seed", envir = globalenv())
  z <- multipliers(4L, 2L)
  expect_true(all(is.finite(z)))
  expect_identical(.Random.seed[1] %% 100L, 3L)
})

test_that("replicates equal a plain-R computation of the same draws", {
  fx <- batch_fixture()
  n <- length(fx$trait)
  d <- batch_data(fx, data.frame(model = "gaussian", variance = "empirical", covariates = TRUE))
  set.seed(5)
  expected <- sapply(1:6, function(b) {
    ref_stat(d$outcome, G = d$markers, X = d$covariates, sets = d$sets, z = rnorm(n))$W
  })
  set.seed(5)
  expect_equal(run_replicates(d, "monte carlo", 6), expected, tolerance = 1e-10)

  d <- batch_data(fx, data.frame(model = "binomial", variance = "asymptotic", covariates = FALSE))
  set.seed(6)
  expected <- sapply(1:6, function(b) {
    perm <- ref_permutation(n)
    rnorm(n) # the multipliers a permutation replicate draws and does not read
    ref_stat(d$outcome, G = d$markers, sets = d$sets, model = "binomial",
             variance = "asymptotic", score_y = ref_permute(d$outcome, perm))$W
  })
  set.seed(6)
  expect_equal(run_replicates(d, "permutation", 6), expected, tolerance = 1e-10)
})

test_that("no replicates draw nothing; no sets still draw every replicate", {
  fx <- batch_fixture()
  d <- batch_data(fx, batch_cases[5, ])
  for (resampling in c("permutation", "monte carlo")) {
    set.seed(3)
    before <- .Random.seed
    empty <- run_replicates(d, resampling, 0L)
    expect_identical(dim(empty), c(4L, 0L))
    expect_identical(.Random.seed, before)

    d$sets <- list()
    loop <- from_seed(3, for (b in 1:5) run_single(d, TRUE, resampling))
    batch <- from_seed(3, run_replicates(d, resampling, 5))
    expect_identical(dim(batch$value), c(0L, 5L))
    expect_identical(batch$state, loop$state)
    d$sets <- fx$sets
  }
})

test_that("replicates on either side of every chunk boundary equal loops of single calls", {
  fx <- batch_fixture()
  width <- native_layout()$chunk_width
  counts <- c(1, width - 1, width, width + 1, 2 * width + 3)
  for (resampling in c("permutation", "monte carlo")) {
    for (i in seq_len(nrow(batch_cases))) {
      d <- batch_data(fx, batch_cases[i, ])
      # One long loop of single calls; each batched run must give its first B columns.
      loop <- from_seed(21, loop_replicates(d, resampling, max(counts)))
      for (B in counts) {
        label <- paste(batch_label(batch_cases[i, ]), resampling, "B =", B)
        batch <- from_seed(21, run_replicates(d, resampling, B))
        expect_equal(batch$value, loop$value[, seq_len(B), drop = FALSE], tolerance = 1e-10,
                     label = label)
      }
    }
  }
})

test_that("values depend neither on the thread count nor on how B is split over calls", {
  fx <- batch_fixture()
  threaded <- openmp_build()
  # B spans two chunks, the second one partly filled, and the split falls inside a chunk
  B <- native_layout()$chunk_width + 12
  for (resampling in c("permutation", "monte carlo")) {
    for (i in seq_len(nrow(batch_cases))) {
      d <- batch_data(fx, batch_cases[i, ])
      label <- paste(batch_label(batch_cases[i, ]), resampling)
      one <- from_seed(8, run_replicates(d, resampling, B, threads = 1L))
      split <- from_seed(8, cbind(run_replicates(d, resampling, 7),
                                  run_replicates(d, resampling, B - 7)))
      expect_identical(split, one, label = label)
      if (threaded) {
        two <- from_seed(8, run_replicates(d, resampling, B, threads = 2L))
        expect_identical(two, one, label = label)
      }
    }
  }
  skip_if_not(threaded, "built without OpenMP: the thread count is ignored")
})

test_that("long outcomes run over several blocks of replicates and of Gram rows", {
  layout <- native_layout()
  # Enough rows for three gathered row blocks of a set's Gram matrix, and so many values per
  # replicate that a block of replicates holds a single chunk, so B below spans three blocks.
  n <- 2L * layout$gram_rows_max + 100L
  B <- 2L * layout$chunk_width + 5L
  set.seed(17)
  G <- cbind(rnorm(n), rbinom(n, 2, 0.3))
  base <- list(status = rbinom(n, 1, 0.8) + 0, markers = G, covariates = matrix(0, 0, 0),
               sets = list(1L, c(1L, 2L), c(2L, 2L)), tolerance = 1e-8)
  runs <- list(
    list(outcome = rexp(n), model = "cox", variance = "empirical", resampling = "permutation",
         route = "cox"),
    list(outcome = rnorm(n), model = "gaussian", variance = "empirical",
         resampling = "permutation", route = "pairs"),
    list(outcome = rnorm(n), model = "gaussian", variance = "empirical",
         resampling = "permutation", covariates = cbind(1, rnorm(n)), route = "pairs"),
    list(outcome = rbinom(n, 1, 0.3) + 0, model = "binomial", variance = "asymptotic",
         resampling = "permutation", route = "fixed"),
    list(outcome = rbinom(n, 1, 0.3) + 0, model = "binomial", variance = "asymptotic",
         resampling = "monte carlo", route = "multipliers"),
    list(outcome = rnorm(n), model = "gaussian", variance = "empirical",
         resampling = "monte carlo", route = "multipliers")
  )
  for (r in runs) {
    d <- utils::modifyList(base, r)
    label <- paste(r$model, r$variance, r$resampling, if (!is.null(r$covariates)) "adjusted")
    loop <- from_seed(2, loop_replicates(d, r$resampling, B))
    batch <- from_seed(2, replicate_routes(d, r$resampling, B, threads = 2L))
    expect_equal(batch$value$value, loop$value, tolerance = 1e-10, label = label)
    expect_identical(batch$state, loop$state, label = label)
    # A block holds a single chunk, so that B spans three blocks.
    routes <- batch$value$routes
    expect_identical(routes$route, rep(r$route, length(d$sets)), label = label)
    expect_identical(routes$block_width, layout$chunk_width, label = label)
  }
  # The observed statistics over several Gram row blocks, against plain R.
  for (r in runs[c(1, 2, 4)]) {
    d <- utils::modifyList(base, r)
    observed <- run_observe(d, FALSE)
    expected <- if (r$model == "cox") {
      ref_stat_from_score(ref_cox_sorted(d$outcome, d$status, d$markers), d$sets)
    } else {
      ref_stat(d$outcome, d$status, d$markers, sets = d$sets, model = d$model,
               variance = d$variance)
    }
    expect_equal(observed$W, expected$W, tolerance = 1e-9, label = r$model)
    expect_identical(observed$rank, expected$rank, label = r$model)
  }
})

test_that("the observed run gives the same bits whether or not the used columns fit its cache", {
  layout <- native_layout()
  # Integer genotypes (read natively, no double copy) whose used columns overflow the cache.
  n <- 20000L
  p <- as.integer(ceiling(layout$score_cache_bytes / (8 * n))) + 10L
  set.seed(31)
  G <- matrix(rbinom(n * p, 2, 0.3), n, p)
  starts <- seq(1L, p - 9L, by = 10L)
  sets <- lapply(starts, function(j) j + 0:9)
  sets[[2]] <- c(sets[[2]], 1L) # one shared column
  expect_gt(8 * n * length(unique(unlist(sets))), layout$score_cache_bytes)
  cases <- list(
    list(y = rexp(n), model = "cox", variance = "empirical"),
    list(y = rbinom(n, 1, 0.3) + 0, model = "binomial", variance = "asymptotic"),
    list(y = rnorm(n), model = "gaussian", variance = "empirical")
  )
  d <- rbinom(n, 1, 0.8) + 0
  for (case in cases) {
    whole <- quorvin_observe_routes(case$y, d, G, matrix(0, 0, 0), sets, case$model,
                                    case$variance, 1e-8, FALSE, 2L)
    # Sets that share next to no columns make their own.
    expect_identical(whole$routes$columns, rep("own", length(sets)), label = case$model)
    whole <- whole$value
    # A few sets at a time use few enough columns to be cached.
    picked <- c(1L, 2L, length(sets))
    alone <- quorvin_observe_routes(case$y, d, G, matrix(0, 0, 0), sets[picked], case$model,
                                    case$variance, 1e-8, FALSE, 1L)
    expect_identical(alone$routes$columns, rep("cached", 3), label = case$model)
    alone <- alone$value
    expect_identical(whole$W[picked], alone$W, label = case$model)
    expect_identical(whole$rank[picked], alone$rank, label = case$model)
  }
})

test_that("sets that share columns beyond the cache make them once per group, same bits", {
  layout <- native_layout()
  n <- 20000L
  p <- as.integer(ceiling(layout$score_cache_bytes / (8 * n))) + 10L
  per_group <- floor(layout$group_bytes / (8 * n))
  set.seed(32)
  G <- matrix(rbinom(n * p, 2, 0.3), n, p)
  # Overlapping windows (each column in three), with scattered sets, a set with a repeated
  # column and a set wider than a group among them, so that groups hold both kinds of set.
  windows <- lapply(seq(1L, p - 11L, by = 4L), function(j) j + 0:11)
  scattered <- lapply(1:6, function(k) sort(sample.int(p, 12)))
  wide <- 200L + seq_len(per_group + 10L)
  sets <- c(windows[1:40], scattered[1:3], list(c(30L, 31L, 30L, 45L)), windows[41:80],
            list(wide), windows[81:length(windows)], scattered[4:6])
  expect_gt(8 * n * length(unique(unlist(sets))), layout$score_cache_bytes)
  expect_gt(length(unlist(windows[1:40])) / length(unique(unlist(windows[1:40]))),
            layout$group_share)
  cases <- list(
    list(y = rbinom(n, 1, 0.3) + 0, model = "binomial", variance = "asymptotic"),
    list(y = rexp(n), model = "cox", variance = "empirical"),
    list(y = rnorm(n), model = "gaussian", variance = "empirical")
  )
  d <- rbinom(n, 1, 0.8) + 0
  picked <- c(1L, 41L, 42L, 44L, 45L, 85L, 86L, length(sets))
  # Their cache is large enough to ask for huge pages.
  expect_gte(8 * n * length(unique(unlist(sets[picked]))), layout$huge_pages_from)
  for (case in cases) {
    run <- function(sets, threads) {
      quorvin_observe(case$y, d, G, matrix(0, 0, 0), sets, case$model, case$variance, 1e-8,
                      FALSE, threads)
    }
    routed <- quorvin_observe_routes(case$y, d, G, matrix(0, 0, 0), sets, case$model,
                                     case$variance, 1e-8, FALSE, 2L)
    grouped <- routed$value
    expect_identical(grouped, run(sets, 2L), label = case$model)
    # The windows' groups make their columns once, and so do the scattered sets among them;
    # the set wider than a group makes its own.
    columns <- routed$routes$columns
    expect_identical(unique(columns[seq_along(windows[1:40])]), "group", label = case$model)
    expect_identical(columns[lengths(sets) == length(wide)], "own", label = case$model)
    # The picked sets alone fit the cache, which makes every used column once.
    alone <- run(sets[picked], 1L)
    expect_identical(grouped$W[picked], alone$W, label = case$model)
    expect_identical(grouped$rank[picked], alone$rank, label = case$model)
    expect_identical(run(sets, 1L), grouped, label = case$model)
  }
})

test_that("sets that share most columns read V from the variance of all used columns", {
  layout <- native_layout()
  # Enough used columns for the shared variance, over two of its tiles, and sets whose own
  # variances hold more entries than it does; beside them a set with a repeated column and a
  # set wide enough for the n x n dual, which keeps its own route.
  u <- as.integer(layout$union_tile + 20)
  n <- 150L
  m <- 60L
  K <- ceiling(layout$union_share * u * (u + 1) / 2 / (m * (m + 1) / 2)) + 2
  expect_gte(u, layout$union_min)
  expect_lte(8 * u^2, layout$union_bytes)
  set.seed(71)
  G <- matrix(rbinom(n * u, 2, 0.3) + 0, n, u)
  sets <- c(lapply(seq_len(K), function(k) sort(sample.int(u, m))),
            list(c(2L, 5L, 2L, u), seq_len(u)))
  cases <- list(
    list(outcome = rbinom(n, 1, 0.3) + 0, model = "binomial", variance = "asymptotic"),
    list(outcome = rnorm(n), model = "gaussian", variance = "empirical")
  )
  for (case in cases) {
    d <- list(outcome = case$outcome, status = rep(1, n), markers = G,
              covariates = matrix(0, 0, 0), sets = sets, model = case$model,
              variance = case$variance, tolerance = 1e-8)
    single <- run_single(d, FALSE, "none", TRUE)
    routed <- observed_routes(d, TRUE)
    observed <- routed$value
    expect_identical(observed, run_observe(d, TRUE), label = case$model)
    # The wide set alone goes through the dual, its diagnostics from the shared variance too.
    expect_identical(routed$routes$columns, rep("cached", K + 2), label = case$model)
    expect_identical(routed$routes$variance, rep("union", K + 2), label = case$model)
    expect_identical(routed$routes$solve, c(rep("primal", K + 1), "dual"), label = case$model)
    expect_equal(observed$W, single$W, tolerance = 1e-10, label = case$model)
    expect_identical(observed$rank, single$rank, label = case$model)
    for (j in 0:4) {
      name <- paste0("d", j)
      expect_lt(max(abs(observed[[name]] - single[[name]])), 1e-8)
    }
    expect_identical(run_observe(d, TRUE, threads = 2L), observed, label = case$model)
  }
})

test_that("quorvin_observe gives the observed columns of a single call without any draw", {
  fx <- batch_fixture()
  for (i in seq_len(nrow(batch_cases))) {
    d <- batch_data(fx, batch_cases[i, ])
    for (diagnostics in c(FALSE, TRUE)) {
      label <- paste(batch_label(batch_cases[i, ]), "diagnostics", diagnostics)
      single <- run_single(d, FALSE, "none", diagnostics)
      set.seed(4)
      before <- .Random.seed
      observed <- run_observe(d, diagnostics)
      expect_identical(.Random.seed, before, label = label)
      expect_identical(observed[names(single)], as.list(single), label = label)
      expect_identical(observed$note, rep(NA_character_, nrow(single)), label = label)
      expect_identical(run_observe(d, diagnostics, threads = 2L), observed, label = label)
    }
  }
  d$sets <- list()
  empty <- run_single(d, FALSE, "none", TRUE)
  expect_identical(run_observe(d, TRUE), c(as.list(empty), list(note = character(0))))
})

test_that("replicates and threads must be single whole numbers in range", {
  fx <- batch_fixture()
  d <- batch_data(fx, batch_cases[4, ])
  bad <- list(-1, 1.5, NA, NA_integer_, Inf, "3", TRUE, c(1, 2), numeric(0), NULL, 2^31)
  for (value in bad) {
    label <- deparse(value)
    expect_identical(batch_error(run_replicates(d, "permutation", value)),
                     "replicates must be a single whole number >= 0", label = label)
    expect_identical(batch_error(run_replicates(d, "permutation", 2, threads = value)),
                     "threads must be a single whole number >= 1", label = label)
    expect_identical(batch_error(run_observe(d, FALSE, threads = value)),
                     "threads must be a single whole number >= 1", label = label)
  }
  expect_identical(batch_error(run_observe(d, FALSE, threads = 0L)),
                   "threads must be a single whole number >= 1")
  expect_identical(dim(run_replicates(d, "permutation", 3L, threads = 2)), c(4L, 3L))
})

test_that("shared arguments are refused with the single call's messages, before any draw", {
  fx <- batch_fixture()
  d <- batch_data(fx, batch_cases[1, ])
  bad <- list(
    model = 1, variance = c("empirical", "asymptotic"), tolerance = "a", outcome = 1:19,
    status = fx$event[-1], markers = fx$G > 0, covariates = list(), sets = list(1:2, 2.5),
    sets = list(7L), sets = list(integer(0))
  )
  bad <- c(bad, list(list(variance = "asymptotic")))
  for (i in seq_along(bad)) {
    change <- if (names(bad)[i] == "") bad[[i]] else bad[i]
    changed <- d
    changed[names(change)] <- change
    label <- paste(names(change), deparse(change[[1]]))
    expected <- batch_error(run_single(changed, TRUE, "permutation"))
    expect_false(is.na(expected), label = label)
    set.seed(12)
    before <- .Random.seed
    expect_identical(batch_error(run_replicates(changed, "permutation", 3)), expected, label = label)
    expect_identical(.Random.seed, before, label = label)
    expect_identical(batch_error(run_observe(changed, TRUE)), expected, label = label)
  }
})

test_that("long outcomes narrow the tiles of the replicate score product", {
  layout <- native_layout()
  # The fewest observations for which a tile holds fewer columns than panel_width, which is also
  # several blocks of product_rows; one column more than a tile, so that sets span two tiles.
  n <- floor(layout$panel_bytes / (8 * layout$panel_width)) + 1
  probe <- replicate_routes(list(outcome = rep(c(0, 1), length.out = n),
                                 markers = matrix(rep(0:2, length.out = n)), sets = list(1L),
                                 model = "binomial", variance = "asymptotic"),
                            "monte carlo", 1)$routes
  expect_lt(probe$panel_columns, layout$panel_width)
  expect_gt(n, 2 * layout$product_rows)
  # The tiles as cut: where every entry of the product is formed on its own they are narrower
  # than the padded panel.
  tile <- probe$panel_tile
  p <- as.integer(tile) + 1L
  set.seed(29)
  d <- list(outcome = rbinom(n, 1, 0.3) + 0, status = rep(1, n),
            markers = matrix(rbinom(n * p, 2, 0.3) + 0, n, p), covariates = matrix(0, 0, 0),
            sets = list(c(1L, p), as.integer(tile) + 0:1, 1:3), model = "binomial",
            variance = "asymptotic", tolerance = 1e-8)
  for (resampling in c("monte carlo", "permutation")) {
    loop <- from_seed(9, loop_replicates(d, resampling, 3))
    batch <- from_seed(9, replicate_routes(d, resampling, 3, threads = 2L))
    expect_identical(batch$value$routes[c("panel_columns", "panel_tile")],
                     probe[c("panel_columns", "panel_tile")], label = resampling)
    expect_equal(batch$value$value, loop$value, tolerance = 1e-10, label = resampling)
    expect_identical(batch$state, loop$state, label = resampling)
  }
})

test_that("Monte Carlo blocks drawn while the previous one is used equal single calls", {
  layout <- native_layout()
  # The most rows for which the next block is drawn ahead, one chunk per block, so that B below
  # spans three blocks and two swaps of the buffers.
  rows <- floor((layout$block_bytes / (8 * layout$chunk_width) - 2) / 2)
  B <- 2L * layout$chunk_width + 5L
  set.seed(23)
  d <- list(status = rep(1, rows), markers = cbind(rnorm(rows), rbinom(rows, 2, 0.3)),
            covariates = matrix(0, 0, 0), sets = list(1L, c(1L, 2L)), tolerance = 1e-8)
  runs <- list(
    list(outcome = rbinom(rows, 1, 0.3) + 0, model = "binomial", variance = "asymptotic"),
    list(outcome = rnorm(rows), model = "gaussian", variance = "empirical")
  )
  for (r in runs) {
    d <- utils::modifyList(d, r)
    loop <- from_seed(3, loop_replicates(d, "monte carlo", B))
    for (threads in c(1L, 2L)) {
      label <- paste(r$model, r$variance, threads, "threads")
      batch <- from_seed(3, replicate_routes(d, "monte carlo", B, threads = threads))
      expect_true(batch$value$routes$ahead, label = label)
      expect_identical(batch$value$routes$block_width, layout$chunk_width, label = label)
      expect_equal(batch$value$value, loop$value, tolerance = 1e-10, label = label)
      expect_identical(batch$state, loop$state, label = label)
    }
  }
  # One more row, and the next block is no longer drawn ahead.
  longer <- list(outcome = rnorm(rows + 1), markers = matrix(rnorm(2 * (rows + 1)), ncol = 2),
                 sets = list(1L, 1:2), model = "gaussian", variance = "empirical")
  expect_false(replicate_routes(longer, "monte carlo", 1)$routes$ahead)
})

test_that("permutation variances formed for many replicates at once equal single calls", {
  # Under the empirical variance each replicate's V comes from one pass over the pairwise
  # products of the set's rows, a block of rows at a time and a group of replicates at a time:
  # a binary outcome adds one group's rows (a balanced one has a single weight), any other
  # outcome multiplies by the block of squared residuals.
  set.seed(4242)
  wide <- 60
  group_m <- 200
  n <- 100
  n_group <- group_m + 50
  # About the narrowest set too wide for the route (its pairs of pair_rows_min rows outgrow
  # their budget), over enough rows to stay off the dual; which side it falls on is asserted
  # below, from the run.
  layout <- native_layout()
  too_wide <- ceiling(sqrt(2 * layout$pair_gram_bytes / (8 * layout$pair_rows_min)))
  n_wide <- 4 * too_wide
  make <- function(n, p, outcome, covariates = FALSE) {
    y <- switch(outcome,
      binary = rbinom(n, 1, 0.3) + 0,
      balanced = sample(rep(c(0, 1), n / 2)),
      trait = rnorm(n)
    )
    list(outcome = y, status = rep(1, n), markers = matrix(rnorm(n * p), n, p),
         covariates = if (covariates) cbind(1, rnorm(n)) else matrix(0, 0, 0),
         model = if (outcome == "trait") "gaussian" else "binomial",
         variance = "empirical", tolerance = 1e-8)
  }
  # `blocks`: the widest set's pairs run over several blocks of rows; `groups`: its replicates
  # over several passes (B is a pass and a few more).
  cases <- list(
    list(label = "binary, row blocks", d = make(n, wide + 5, "binary"), aim = "blocks"),
    list(label = "balanced binary, row blocks", d = make(n, wide + 5, "balanced"),
         aim = "blocks"),
    list(label = "gaussian, row blocks", d = make(n, wide + 5, "trait"), aim = "blocks"),
    list(label = "gaussian with covariates", d = make(n, wide + 5, "trait", TRUE),
         aim = "blocks"),
    list(label = "binary, replicate groups", d = make(n_group, group_m, "binary"),
         aim = "groups"),
    list(label = "gaussian, replicate groups", d = make(n_group, group_m, "trait"),
         aim = "groups"),
    list(label = "binary, too wide for the route", d = make(n_wide, too_wide, "binary"),
         aim = "own")
  )
  for (case in cases) {
    d <- case$d
    p <- ncol(d$markers)
    d$sets <- if (p == wide + 5) {
      list(seq_len(wide), c(3L, 61L, 7L), 1:65)
    } else {
      list(seq_len(p), 1:2)
    }
    binary <- all(d$outcome %in% c(0, 1)) && ncol(d$covariates) == 0L
    routes <- replicate_routes(d, "permutation", 1)$routes
    widest <- which.max(lengths(d$sets))
    expect_identical(routes$route[-widest], rep("pairs", length(d$sets) - 1L),
                     label = case$label)
    if (case$aim == "own") {
      expect_identical(routes$route[widest], "own", label = case$label)
    } else {
      expect_identical(routes$route[widest], "pairs", label = case$label)
    }
    if (case$aim == "blocks") expect_lt(routes$pair_rows[widest], n, label = case$label)
    if (case$aim == "groups") {
      expect_lt(routes$pair_group[widest], layout$chunk_width, label = case$label)
    }
    B <- switch(case$aim, groups = routes$pair_group[widest] + 3, own = 3, 5)
    loop <- from_seed(5, loop_replicates(d, "permutation", B))
    batch <- from_seed(5, replicate_routes(d, "permutation", B))
    # The log changes nothing.
    expect_identical(batch, from_seed(5, list(value = run_replicates(d, "permutation", B),
                                              routes = batch$value$routes)),
                     label = case$label)
    expect_identical(batch$value$routes$two_levels, binary, label = case$label)
    expect_equal(batch$value$value, loop$value, tolerance = 1e-10, label = case$label)
    expect_identical(batch$state, loop$state, label = case$label)
  }
  # One column fewer than the set too wide for the route, and it takes the pairs.
  edge <- make(n_wide, too_wide, "binary")
  edge$sets <- list(seq_len(too_wide - 1))
  expect_identical(replicate_routes(edge, "permutation", 1)$routes$route, "pairs")
})
