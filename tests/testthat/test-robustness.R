# What a session must survive: user interrupts of long native loops, allocations that cannot
# be had, and failures after random draws; and what no call may do: change its arguments,
# leave R's RNG scope held, or hang a forked child.

robust_data <- function(n = 40L, p = 6L, q = 2L, seed = 5L) {
  fuzz_with_seed(seed, list(
    time = stats::setNames(round(4 * stats::rexp(n)) / 4 + 0.25, sprintf("o%d", seq_len(n))),
    status = as.double(stats::rbinom(n, 1, 0.7)),
    binary = as.double(stats::rbinom(n, 1, 0.5)),
    markers = `dimnames<-`(matrix(stats::rnorm(n * p), n, p), list(NULL, letters[seq_len(p)])),
    covariates = matrix(stats::rnorm(n * q), n, q),
    sets = list(1:2, 3L, c(2L, 4L, 6L), 1:6)
  ))
}

# Reads one "Vm..." line of /proc/<pid>/status, in bytes.
robust_vm <- function(field, pid = Sys.getpid()) {
  line <- grep(paste0("^", field, ":"), readLines(sprintf("/proc/%d/status", pid)), value = TRUE)
  as.numeric(gsub("\\D", "", line)) * 1024
}

# A function(line, seconds) that waits up to `seconds` for the background R `process` to print
# `line`, and tells whether it did; lines seen once are remembered across calls.
output_waiter <- function(process) {
  lines <- character()
  function(line, seconds) {
    deadline <- Sys.time() + seconds
    while (!line %in% lines && process$is_alive() && Sys.time() < deadline) {
      process$poll_io(100)
      lines <<- c(lines, trimws(process$read_output_lines()))
    }
    line %in% lines
  }
}

test_that("no call of any kind modifies its arguments, not even when it fails", {
  d <- robust_data()
  args <- list(outcome = d$time, status = d$status, markers = d$markers,
               covariates = d$covariates, sets = d$sets, binary = d$binary)
  copies <- unserialize(serialize(args, NULL))
  rcpp <- function(y, model, variance, replicate, resampling, sets = d$sets,
                   X = d$covariates) {
    .Call("quorvinRcpp", y, d$status, d$markers, X, sets, replicate, model, variance,
          resampling, TRUE, 1e-8, PACKAGE = "Quorvin")
  }
  for (model in c("cox", "binomial", "gaussian")) {
    for (kind in list(c(FALSE, "none"), c(TRUE, "permutation"), c(TRUE, "monte carlo"))) {
      rcpp(d$time, model, "empirical", as.logical(kind[1]), kind[2])
      Quorvin:::quorvin_replicates(d$time, d$status, d$markers, d$covariates, d$sets, model,
                                   "empirical", kind[2], 1e-8, 5L, 2L)
    }
    Quorvin:::quorvin_observe(d$time, d$status, d$markers, d$covariates, d$sets, model,
                              "empirical", 1e-8, TRUE, 2L)
  }
  rcpp(d$binary, "binomial", "asymptotic", TRUE, "permutation")
  Quorvin:::quorvin_replicates(d$binary, d$status, d$markers, d$covariates, d$sets, "binomial",
                               "asymptotic", "permutation", 1e-8, 5L, 2L)
  # A failure after the permuted score matrix, at the third set.
  expect_error(rcpp(d$time, "cox", "empirical", TRUE, "permutation",
                    sets = list(1L, 2L, 2.5)), "Wrong R type for mapped 1D array")
  expect_identical(args, copies)
  expect_identical(d$sets, copies$sets)
})

