# R's BLAS as R reports it. Large products go to R's BLAS only where it is a tuned library
# (OpenBLAS, MKL, BLIS, Accelerate/vecLib, ATLAS); R's reference BLAS is slower there than the
# package's own kernels. The native side is told once, when the package is loaded, before any
# product; QUORVIN_KERNEL in the environment still overrides the choice there.

# TRUE when the BLAS that R reports (`blas`, as extSoftVersion()["BLAS"] gives it; when that
# is empty, the LAPACK library `lapack`, as La_library() gives it) is a tuned one.
blas_tuned <- function(blas = blas_reported(), lapack = lapack_reported()) {
  reported <- if (length(blas) == 1L && !is.na(blas) && nzchar(blas)) blas else lapack
  if (length(reported) != 1L || is.na(reported)) {
    return(FALSE)
  }
  grepl("openblas|mkl|blis|accelerate|veclib|atlas", tolower(reported))
}

blas_reported <- function() {
  tryCatch(unname(extSoftVersion()["BLAS"]), error = function(e) "")
}

lapack_reported <- function() {
  tryCatch(La_library(), error = function(e) "")
}

.onLoad <- function(libname, pkgname) {
  .Call(quorvinSetBlas, blas_tuned())
  invisible()
}
