# Tail calibration of Quorvin's chi-square and saddlepoint p-values: how often they fall below
# alpha = 0.05, 0.01, 1e-3, 1e-4 and 1e-5 on null data, with a million null sets per cell.
#
# Two parts, both on data without any marker effect:
# * design: every scenario, n, set and variance of calibration.R (same markers and outcomes);
# * sweep: the carrier-count cells of sparse-markers.R (independent 0/1 markers with a fixed
#   expected number of carriers).
# Kinds of p-value: p_value under each variance that applies, and p_spa for one-marker sets
# under the binomial and Cox models.
#
# Batched so that a million null sets per cell stay cheap. A task draws a pool of R independent
# copies of a cell's markers (all sets side by side in one marker matrix) and then many outcomes;
# each outcome scores all R copies in one native call. Under the binomial asymptotic variance
# the set variance does not depend on the outcome, so a call of B outcome permutations scores
# B x R null sets at once (a permuted null outcome is itself a null outcome: the y_i are
# exchangeable; a fresh outcome is drawn for every call, so the number of cases varies as it
# does between studies). Every other kind needs the outcome's own variance, and gets one call
# per outcome draw.
#
# Each null set also records E, the quantity that quorvin()'s calibration note is keyed on:
# over the set's sparse markers (carried by fewer than 30% of the observations), the smallest
# expected number of carriers in the smaller outcome group (carriers times the smaller share of
# cases or controls; for Cox, carriers times the share of events: the expected carrier events;
# for gaussian, the carriers). Its histogram over all null sets and over the false positives
# shows whether a rule on E can miss the false positives (it cannot, by construction, pick them
# out: E does not depend on the outcome beyond its shares).
#
# Run from the package root with Quorvin installed:
#   Rscript validation/tails.R
# Environment variables (defaults in brackets):
#   QUORVIN_TAILS_SIMS        null sets per cell [1e6]
#   QUORVIN_TAILS_LARGE_SIMS  null sets per cell of 25-marker sets under an empirical
#                             variance, the costliest cells (a 25 x 25 eigendecomposition and
#                             Gram matrix per null set) [1e5]
#   QUORVIN_TAILS_SPA_SIMS    null sets per p_spa cell [2e5]
#   QUORVIN_TAILS_N           sample sizes of the design part [50,200,1000,5000]
#   QUORVIN_TAILS_PARTS       "design,sweep"
#   QUORVIN_TAILS_BLOCKS      tasks (marker pools) per cell [10]
#   QUORVIN_TAILS_SEED        seed of the L'Ecuyer-CMRG streams [20240815]
#   QUORVIN_TAILS_CORES       worker processes [10]
#   QUORVIN_TAILS_OUT         output directory [validation]
#   QUORVIN_TAILS_SPA_ONLY    when set, only the sweep's one-marker cells that record p_spa
# A quick run: QUORVIN_TAILS_SIMS=2e4 QUORVIN_TAILS_LARGE_SIMS=5e3 QUORVIN_TAILS_SPA_SIMS=5e3
# Rscript validation/tails.R (about a minute).

suppressPackageStartupMessages(library(Quorvin))
source_lines <- readLines("validation/calibration.R")
eval(parse(text = source_lines[seq_len(grep("^# ---- one block", source_lines) - 1)]))

tails <- list(
  sims = env_number("QUORVIN_TAILS_SIMS", 1e6),
  large_sims = env_number("QUORVIN_TAILS_LARGE_SIMS", 1e5),
  spa_sims = env_number("QUORVIN_TAILS_SPA_SIMS", 2e5),
  n = env_number("QUORVIN_TAILS_N", c(50, 200, 1000, 5000)),
  parts = strsplit(Sys.getenv("QUORVIN_TAILS_PARTS", "design,sweep"), ",")[[1]],
  blocks = env_number("QUORVIN_TAILS_BLOCKS", 10),
  seed = env_number("QUORVIN_TAILS_SEED", 20240815),
  cores = env_number("QUORVIN_TAILS_CORES", 10),
  out = Sys.getenv("QUORVIN_TAILS_OUT", "validation"),
  spa_only = nzchar(Sys.getenv("QUORVIN_TAILS_SPA_ONLY", ""))
)
alphas <- c(0.05, 0.01, 1e-3, 1e-4, 1e-5)
# Bins of E for the histograms.
e_breaks <- c(0, 1, 2, 3, 5, 10, 20, 40, 80, Inf)
tol <- sqrt(.Machine$double.eps)
native_observe <- Quorvin:::quorvin_observe
native_replicates <- Quorvin:::quorvin_replicates