test_that("a failure after random draws leaves the RNG scope released and later calls right", {
  d <- robust_data(n = 30L)
  n <- length(d$time)
  perm <- function(sets) {
    .Call("quorvinRcpp", d$time, d$status, d$markers, no_covariates(), sets, TRUE, "cox",
          "empirical", "permutation", FALSE, 1e-8, PACKAGE = "Quorvin")
  }
  set.seed(11)
  expect_error(perm(list(1:3, 2L, 2.5)), "Wrong R type for mapped 1D array")
  # The draws made before the bad set stay made: a shuffle, then the multipliers.
  expect_identical(.Random.seed, fuzz_expected_seed(n, "permutation", 11))
  expect_true(fuzz_rng_released())
  expect_length(stats::runif(3), 3)

  # Monte Carlo replicates fail at a set whose variance cannot be allocated, after their draws.
  set.seed(12)
  expect_error(Quorvin:::quorvin_replicates(d$time, d$status, d$markers, no_covariates(),
                                            list(1:2, rep(1L, 5e6)), "cox", "empirical",
                                            "monte carlo", 1e-8, 3L, 2L), "bad_alloc")
  expect_true(fuzz_rng_released())

  args <- list(outcome = d$time, status = d$status, markers = d$markers,
               covariates = no_covariates(), sets = d$sets, replicate = TRUE, model = "cox",
               variance = "empirical", resampling = "permutation", tolerance = 1e-8)
  set.seed(13)
  first <- perm(d$sets)
  set.seed(13)
  expect_identical(perm(d$sets), first)
  expect_equal(first, fuzz_reference_rcpp(args, 13), tolerance = 1e-8)
})

test_that("an allocation that cannot be had is an R error, and R carries on", {
  d <- robust_data()
  # A set of 5e6 columns needs a 2e14-byte variance matrix: more than any address space. W and
  # rank alone would go through the 40 x 40 dual, but the diagnostics need the variance itself.
  huge <- list(1:2, rep(1L, 5e6))
  expected <- .Call("quorvinRcpp", d$time, d$status, d$markers, no_covariates(), d$sets, FALSE,
                    "cox", "empirical", "none", FALSE, 1e-8, PACKAGE = "Quorvin")
  single <- function(sets, diagnostics = FALSE) {
    .Call("quorvinRcpp", d$time, d$status, d$markers, no_covariates(), sets, FALSE, "cox",
          "empirical", "none", diagnostics, 1e-8, PACKAGE = "Quorvin")
  }
  # The diagnostics need the m x m variance even where the dual gives W.
  expect_error(single(huge, diagnostics = TRUE), "bad_alloc")
  expect_identical(single(d$sets), expected)
  # The batched observed run gives that set an NA row with the reason, and computes the rest.
  batched <- Quorvin:::quorvin_observe(d$time, d$status, d$markers, no_covariates(), huge, "cox",
                                       "empirical", 1e-8, TRUE, 2L)
  first <- single(huge[1])
  expect_identical(batched$W, c(first$W, NA))
  expect_identical(batched$rank, c(first$rank, NA))
  expect_identical(batched$d0[2], NA_real_)
  expect_true(is.na(batched$note[1]))
  expect_match(batched$note[2], "^a set of 5000000 columns needs about [0-9.e+]+ GB, more than")
  # quorvin() then gives such a set an NA row, says so once, and keeps the reason. Its
  # columns are distinct (quorvin() uses a repeated column once), so there must be enough of
  # them for the set's variance to outgrow this machine's memory.
  skip_if_not(file.exists("/proc/meminfo"), "needs /proc/meminfo")
  total <- as.numeric(gsub("\\D", "", grep("^MemTotal", readLines("/proc/meminfo"),
                                              value = TRUE))) * 1024
  m <- ceiling(1.2 * sqrt(total / 32))
  G <- matrix(rep_len(stats::rnorm(40 * 3), 40 * m), 40, m)
  expect_warning(
    fit <- suppressMessages(quorvin(survival::Surv(unname(d$time), d$status), G,
                                    list(small = 1:2, huge = seq_len(m)), diagnostics = TRUE,
                                    resampling = "permutation", replicates = 5,
                                    progress = FALSE)),
    "1 set could not be computed and is not tested .*\"huge \\(a set of [0-9]+ columns"
  )
  expect_identical(is.na(fit$W), c(FALSE, TRUE))
  expect_identical(is.na(fit$p_resampling), c(FALSE, TRUE))
  expect_named(attr(fit, "notes"), "huge")
  expect_false(anyNA(attr(fit, "replicates")["small", ]))
  # A replicate matrix of 1000 x 1e9 doubles: R's own allocation fails with R's message.
  expect_error(Quorvin:::quorvin_replicates(d$time, d$status, d$markers, no_covariates(),
                                            rep(list(1L), 1000), "cox", "empirical",
                                            "monte carlo", 1e-8, 1e9, 1L), "cannot allocate")
  expect_identical(single(d$sets), expected)
})

