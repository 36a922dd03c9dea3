# The genome scenario: a PLINK .bed file generated here, read with bigsnpr into a byte-coded
# backing file, and gene sets tested from that file under the binomial and Cox models, with 1,
# 2, 4 and 8 threads and future workers; wall time, peak memory per process and the projection
# of the measured rate to 500,000 people by 10^6 variants. Then the memory target of the set-at-
# a-time route on dense markers (n = 200,000, p = 2,000, K = 400 sets of up to 50 columns).
#
#   Rscript bench/genome.R
#
# Environment: QUORVIN_GENOME_N (people, default 50000), QUORVIN_GENOME_P (variants, 100000),
# QUORVIN_GENOME_SETS (5000), QUORVIN_GENOME_WORKERS ("1,2,4,8"), QUORVIN_GENOME_DIR (where the
# files go; default a temporary directory), QUORVIN_MEMORY_N (200000, 0 skips the memory part).
# It needs bigstatsr, bigsnpr, survival and future.

for (pkg in c("Quorvin", "bigstatsr", "bigsnpr", "survival", "future")) {
  if (!requireNamespace(pkg, quietly = TRUE)) stop("the genome scenario needs the package ", pkg)
}
library(Quorvin)
number <- function(name, default) as.numeric(Sys.getenv(name, default))
n <- number("QUORVIN_GENOME_N", 50000)
p <- number("QUORVIN_GENOME_P", 1e5)
K <- number("QUORVIN_GENOME_SETS", 5000)
counts <- as.integer(strsplit(Sys.getenv("QUORVIN_GENOME_WORKERS", "1,2,4,8"), ",")[[1]])
dir <- Sys.getenv("QUORVIN_GENOME_DIR", tempfile("quorvin-genome-"))
dir.create(dir, showWarnings = FALSE, recursive = TRUE)

status_mb <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("\\D", "", line)) / 1024
}
peak_mb <- function() status_mb("VmHWM")
reset_peak <- function() try(cat("5", file = "/proc/self/clear_refs"), silent = TRUE)
cat("load:", trimws(readLines("/proc/loadavg", warn = FALSE)), "\n")
cpu <- grep("^model name", readLines("/proc/cpuinfo", warn = FALSE), value = TRUE)[1]
cat("cpu:", trimws(sub("^model name\\s*:", "", cpu)), "; cores:", parallel::detectCores(), "\n")

# Disk: the .bed (n p / 4 bytes) and the backing file (n p bytes), with a margin.
needed <- 1.3 * n * p * 1.25
free <- as.numeric(system2("df", c("--output=avail", "-B1", shQuote(dir)), stdout = TRUE)[2])
cat(sprintf("n = %.0f, p = %.0f, K = %.0f; disk needed %.1f GB, free %.1f GB in %s\n", n, p, K,
            needed / 1e9, free / 1e9, dir))
if (is.finite(free) && free < needed) {
  stop("not enough free disk for the genome scenario: set QUORVIN_GENOME_N / _P smaller, or ",
       "QUORVIN_GENOME_DIR to a larger disk")
}

# The genotypes: columns drawn from a pool of random columns with allele frequencies from 1% to
# 50% (the values do not change the work), written block by block, then as a PLINK .bed file.
set.seed(1)
started <- Sys.time()
fake <- bigsnpr::snp_fake(n, p)
pool <- vapply(seq_len(200), function(j) {
  as.integer(stats::rbinom(n, 2, stats::runif(1, 0.01, 0.5)))
}, integer(n))
block <- 2000
for (first in seq(1, p, by = block)) {
  cols <- first:min(p, first + block - 1)
  fake$genotypes[, cols] <- pool[, sample.int(ncol(pool), length(cols), replace = TRUE)]
}
bed <- bigsnpr::snp_writeBed(fake, file.path(dir, "genome.bed"))
rm(fake)
written <- as.numeric(Sys.time() - started, units = "secs")
started <- Sys.time()
rds <- bigsnpr::snp_readBed(bed, backingfile = file.path(dir, "genome"))
obj <- bigsnpr::snp_attach(rds)
read_time <- as.numeric(Sys.time() - started, units = "secs")
cat(sprintf("generated and wrote the .bed in %.0f s; snp_readBed in %.0f s\n", written,
            read_time))