# ---- cells -----------------------------------------------------------------------------------

# Outcome designs. `covariates(n)` draws what stays fixed for a marker pool (covariates and the
# marker shift they imply); `outcome(n, fixed)` draws one null outcome.
outcome_designs <- list(
  "cox" = list(model = "cox", outcome = function(n, fixed) {
    time <- stats::rexp(n, 1)
    censor <- stats::rexp(n, 0.43)
    list(y = pmin(time, censor), status = as.numeric(time <= censor))
  }),
  "binomial, 50% cases" = list(model = "binomial", share = 0.5),
  "binomial, 10% cases" = list(model = "binomial", share = 0.1),
  "gaussian" = list(model = "gaussian", outcome = function(n, fixed) {
    list(y = stats::rnorm(n), status = rep(1, n))
  }),
  "gaussian, covariates" = list(model = "gaussian", covariates = function(n) {
    age <- stats::rnorm(n)
    sex <- as.numeric(stats::runif(n) < 0.5)
    list(X = cbind(1, age, sex), shift = numeric(n), age = age, sex = sex)
  }, outcome = function(n, fixed) {
    list(y = 1 + 0.8 * fixed$age + 0.5 * fixed$sex + stats::rnorm(n), status = rep(1, n))
  }),
  "gaussian, covariates correlated with markers" = list(model = "gaussian",
    covariates = function(n) {
      population <- as.numeric(stats::runif(n) < 0.5)
      sex <- as.numeric(stats::runif(n) < 0.5)
      list(X = cbind(1, population, sex), shift = 1.2 * population, population = population,
           sex = sex)
    }, outcome = function(n, fixed) {
      list(y = 3 * fixed$population + 0.5 * fixed$sex +
             stats::rnorm(n) * ifelse(fixed$population == 1, 3, 1), status = rep(1, n))
    }),
  # The sweep's designs.
  "binomial, 30% cases" = list(model = "binomial", share = 0.3),
  "cox, 70% events" = list(model = "cox", events = 0.7),
  "cox, 20% events" = list(model = "cox", events = 0.2)
)
draw_outcome <- function(design, n, fixed) {
  if (design$model == "binomial") {
    repeat {
      y <- as.numeric(stats::runif(n) < design$share)
      # An outcome without both values cannot be tested (quorvin() refuses it); redraw.
      if (sum(y) > 0 && sum(y) < n) return(list(y = y, status = rep(1, n)))
    }
  }
  if (!is.null(design$events)) {
    time <- stats::rexp(n)
    censor <- stats::rexp(n, (1 - design$events) / design$events)
    return(list(y = pmin(time, censor), status = as.numeric(time <= censor)))
  }
  design$outcome(n, fixed)
}

cells <- list()
add_cell <- function(...) cells[[length(cells) + 1]] <<- list(...)
if ("design" %in% tails$parts) {
  for (scenario in names(outcome_designs)[1:6]) {
    model <- outcome_designs[[scenario]]$model
    for (n in tails$n) {
      for (m in c(1L, 5L, 25L)) {
        for (variance in if (model == "binomial") c("empirical", "asymptotic") else
          "empirical") {
          large <- m == 25L && variance == "empirical"
          add_cell(part = "design", scenario = scenario, n = n, m = m, carriers = NA,
                   variance = variance, sims = if (large) tails$large_sims else tails$sims)
        }
      }
    }
  }
}
if ("sweep" %in% tails$parts) {
  for (scenario in c("binomial, 50% cases", "binomial, 30% cases", "binomial, 10% cases",
                     "cox, 70% events", "cox, 20% events")) {
    model <- outcome_designs[[scenario]]$model
    for (n in c(200, 1000)) {
      for (carriers in c(5, 10, 20, 40, 80, 160)) {
        if (carriers >= n / 2) next
        for (m in if (tails$spa_only) 1L else c(1L, 5L)) {
          for (variance in if (model == "binomial" && tails$spa_only) "asymptotic" else
            if (model == "binomial") c("empirical", "asymptotic") else "empirical") {
            add_cell(part = "sweep", scenario = scenario, n = n, m = m, carriers = carriers,
                     variance = variance, sims = tails$sims)
          }
        }
      }
    }
  }
}