test_that("under an address-space limit a matrix too large fails cleanly and frees the rest", {
  skip_on_cran()
  skip_if_not(file.exists("/proc/self/status"), "needs /proc")
  skip_if(Sys.which("prlimit") == "", "needs prlimit")
  # The sanitizer's shadow memory does not survive an address-space limit.
  skip_if(grepl("asan", Sys.getenv("LD_PRELOAD")), "under AddressSanitizer")
  skip_if_not_installed("callr")
  child <- function() {
    library(Quorvin)
    vm <- function(field) {
      line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
      as.numeric(gsub("\\D", "", line)) * 1024
    }
    # Whether R's RNG scope is released (a held one saves no state after the draws).
    released <- function() {
      set.seed(9)
      .Call("quorvinRcpp", c(1, 2, 3), c(1, 1, 1), matrix(c(1, 0, 2), 3), matrix(0, 0, 0),
            list(), FALSE, "gaussian", "empirical", "none", FALSE, 1e-8, PACKAGE = "Quorvin")
      u <- stats::runif(1)
      set.seed(9)
      stats::rnorm(3)
      identical(u, stats::runif(1))
    }
    n <- 200000L
    G <- matrix(as.double(seq_len(n) %% 97), n, 100L) # 160 MB
    y <- as.double(seq_len(n) %% 5)
    d <- rep(1, n)
    X <- matrix(0, 0, 0)
    medium <- function() {
      .Call("quorvinRcpp", y, d, G[, 1:20], X, list(1:3, 4:20), FALSE, "gaussian", "empirical",
            "none", FALSE, 1e-8, PACKAGE = "Quorvin")
    }
    before <- medium()
    gc()
    # From here on the process can map 96 MB more: too little for a copy of G, enough for the
    # medium call (two 32 MB matrices).
    limit <- vm("VmSize") + 96 * 2^20
    system2("prlimit", c(paste0("--pid=", Sys.getpid()), sprintf("--as=%.0f", limit)))
    failure <- function(expr) tryCatch({
      expr
      "no error"
    }, error = function(e) conditionMessage(e))
    list(
      rcpp = failure(.Call("quorvinRcpp", y, d, G, X, list(1:3), TRUE, "gaussian", "empirical",
                           "permutation", FALSE, 1e-8, PACKAGE = "Quorvin")),
      observe = failure(Quorvin:::quorvin_observe(y, d, G, X, list(1:3), "gaussian", "empirical",
                                                  1e-8, FALSE, 2L)),
      replicates = failure(Quorvin:::quorvin_replicates(y, d, G, X, list(1:3), "gaussian",
                                                        "empirical", "monte carlo", 1e-8, 3L, 2L)),
      # The score matrix of 25 columns fits; expanding the compact set 1:6e7 does not, and
      # must not leave that matrix behind (the medium call below would not fit then).
      compact = failure(.Call("quorvinRcpp", y, d, G[, 1:25], X, list(1:3, seq_len(6e7)),
                              FALSE, "gaussian", "empirical", "none", FALSE, 1e-8,
                              PACKAGE = "Quorvin")),
      limited = !identical(failure(numeric(40e6)), "no error"),
      released = released(), before = before, after = medium()
    )
  }
  out <- callr::r(child)
  expect_true(out$limited)
  expect_match(out$rcpp, "bad_alloc")
  # The observed run reads a set's columns a set at a time and needs no copy of G.
  expect_identical(out$observe, "no error")
  expect_match(out$replicates, "bad_alloc")
  expect_match(out$compact, "cannot allocate")
  expect_true(out$released)
  expect_identical(out$after, out$before)
})