# Gene sets of 5 to 200 consecutive variants.
sizes <- pmin(200, pmax(5, round(stats::rlnorm(K, log(30), 0.8))))
starts <- sample.int(p - 200, K, replace = TRUE)
sets <- lapply(seq_len(K), function(k) starts[k] + seq_len(sizes[k]) - 1L)
names(sets) <- paste0("GENE", seq_len(K))
case <- stats::rbinom(n, 1, 0.3)
time <- stats::rexp(n)
status <- stats::rbinom(n, 1, 0.6)
models <- list(
  binomial = function(...) quorvin(case, obj, sets, model = "binomial", progress = FALSE, ...),
  cox = function(...) {
    quorvin(survival::Surv(time, status), obj, sets, progress = FALSE, ...)
  }
)

rows <- list()
record <- function(model, route, count, seconds, memory) {
  rows[[length(rows) + 1L]] <<- data.frame(model = model, route = route, count = count,
                                           seconds = round(seconds, 1),
                                           peak_mb = round(memory))
}
for (model in names(models)) {
  for (threads in counts) {
    gc()
    reset_peak()
    seconds <- system.time(suppressMessages(models[[model]](threads = threads)))[["elapsed"]]
    record(model, "threads", threads, seconds, peak_mb())
  }
  for (workers in counts) {
    future::plan(future::multisession, workers = workers)
    # The workers attach the backing file themselves; the sets are cut into chunks of tasks.
    seconds <- system.time(suppressMessages(models[[model]](
      resampling = "monte carlo", replicates = 1, parallel = TRUE,
      set_chunk_size = ceiling(K / (2 * workers))
    )))[["elapsed"]]
    record(model, "workers (observed + 1 replicate)", workers, seconds, NA)
    future::plan(future::sequential)
  }
}
table <- do.call(rbind, rows)
print(table, row.names = FALSE)

# The projection of one thread's rate (variant-person products per second of set work) to
# 500,000 people, 10^6 variants in 20,000 genes of the same size distribution.
one <- table[table$route == "threads" & table$count == 1, ]
work <- sum(sizes^2) * n
for (i in seq_len(nrow(one))) {
  rate <- work / one$seconds[i]
  target <- sum(sizes^2) * (20000 / K) * 5e5
  cat(sprintf("%s: projected %.1f h on one 16-core machine, %.1f h on 20 such nodes\n",
              one$model[i], target / rate / 16 / 3600, target / rate / 16 / 20 / 3600))
}

# The memory target of the set-at-a-time route: peak above the inputs at most 10% of n p 8.
nm <- number("QUORVIN_MEMORY_N", 200000)
if (nm > 0) {
  pm <- 2000
  G <- matrix(as.double(stats::rbinom(nm * pm, 2, 0.3)), nm, pm)
  y <- stats::rbinom(nm, 1, 0.3)
  msets <- lapply(seq_len(400), function(k) sample.int(pm, sample(5:50, 1)))
  gc()
  base <- status_mb("VmRSS")
  reset_peak()
  seconds <- system.time(fit <- suppressMessages(quorvin(y, G, msets, model = "binomial",
                                                         progress = FALSE)))[["elapsed"]]
  above <- peak_mb() - base
  cat(sprintf(paste0("memory target: n = %.0f, p = %d, K = 400: %.1f s, peak %.0f MB above the ",
                     "inputs, %.1f%% of n p 8 bytes (target <= 10%%)\n"),
              nm, pm, seconds, above, 100 * above / (8 * nm * pm / 2^20)))
}