# ---- one task --------------------------------------------------------------------------------

# The marker pool of a task: R copies of the cell's markers, side by side, and the sets (the
# common and the rare set of size m for the design part, one set for the sweep).
marker_pool <- function(cell, R, shift) {
  n <- cell$n
  m <- cell$m
  if (cell$part == "design") {
    copies <- lapply(seq_len(R), function(r) {
      cbind(simulate_genotypes(n, common_maf[seq_len(m)], shift),
            simulate_genotypes(n, rare_maf[seq_len(m)], shift))
    })
    names <- c(paste0("common, ", m, if (m == 1) " marker" else " markers"),
               paste0("rare, ", m, if (m == 1) " marker" else " markers"))
    offsets <- list(seq_len(m), m + seq_len(m))
  } else {
    copies <- lapply(seq_len(R), function(r) {
      matrix(as.numeric(stats::runif(n * m) < cell$carriers / n), n, m)
    })
    names <- paste0(m, if (m == 1) " marker" else " markers")
    offsets <- list(seq_len(m))
  }
  width <- ncol(copies[[1]])
  G <- do.call(cbind, copies)
  sets <- list()
  kind <- integer(0)
  for (r in seq_len(R)) {
    for (s in seq_along(offsets)) {
      sets[[length(sets) + 1]] <- as.integer((r - 1) * width + offsets[[s]])
      kind <- c(kind, s)
    }
  }
  list(G = G, sets = sets, set_kind = kind, set_names = names)
}

# Carriers of every column, counted from its rarer end, as quorvin()'s note counts them.
column_carriers <- function(G) {
  low <- apply(G, 2, min)
  high <- apply(G, 2, max)
  off_low <- colSums(G != rep(low, each = nrow(G)))
  off_high <- colSums(G != rep(high, each = nrow(G)))
  ifelse(high > low, pmin(off_low, off_high), NA)
}

# The smallest carrier count of a set's sparse markers (Inf without one).
set_carriers <- function(carriers, sets, n) {
  vapply(sets, function(s) {
    x <- carriers[s]
    x <- x[!is.na(x) & x < 0.3 * n]
    if (length(x) == 0L) Inf else min(x)
  }, numeric(1))
}

# The E of every set for an outcome: carriers times the smaller share (binomial), the event
# share (Cox), or the carriers (gaussian).
set_expected <- function(model, carriers, y, status) {
  factor <- switch(model, binomial = min(mean(y), 1 - mean(y)), cox = mean(status), 1)
  carriers * factor
}

# One-sided SPA tail of |t| and the two-sided p-value, for sets with |z| >= 2 (the normal
# p-value elsewhere, as quorvin() gives it), under the SPA's `null` (Quorvin's internal form).
spa_p <- function(t, c, null) {
  form <- Quorvin:::spa_form(c, null)
  sd <- sqrt(Quorvin:::spa_cgf(0, form, null)[3])
  out <- 2 * stats::pnorm(abs(t) / sd, lower.tail = FALSE)
  far <- which(abs(t) >= Quorvin:::spa_cutoff * sd)
  mirrored <- form
  mirrored$values <- -form$values
  for (i in far) {
    out[i] <- min(1, Quorvin:::spa_upper(abs(t[i]), form, null) +
                    Quorvin:::spa_upper(abs(t[i]), mirrored, null))
  }
  out
}