test_that("a user interrupt ends each long native loop, frees its memory, and R carries on", {
  skip_on_cran()
  skip_on_os("windows")
  skip_if_not(file.exists("/proc/self/status"), "needs /proc")
  skip_if_not_installed("callr")
  child <- function() {
    library(Quorvin)
    vm <- function(field) {
      line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
      as.numeric(gsub("\\D", "", line)) * 1024
    }
    set.seed(1)
    n <- 40000L
    G <- matrix(stats::rnorm(n * 200L), n, 200L) # 64 MB, and so is its score matrix
    y <- stats::rnorm(n)
    d <- rep(1, n)
    X <- matrix(0, 0, 0)
    sets <- rep(list(1:20), 1e5) # minutes of work
    calls <- list(
      quorvinRcpp = function() {
        .Call("quorvinRcpp", y, d, G, X, sets, FALSE, "gaussian", "empirical", "none", FALSE,
              1e-8, PACKAGE = "Quorvin")
      },
      quorvinObserve = function() {
        Quorvin:::quorvin_observe(y, d, G, X, sets, "gaussian", "empirical", 1e-8, FALSE, 2L)
      },
      quorvinReplicates = function() {
        Quorvin:::quorvin_replicates(y, d, G, X, sets[1:50], "gaussian", "empirical",
                                     "monte carlo", 1e-8, 1e5L, 2L)
      }
    )
    small <- function() {
      set.seed(7)
      list(.Call("quorvinRcpp", y[1:50], d[1:50], G[1:50, 1:5], X, list(1:2, 3:5), TRUE,
                 "gaussian", "empirical", "monte carlo", TRUE, 1e-8, PACKAGE = "Quorvin"),
           Quorvin:::quorvin_replicates(y[1:50], d[1:50], G[1:50, 1:5], X, list(1:2, 3:5),
                                        "gaussian", "empirical", "permutation", 1e-8, 4L, 2L),
           stats::runif(1))
    }
    before <- small()
    out <- list()
    for (name in names(calls)) {
      gc()
      start <- vm("VmRSS")
      cat("ready", name, "\n")
      result <- tryCatch(calls[[name]](), interrupt = function(e) "interrupted")
      gc()
      out[[name]] <- list(result = if (identical(result, "interrupted")) result else "finished",
                          start = start, end = vm("VmRSS"))
      cat("done", name, "\n")
    }
    out$cox <- .Call("quorvinRcpp", c(3, 1, 2, 2), c(1, 0, 1, 1), matrix(1:4 + 0, 4, 1), X,
                     list(1L), FALSE, "cox", "empirical", "none", FALSE, 1e-8,
                     PACKAGE = "Quorvin")$W
    out$same <- identical(small(), before)
    out
  }
  # Large blocks then go straight back to the system when freed, so the resident size shows
  # whether the score matrix was released.
  env <- c(callr::rcmd_safe_env(), MALLOC_MMAP_THRESHOLD_ = "131072")
  process <- callr::r_bg(child, stdout = "|", stderr = "|", env = env)
  on.exit(process$kill(), add = TRUE)
  wait_for <- output_waiter(process)
  during <- list()
  for (name in c("quorvinRcpp", "quorvinObserve", "quorvinReplicates")) {
    expect_true(wait_for(paste("ready", name), 60), label = paste(name, "started"))
    Sys.sleep(1)
    during[[name]] <- robust_vm("VmRSS", process$get_pid())
    process$interrupt()
    # Uninterrupted the call would run for minutes.
    expect_true(wait_for(paste("done", name), 10), label = paste(name, "interrupted"))
  }
  process$wait(10000)
  out <- process$get_result()
  for (name in names(during)) {
    expect_identical(out[[name]]$result, "interrupted")
    if (!grepl("asan", Sys.getenv("LD_PRELOAD"))) {
      if (name == "quorvinRcpp") {
        # The score matrix (64 MB) was there during the call and is gone after it.
        expect_gt(during[[name]] - out[[name]]$start, 48e6)
      } else {
        # The batched routines never form it: they read a set's (or a panel's) columns at a
        # time. The replicate run holds one chunk of multipliers, n x chunk width (41 MB).
        expect_lt(during[[name]] - out[[name]]$start, 48e6)
      }
      expect_lt(out[[name]]$end - out[[name]]$start, 24e6)
    }
  }
  expect_equal(out$cox, 25 / 17)
  expect_true(out$same)
})

