# Pieces the validation studies share. Each study sources this file from the package root.

# A number, or a comma-separated list of numbers, from the environment variable `name`, or
# `default` when it is unset or empty.
env_number <- function(name, default) {
  value <- Sys.getenv(name, "")
  if (!nzchar(value)) {
    return(default)
  }
  out <- as.numeric(strsplit(value, ",", fixed = TRUE)[[1]])
  if (anyNA(out)) stop(name, " must be a number or a comma-separated list of numbers")
  out
}