# Accumulates, per set kind of the pool and kind of p-value, the number of null sets, the
# rejections at each alpha and the histograms of E.
tally <- function() {
  store <- list()
  add <- function(key, p, E) {
    p[is.na(p)] <- 1
    bins <- findInterval(E, e_breaks, rightmost.closed = TRUE)
    entry <- store[[key]]
    if (is.null(entry)) {
      entry <- list(sims = 0, rejected = numeric(length(alphas)),
                    all = numeric(length(e_breaks) - 1), fp05 = numeric(length(e_breaks) - 1),
                    fp001 = numeric(length(e_breaks) - 1))
    }
    entry$sims <- entry$sims + length(p)
    entry$rejected <- entry$rejected + vapply(alphas, function(a) sum(p <= a), numeric(1))
    entry$all <- entry$all + tabulate(bins, length(e_breaks) - 1)
    entry$fp05 <- entry$fp05 + tabulate(bins[p <= 0.05], length(e_breaks) - 1)
    entry$fp001 <- entry$fp001 + tabulate(bins[p <= 1e-3], length(e_breaks) - 1)
    store[[key]] <<- entry
  }
  list(add = add, get = function() store)
}

run_task <- function(task) {
  assign(".Random.seed", task$stream, envir = globalenv())
  cell <- cells[[task$cell]]
  design <- outcome_designs[[cell$scenario]]
  model <- design$model
  n <- cell$n
  fixed <- if (!is.null(design$covariates)) design$covariates(n) else list(shift = numeric(n))
  X <- if (!is.null(fixed$X)) fixed$X else matrix(0, 0, 0)
  pool <- marker_pool(cell, task$R, fixed$shift)
  carriers <- set_carriers(column_carriers(pool$G), pool$sets, n)
  single <- cell$m == 1L && model %in% c("binomial", "cox")
  centred <- if (single) {
    columns <- vapply(pool$sets, `[`, integer(1), 1L)
    sweep(pool$G[, columns, drop = FALSE], 2, colMeans(pool$G[, columns, drop = FALSE]))
  }
  counts <- tally()
  record <- function(p, E, label) {
    for (s in seq_along(pool$set_names)) {
      rows <- pool$set_kind == s
      counts$add(paste(pool$set_names[s], label, sep = "\r"), p[rows, , drop = FALSE],
                 E[rows, , drop = FALSE])
    }
  }
  spa_left <- task$spa_sims
  label <- paste0("p_value, ", cell$variance)
  draws <- 0
  while (draws < task$sims) {
    data <- draw_outcome(design, n, fixed)
    if (model == "binomial" && cell$variance == "asymptotic") {
      # B permutations of this outcome: B null outcomes against the same pool.
      B <- as.integer(min(1000, task$sims - draws))
      rank <- native_observe(data$y, data$status, pool$G, X, pool$sets, model,
                             cell$variance, tol, FALSE, 1L)$rank
      W <- native_replicates(data$y, data$status, pool$G, X, pool$sets, model, cell$variance,
                             "permutation", tol, B, 1L)
      ranks <- matrix(rank, nrow(W), B)
      p <- stats::pchisq(W, pmax(ranks, 1L), lower.tail = FALSE)
      p[ranks == 0L] <- NA
      E <- matrix(set_expected(model, carriers, data$y, data$status), nrow(W), B)
      record(p, E, label)
      if (single && spa_left > 0) {
        # |T| from W: W = T^2 / (mu (1 - mu) sum c^2) for one marker.
        mu <- mean(data$y)
        spa <- matrix(NA_real_, nrow(W), B)
        null <- list(kind = "bernoulli", mu = rep(mu, length(data$y)), common = TRUE)
        for (k in seq_len(nrow(W))) {
          c <- centred[, k]
          if (rank[k] == 0L) next
          t <- sqrt(pmax(W[k, ], 0) * mu * (1 - mu) * sum(c^2))
          spa[k, ] <- spa_p(t, c, null)
        }
        record(spa, E, "p_spa")
        spa_left <- spa_left - B
      }
      draws <- draws + B
      next
    }
    observed <- native_observe(data$y, data$status, pool$G, X, pool$sets, model,
                               cell$variance, tol, FALSE, 1L)
    p <- ifelse(observed$rank > 0, stats::pchisq(observed$W, pmax(observed$rank, 1L),
                                                 lower.tail = FALSE), NA)
    E <- set_expected(model, carriers, data$y, data$status)
    record(matrix(p), matrix(E), label)
    if (single && model == "cox" && spa_left > 0) {
      null <- Quorvin:::spa_empirical(Quorvin:::martingale_residuals(
        data$y, data$status, integer(length(data$y)), rep(1, length(data$y))))
      t <- drop(crossprod(centred, null$residuals))
      spa <- vapply(seq_along(t), function(k) {
        if (observed$rank[k] == 0L) NA_real_ else
          spa_p(t[k], centred[, k], null)
      }, numeric(1))
      record(matrix(spa), matrix(E), "p_spa")
      spa_left <- spa_left - 1
    }
    draws <- draws + 1
  }
  store <- counts$get()
  do.call(rbind, lapply(names(store), function(key) {
    parts <- strsplit(key, "\r", fixed = TRUE)[[1]]
    entry <- store[[key]]
    data.frame(cell = task$cell, set = parts[1], p_value = parts[2], sims = entry$sims,
               t(setNames(entry$rejected, paste0("rejected_", alphas))),
               t(setNames(entry$all, paste0("all_", seq_along(entry$all)))),
               t(setNames(entry$fp05, paste0("fp05_", seq_along(entry$fp05)))),
               t(setNames(entry$fp001, paste0("fp001_", seq_along(entry$fp001)))),
               check.names = FALSE, stringsAsFactors = FALSE)
  }))
}

