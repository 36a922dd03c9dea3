# What a plot draws: runs `code` on a null device with the graphics functions that the plot
# methods call traced, and returns the coordinates they were given, in call order, as
# list(fun = , args = list(x, y, ...)).
record_drawing <- function(code) {
  funs <- c("plot", "points", "lines", "polygon", "abline", "hist", "text")
  drawn <- list()
  recorder <- function(entry) drawn[[length(drawn) + 1L]] <<- entry
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  for (fun in funs) {
    tracer <- bquote({
      frame <- environment()
      wanted <- c("x", "y", "a", "b", "h", "v", "labels")
      present <- wanted[vapply(wanted, exists, logical(1), envir = frame, inherits = FALSE)]
      args <- mget(present, envir = frame)
      # A generic (points, lines) takes y through its dots.
      if (is.null(args$y) && exists("...", envir = frame, inherits = FALSE)) {
        dots <- eval(quote(list(...)), frame)
        unnamed <- dots[is.null(names(dots)) | names(dots) == ""]
        if (length(unnamed) > 0L) args$y <- unnamed[[1]]
      }
      .(recorder)(list(fun = .(fun), args = args))
    })
    suppressMessages(trace(fun, tracer = tracer, where = asNamespace("graphics"),
                           print = FALSE))
  }
  on.exit(for (fun in funs) {
    suppressMessages(untrace(fun, where = asNamespace("graphics")))
  }, add = TRUE)
  force(code)
  drawn
}

# The arguments of the first call of `fun` among `drawn`.
drawn_with <- function(drawn, fun) {
  hit <- Filter(function(entry) identical(entry$fun, fun), drawn)
  if (length(hit) == 0L) NULL else hit[[1]]$args
}
