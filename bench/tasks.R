# Wall time of the replicates run as tasks (chunks of sets x chunks of replicates): in this
# session, in this session with a checkpoint, and on 1, 2 and 4 multisession workers with and without
# set chunks; then the cost of reading a complete checkpoint back (fingerprint and task files);
# then the calling session's own CPU time to hand dense markers to 2, 4 and 8 futures (written
# once to a file that the workers read, or sent inside every future). Every row's replicate
# matrix is compared with the first route's: all routes use the same per-chunk streams.
#
#   Rscript bench/tasks.R
#   QUORVIN_BENCH_PART=markers Rscript bench/tasks.R   # the markers' part only
#   QUORVIN_BENCH_PART=sequential Rscript bench/tasks.R   # plain sequential runs only
#
# Uses the Quorvin installed in the library path (e.g. R_LIBS=/tmp/lib after
# tools/dev-install.sh /tmp/lib). QUORVIN_BENCH_SCALE (default 1) scales the number of sets and
# replicates. Needs bench, future and future.apply.

for (pkg in c("bench", "future", "Quorvin")) {
  if (!requireNamespace(pkg, quietly = TRUE)) stop("the benchmark needs the package ", pkg)
}
scale <- as.numeric(Sys.getenv("QUORVIN_BENCH_SCALE", "1"))
set.seed(1)
n <- 2000
p <- 600
K <- max(4L, round(120 * scale))
B <- max(20L, round(240 * scale))
chunk_size <- 20L
G <- matrix(0, n, p)
for (j in seq_len(p)) G[, j] <- stats::rbinom(n, 2, stats::runif(1, 0.05, 0.5))
sets <- lapply(seq_len(K), function(k) sort(sample.int(p, sample(5:30, 1))))
y <- stats::rnorm(n)

run <- function(...) {
  set.seed(42)
  fit <- suppressMessages(Quorvin::quorvin(y, G, sets, resampling = "permutation",
                                           replicates = B, chunk_size = chunk_size,
                                           progress = FALSE, ...),
                          classes = "quorvin_calibration")
  attr(fit, "replicates")
}

part <- Sys.getenv("QUORVIN_BENCH_PART", "all")
routes <- list(
  list(route = "sequential, this session", workers = 0, args = list()),
  list(route = "tasks, this session, checkpoint", workers = 0,
       args = list(checkpoint = "fresh")),
  list(route = "tasks, 1 worker", workers = 1, args = list(parallel = TRUE)),
  list(route = "tasks, 2 workers", workers = 2, args = list(parallel = TRUE)),
  list(route = "tasks, 4 workers", workers = 4, args = list(parallel = TRUE)),
  list(route = "tasks, 4 workers, sets in chunks of K/8", workers = 4,
       args = list(parallel = TRUE, set_chunk_size = ceiling(K / 8))),
  list(route = "tasks, 4 workers, checkpoint", workers = 4,
       args = list(parallel = TRUE, checkpoint = "fresh")),
  list(route = "complete checkpoint read back", workers = 0, args = list(checkpoint = "kept"))
)

if (part == "all") {
  kept <- tempfile("quorvin-bench-checkpoint-")
  reference <- NULL
  rows <- list()
  for (route in routes) {
    if (route$workers > 0) {
      future::plan(future::multisession, workers = route$workers)
      # Start the workers before timing.
      invisible(future::value(future::future(NULL)))
    } else {
      future::plan(future::sequential)
    }
    args <- route$args
    if (identical(args$checkpoint, "kept")) {
      args$checkpoint <- kept
      invisible(do.call(run, args))
    }
    last <- NULL
    timing <- bench::mark({
      if (identical(route$args$checkpoint, "fresh")) args$checkpoint <- tempfile()
      last <- do.call(run, args)
    }, iterations = 3, check = FALSE, memory = FALSE, filter_gc = FALSE)
    if (is.null(reference)) reference <- last
    agrees <- identical(last, reference)
    rows[[length(rows) + 1L]] <- data.frame(
      route = route$route, median_s = round(as.numeric(timing$median), 2),
      same_as_first = agrees
    )
  }
  future::plan(future::sequential)
  table <- do.call(rbind, rows)
  table$speedup_vs_1_worker <- round(table$median_s[table$route == "tasks, 1 worker"] /
                                       table$median_s, 2)
  cat(sprintf("n = %d, p = %d, K = %d sets of 5 to 30 columns, B = %d permutations in chunks of %d",
              n, p, K, B, chunk_size), "\n\n")
  print(table, row.names = FALSE)
  cat("\nEvery route uses the same per-chunk streams and must agree with the first",
      "(same_as_first).\n")
}