# ---- tasks -----------------------------------------------------------------------------------

# Copies per pool: bounded by memory (about 40 MB of markers per pool).
pool_size <- function(cell) {
  width <- if (cell$part == "design") 2 * cell$m else cell$m
  max(1L, min(1000L, floor(5e6 / (cell$n * width))))
}
RNGkind("L'Ecuyer-CMRG")
set.seed(tails$seed)
# Task k's stream is the k-th after the seed's: the package's stream helper.
streams <- Quorvin:::lecuyer_streams(.Random.seed, length(cells) * tails$blocks, skip = 1L)
tasks <- list()
for (i in seq_along(cells)) {
  cell <- cells[[i]]
  R <- pool_size(cell)
  blocks <- tails$blocks
  permuted <- cell$variance == "asymptotic"
  # Outcome draws per task: each scores R sets (B x R with permutations).
  per_task <- ceiling(cell$sims / (blocks * R))
  spa_total <- min(tails$spa_sims, cell$sims)
  for (b in seq_len(blocks)) {
    tasks[[length(tasks) + 1]] <- list(cell = i, R = R, sims = per_task,
                                       stream = streams[[length(tasks) + 1]],
                                       spa_sims = ceiling(spa_total / (blocks * R)),
                                       cost = cell$n * (if (cell$part == "design") 2 else 1) *
                                         cell$m^2 * per_task * R /
                                         (if (permuted) 50 else 1))
  }
}
tasks <- tasks[order(-vapply(tasks, `[[`, numeric(1), "cost"))]

started <- Sys.time()
results <- parallel::mclapply(tasks, function(task) try(run_task(task), silent = TRUE),
                              mc.cores = tails$cores, mc.preschedule = FALSE)
failed <- vapply(results, inherits, logical(1), "try-error")
if (any(failed)) stop("a task failed: ", results[[which(failed)[1]]])
raw <- do.call(rbind, results)
elapsed <- as.numeric(difftime(Sys.time(), started, units = "mins"))

# ---- tables ----------------------------------------------------------------------------------

key <- paste(raw$cell, raw$set, raw$p_value, sep = "\r")
summed <- do.call(rbind, lapply(split(raw, key), function(d) {
  out <- d[1, ]
  numbers <- setdiff(names(d), c("cell", "set", "p_value"))
  out[numbers] <- colSums(d[numbers])
  out
}))
info <- do.call(rbind, lapply(cells, as.data.frame, stringsAsFactors = FALSE))
info$cell <- seq_along(cells)
summed <- merge(info[c("cell", "part", "scenario", "n", "carriers", "variance")], summed,
                by = "cell")