test_that("a forked child runs the threaded routines after its parent has run threads", {
  skip_on_os("windows")
  skip_if_not_installed("callr")
  child <- function() {
    library(Quorvin)
    set.seed(1)
    G <- matrix(stats::rnorm(2000), 200, 10)
    observe <- function() {
      Quorvin:::quorvin_observe(stats::rnorm(200), rep(1, 200), G, matrix(0, 0, 0),
                                rep(list(1:5, 6:10), 50), "gaussian", "empirical", 1e-8, FALSE, 2L)
    }
    set.seed(2)
    here <- observe()
    set.seed(2)
    job <- parallel::mcparallel(observe(), mc.set.seed = FALSE)
    forked <- parallel::mccollect(job, wait = FALSE, timeout = 30)
    if (is.null(forked)) tools::pskill(job$pid, tools::SIGKILL)
    list(here = here, forked = forked[[1]])
  }
  out <- callr::r(child)
  expect_false(is.null(out$forked))
  expect_identical(out$forked, out$here)
})

test_that("a user interrupt is heard inside the Gram product of one large set", {
  skip_on_cran()
  skip_on_os("windows")
  skip_if_not_installed("callr")
  child <- function() {
    library(Quorvin)
    set.seed(2)
    n <- 20000L
    m <- 3500L
    G <- matrix(stats::rnorm(n * m), n, m) # one set's Gram product takes about 20 s
    y <- stats::rnorm(n)
    d <- rep(1, n)
    X <- matrix(0, 0, 0)
    calls <- list(
      quorvinRcpp = function() {
        .Call("quorvinRcpp", y, d, G, X, list(seq_len(m)), FALSE, "gaussian", "empirical",
              "none", FALSE, 1e-8, PACKAGE = "Quorvin")
      },
      quorvinObserve = function() {
        Quorvin:::quorvin_observe(y, d, G, X, list(seq_len(m)), "gaussian", "empirical", 1e-8,
                                  FALSE, 1L)
      }
    )
    out <- list()
    for (name in names(calls)) {
      cat("ready", name, "\n")
      started <- Sys.time()
      result <- tryCatch(calls[[name]](), interrupt = function(e) "interrupted")
      out[[name]] <- list(result = if (identical(result, "interrupted")) result else "finished",
                          seconds = as.numeric(Sys.time() - started, units = "secs"))
      cat("done", name, "\n")
    }
    out
  }
  process <- callr::r_bg(child, stdout = "|", stderr = "|")
  on.exit(process$kill(), add = TRUE)
  wait_for <- output_waiter(process)
  # Under AddressSanitizer one block of rows of the product takes seconds by itself (the whole
  # product minutes), so the margins grow with it.
  slow <- grepl("asan", Sys.getenv("LD_PRELOAD"))
  for (name in c("quorvinRcpp", "quorvinObserve")) {
    expect_true(wait_for(paste("ready", name), 120), label = paste(name, "started"))
    Sys.sleep(2)
    process$interrupt()
    # Heard between two blocks of rows of the product, not when the set is done.
    expect_true(wait_for(paste("done", name), if (slow) 15 else 4),
                label = paste(name, "interrupted"))
  }
  process$wait(10000)
  out <- process$get_result()
  for (name in names(out)) {
    expect_identical(out[[name]]$result, "interrupted", label = name)
    expect_lt(out[[name]]$seconds, if (slow) 20 else 6)
  }
})

