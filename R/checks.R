# Argument checks shared by the user functions. Every message names the argument in backticks so
# that a user calling quorvin() with many arguments sees at once which one is wrong.

stop_arg <- function(...) {
  stop(paste0(...), call. = FALSE)
}

warn_arg <- function(...) {
  warning(paste0(...), call. = FALSE)
}

# Shows at most `max` items of a vector, quoted, with a count of the rest.
enumerate <- function(x, max = 5L, quote = TRUE) {
  x <- as.character(x)
  shown <- if (quote) paste0("\"", utils::head(x, max), "\"") else utils::head(x, max)
  out <- paste(shown, collapse = ", ")
  if (length(x) > max) {
    out <- paste0(out, " and ", length(x) - max, " more")
  }
  out
}

describe_type <- function(x) {
  if (is.null(x)) {
    return("NULL")
  }
  cls <- class(x)
  if (is.atomic(x) && length(x) != 1L) {
    return(paste0("a ", cls[1], " vector of length ", length(x)))
  }
  paste0("a ", cls[1], " object")
}

# One string out of `choices`, matched without regard to case, blanks or hyphens and allowing
# abbreviations ("perm", "Monte-Carlo").
check_choice <- function(x, choices, name) {
  if (!is.character(x) || length(x) != 1L || is.na(x)) {
    stop_arg("`", name, "` must be a single string, one of ", enumerate(choices), ".")
  }
  squash <- function(s) gsub("[^a-z0-9]", "", tolower(s))
  hit <- pmatch(squash(x), squash(choices))
  if (is.na(hit)) {
    stop_arg("`", name, "` must be one of ", enumerate(choices, max = 10L), ", not \"", x,
             "\".")
  }
  choices[hit]
}

# The first element of a choice vector given as a default (as match.arg would do).
resolve_choice <- function(x, choices, name) {
  if (identical(x, choices)) {
    return(choices[1])
  }
  check_choice(x, choices, name)
}

check_flag <- function(x, name) {
  if (!is.logical(x) || length(x) != 1L || is.na(x)) {
    stop_arg("`", name, "` must be TRUE or FALSE, not ", describe_type(x), ".")
  }
  x
}

check_count <- function(x, name, min = 1) {
  ok <- is.numeric(x) && length(x) == 1L && !is.na(x) && is.finite(x) && x == round(x) &&
    x >= min
  if (!ok) {
    what <- if (is.numeric(x) && length(x) == 1L) format(x) else describe_type(x)
    stop_arg("`", name, "` must be a whole number of at least ", min, ", not ", what, ".")
  }
  if (x > .Machine$integer.max) {
    stop_arg("`", name, "` is too large (at most ", .Machine$integer.max, ").")
  }
  as.integer(x)
}

check_tolerance <- function(x) {
  ok <- is.numeric(x) && length(x) == 1L && !is.na(x) && is.finite(x) && x >= 0 && x < 1
  if (!ok) {
    what <- if (is.numeric(x) && length(x) == 1L) format(x) else describe_type(x)
    stop_arg("`tolerance` must be a single number in [0, 1), not ", what, ".")
  }
  as.double(x)
}

# A checkpoint directory: NULL, or one path, kept only when there are replicates to keep.
check_checkpoint <- function(x, B) {
  if (is.null(x)) {
    return(NULL)
  }
  if (!is.character(x) || length(x) != 1L || is.na(x) || !nzchar(x)) {
    stop_arg("`checkpoint` must be the path of a directory (a single string), not ",
             describe_type(x), ".")
  }
  if (B == 0L) {
    warn_arg("`checkpoint` is ignored without resampling: there are no replicates to keep.")
    return(NULL)
  }
  path.expand(x)
}