summed$model <- vapply(summed$scenario, function(s) outcome_designs[[s]]$model, "")
rates <- do.call(rbind, lapply(seq_along(alphas), function(a) {
  rejected <- summed[[paste0("rejected_", alphas[a])]]
  data.frame(part = summed$part, scenario = summed$scenario, model = summed$model,
             n = summed$n, carriers = summed$carriers, set = summed$set,
             p_value = summed$p_value, sims = summed$sims, alpha = alphas[a],
             rejected = rejected, rate = rejected / summed$sims,
             ratio = rejected / summed$sims / alphas[a],
             se = sqrt(alphas[a] * (1 - alphas[a]) / summed$sims),
             stringsAsFactors = FALSE)
}))
rates <- rates[order(rates$part, rates$scenario, rates$n, rates$carriers, rates$set,
                     rates$p_value, -rates$alpha), ]
dir.create(tails$out, showWarnings = FALSE, recursive = TRUE)
utils::write.csv(rates, file.path(tails$out, "tails-results.csv"), row.names = FALSE)
histograms <- summed[c("part", "scenario", "model", "n", "carriers", "set", "p_value", "sims",
                       grep("^(all|fp05|fp001)_", names(summed), value = TRUE))]
utils::write.csv(histograms, file.path(tails$out, "tails-expected-carriers.csv"),
                 row.names = FALSE)

# One line per cell: the rates at each alpha as multiples of alpha.
ratio_cell <- function(r) {
  z <- (r$rate - r$alpha) / r$se
  flag <- ifelse(z > 3 & r$ratio > 1.5, "▲", ifelse(z < -3 & r$ratio < 0.5, "▼", ""))
  sprintf("%s%s", ifelse(r$rejected == 0, "0", formatC(r$ratio, digits = 2, format = "fg")),
          flag)
}
lines <- c(
  "# Tail calibration results",
  "",
  sprintf(paste("Seed %d; %s null sets per cell (%s for 25-marker sets under an",
                "empirical variance, %s for p_spa); %d cores, %.1f minutes;",
                "R %s, Quorvin %s."),
          tails$seed, format(tails$sims, big.mark = ","),
          format(tails$large_sims, big.mark = ","), format(tails$spa_sims, big.mark = ","),
          tails$cores, elapsed, getRversion(), utils::packageVersion("Quorvin")),
  "",
  paste("Each cell: the type-I error at alpha as a multiple of alpha (1 = calibrated; 4 = four",
        "times too many false positives). ▲: more than 3 standard errors above alpha and over",
        "1.5 times alpha; ▼: more than 3 below and under half. With a million null sets the",
        "standard error of the multiple is about 0.004, 0.01, 0.03, 0.1 and 0.3 at the five",
        "levels."),
  ""
)
for (part in unique(rates$part)) {
  for (scenario in unique(rates$scenario[rates$part == part])) {
    d <- rates[rates$part == part & rates$scenario == scenario, ]
    lines <- c(lines, paste0("## ", part, ": ", scenario), "",
               paste0("| n | ", if (part == "sweep") "carriers | ", "set | p-value | sims | ",
                      paste(format(alphas, scientific = FALSE, drop0trailing = TRUE),
                            collapse = " | "), " |"),
               paste0("|", strrep("---|", 4 + (part == "sweep") + length(alphas))))
    keys <- unique(paste(d$n, d$carriers, d$set, d$p_value, sep = "\r"))
    for (k in keys) {
      r <- d[paste(d$n, d$carriers, d$set, d$p_value, sep = "\r") == k, ]
      r <- r[order(-r$alpha), ]
      lines <- c(lines, paste0("| ", r$n[1], " | ", if (part == "sweep") paste0(r$carriers[1], " | "),
                               r$set[1], " | ", r$p_value[1], " | ",
                               format(r$sims[1], big.mark = ","), " | ",
                               paste(ratio_cell(r), collapse = " | "), " |"))
    }
    lines <- c(lines, "")
  }
}
writeLines(lines, file.path(tails$out, "tails-results.md"))
cat(sprintf("tails: %d cells, %d tasks in %.1f minutes; results in %s\n", length(cells),
            length(tasks), elapsed, tails$out))