test_that("a user interrupt is heard inside the factorizations of one large set, on every thread", {
  skip_on_cran()
  skip_on_os("windows")
  skip_if_not_installed("callr")
  child <- function() {
    library(Quorvin)
    set.seed(3)
    X <- matrix(0, 0, 0)
    # As many observations as columns, so that the 3000 x 3000 variance itself is factorized
    # (not the n x n dual), and every column twice, so that no Cholesky route applies and the
    # eigenvectors are formed: about a minute of factorizations after a Gram product of a few
    # seconds.
    n <- 3000L
    G <- matrix(stats::rnorm(n * 1500L), n, 1500L)
    y <- stats::rnorm(n)
    big <- c(1:1500, 1:1500)
    # Few observations: a short Gram product, then the eigenvectors of the 3000 x 3000
    # variance for the diagnostics.
    few <- 300L
    G_few <- matrix(stats::rnorm(few * 3000L), few, 3000L)
    y_few <- stats::rnorm(few)
    calls <- list(
      quorvinRcpp = function() {
        .Call("quorvinRcpp", y, rep(1, n), G, X, list(big), FALSE, "gaussian", "empirical",
              "none", FALSE, 1e-8, PACKAGE = "Quorvin")
      },
      # Each thread on a large set: the one that does not hear the interrupt must give its
      # set up too.
      two_threads = function() {
        Quorvin:::quorvin_observe(y_few, rep(1, few), G_few, X, list(1:3000, 1:3000),
                                  "gaussian", "empirical", 1e-8, TRUE, 2L)
      },
      # The calling thread, as a rule the first in the loop, takes the short set, and must
      # keep listening while the other thread works on the large one.
      idle_caller = function() {
        Quorvin:::quorvin_observe(y, rep(1, n), G, X, list(1:400, big), "gaussian", "empirical",
                                  1e-8, FALSE, 2L)
      }
    )
    out <- list()
    for (name in names(calls)) {
      cat("ready", name, "\n")
      result <- tryCatch(calls[[name]](), interrupt = function(e) "interrupted")
      out[[name]] <- if (identical(result, "interrupted")) result else "finished"
      cat("done", name, "\n")
    }
    out
  }
  process <- callr::r_bg(child, stdout = "|", stderr = "|")
  on.exit(process$kill(), add = TRUE)
  wait_for <- output_waiter(process)
  # Past the Gram product and the Cholesky attempts, into the eigen-decompositions (from about
  # 6 s with 3000 observations, 1 s with 300), which take the better part of a minute.
  delays <- c(quorvinRcpp = 10, two_threads = 4, idle_caller = 6)
  for (name in names(delays)) {
    expect_true(wait_for(paste("ready", name), 120), label = paste(name, "started"))
    Sys.sleep(delays[[name]])
    process$interrupt()
    expect_true(wait_for(paste("done", name), 10), label = paste(name, "interrupted"))
  }
  process$wait(10000)
  out <- process$get_result()
  for (name in names(out)) expect_identical(out[[name]], "interrupted", label = name)
})

# Read through a memory map, a backing file that another process cuts short is a SIGBUS, which
# kills R. A child runs calls over a backing file, on one and two threads, until one fails; the
# file is emptied once the child is under way, so that the cut falls in a call (its native
# reads, or the checks before them). Either way the child must live and fail with an error
# that names the file.
test_that("a backing file cut short while a call reads it is an error naming the file", {
  skip_if_not_installed("callr")
  skip_on_os("windows")
  n <- 2000L
  p <- 1000L
  path <- tempfile(fileext = ".bk")
  writeBin(stats::rnorm(n * p), path, size = 8)
  started <- tempfile()
  child <- callr::r_bg(function(lib, path, n, p, started) {
    library(Quorvin, lib.loc = lib)
    X <- structure(list(backingfile = path, nrow = n, ncol = p, type = c(double = 1L)),
                   class = "FBM")
    sets <- split(seq_len(p), rep(seq_len(p / 10), each = 10))
    y <- stats::rnorm(n)
    for (i in 1:200) {
      if (i == 2L) file.create(started)
      failed <- tryCatch({
        quorvin(y, X, sets, threads = 1L + i %% 2L, progress = FALSE)
        NULL
      }, error = conditionMessage)
      if (!is.null(failed)) return(failed)
    }
    "no call failed"
  }, args = list(dirname(system.file(package = "Quorvin")), path, n, p, started))
  on.exit(child$kill(), add = TRUE)
  deadline <- Sys.time() + 60
  while (!file.exists(started) && child$is_alive() && Sys.time() < deadline) Sys.sleep(0.01)
  close(file(path, "wb"))
  child$wait(60000)
  expect_identical(child$get_exit_status(), 0L)
  expect_match(child$get_result(), path, fixed = TRUE)
})