# The markers' fingerprint on its own: a dense matrix read in place and a backing file of the
# same bytes streamed from disk (from the page cache once written), both digested whole, and
# the same file digested from 64 sampled blocks of 4 MB, as a file above 1 GB is.
fingerprint_rows <- function() {
  n_big <- 20000
  p_big <- round(max(50, 5000 * scale))
  dense <- matrix(as.double(seq_len(n_big * p_big) %% 3), n_big, p_big)
  file <- tempfile(fileext = ".bk")
  on.exit(unlink(file))
  writeBin(as.vector(dense), file)
  native <- list(path = file, nrow = n_big, ncol = p_big, type = "double", code256 = NULL)
  digest <- Quorvin:::digest_markers
  timing <- bench::mark(
    dense = digest(dense),
    file = digest(native),
    sampled = digest(native, sampled_above = 2^20),
    iterations = 3, check = FALSE, memory = FALSE, filter_gc = FALSE
  )
  data.frame(markers = c("dense, in memory", "backing file, whole", "backing file, sampled"),
             MB_read = round(pmin(8 * n_big * p_big / 2^20, c(Inf, Inf, 64 * 4))),
             median_s = round(as.numeric(timing$median), 3))
}
if (part == "all") {
  cat("\nThe markers' fingerprint:\n")
  print(fingerprint_rows(), row.names = FALSE)
}

# Dense markers for the workers: the calling session's CPU time (its own, not its workers') and
# the wall time of a run with as many futures as workers, on this machine's multisession
# workers (the markers are written once to a file the workers read) and on a `cluster` plan of
# the same machine taken as remote (the markers go inside every future, unless a checkpoint
# directory, taken as shared, holds the file). Run it against an older installation to compare.
markers_rows <- function() {
  n_m <- 4000
  p_m <- round(max(200, 3000 * scale))
  G_m <- matrix(stats::rbinom(n_m * p_m, 2, 0.3), n_m, p_m) + 0
  y_m <- stats::rnorm(n_m)
  sets_m <- lapply(seq_len(32), function(k) sort(sample.int(p_m, 10)))
  rows <- list()
  reference <- NULL
  for (plan_name in c("multisession", "cluster")) {
    for (workers in c(2, 4, 8)) {
      if (plan_name == "multisession") {
        future::plan(future::multisession, workers = workers)
      } else {
        future::plan(future::cluster, workers = rep("localhost", workers))
      }
      invisible(future::value(future::future(NULL)))
      for (checkpoint in c(FALSE, TRUE)) {
        if (plan_name == "multisession" && checkpoint) next
        times <- replicate(3, {
          set.seed(7)
          before <- proc.time()
          fit <- suppressMessages(Quorvin::quorvin(
            y_m, G_m, sets_m, resampling = "permutation", replicates = 8 * workers,
            chunk_size = 1, parallel = TRUE, progress = FALSE,
            checkpoint = if (checkpoint) tempfile("quorvin-bench-markers-")
          ), classes = "quorvin_calibration")
          used <- proc.time() - before
          # The first replicates are the same whatever the number of futures.
          if (is.null(reference)) reference <<- attr(fit, "replicates")[, 1:16]
          stopifnot(identical(attr(fit, "replicates")[, 1:16], reference))
          c(cpu = used[["user.self"]] + used[["sys.self"]], wall = used[["elapsed"]])
        })
        rows[[length(rows) + 1L]] <- data.frame(
          plan = plan_name, futures = workers, checkpoint = checkpoint,
          caller_cpu_s = round(stats::median(times["cpu", ]), 2),
          wall_s = round(stats::median(times["wall", ]), 2)
        )
      }
    }
  }
  future::plan(future::sequential)
  list(table = do.call(rbind, rows), mb = round(8 * n_m * p_m / 2^20))
}
# Plain sequential runs, one set chunk: n = 20,000, p = 2,000, 100 sets of 20 columns,
# gaussian, Monte Carlo (B = 1000 and 5000) and permutations (B = 1000), chunks of the default
# size. The chunks of a set chunk run in one native call, which makes the score model and each
# set's variance and pseudo-inverse once; before, each chunk was a call of its own. Run it
# against an older installation to compare; `checksum` must agree.
sequential_rows <- function() {
  n_s <- 20000
  p_s <- 2000
  set.seed(1)
  G_s <- matrix(stats::rbinom(n_s * p_s, 2, 0.2), n_s, p_s)
  y_s <- stats::rnorm(n_s)
  sets_s <- split(seq_len(p_s), rep(1:100, each = 20))
  cases <- list(list(resampling = "monte carlo", B = 1000),
                list(resampling = "monte carlo", B = 5000),
                list(resampling = "permutation", B = 1000))
  rows <- list()
  for (case in cases) {
    last <- NULL
    timing <- bench::mark({
      set.seed(42)
      last <- Quorvin::quorvin(y_s, G_s, sets_s, model = "gaussian",
                               resampling = case$resampling, replicates = case$B,
                               progress = FALSE, keep_replicates = TRUE)
    }, iterations = 3, check = FALSE, memory = FALSE, filter_gc = FALSE)
    rows[[length(rows) + 1L]] <- data.frame(
      resampling = case$resampling, B = case$B,
      median_s = round(as.numeric(timing$median), 2),
      checksum = sprintf("%.10e", sum(attr(last, "replicates")))
    )
  }
  do.call(rbind, rows)
}
if (part == "sequential") {
  cat(sprintf("Sequential runs, Quorvin %s (%s):\n", utils::packageVersion("Quorvin"),
              system.file(package = "Quorvin")))
  print(sequential_rows(), row.names = FALSE)
  quit(save = "no")
}

markers <- markers_rows()
cat(sprintf("\nDense markers (%d MB) for the workers, Quorvin %s, 8 tasks per future:\n",
            markers$mb, utils::packageVersion("Quorvin")))
print(markers$table, row.names = FALSE)
