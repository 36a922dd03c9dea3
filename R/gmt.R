#' Read a GMT gene-set file
#'
#' Reads the GMT format used by MSigDB and most gene-set collections: one set per line, with
#' the set name, a description and then the genes, separated by tabs. The result can be passed
#' as `sets` to [quorvin()], whose markers are then matched by column name.
#'
#' Blank lines (and lines holding only blanks) are skipped, empty fields such as those left by
#' trailing tabs are dropped, blanks around names are removed, a gene listed twice in a set is
#' kept once, and Windows line endings are handled. Compressed files (`.gz`, `.bz2`, `.xz`)
#' are read directly. Sets with the same name are kept, with a warning, under names made
#' unique by [make.unique()].
#'
#' @param path The path of the file.
#' @return A named list of character vectors, one per set, in file order; the descriptions are
#'   kept as the attribute `description` (a named character vector).
#' @examples
#' path <- tempfile(fileext = ".gmt")
#' writeLines(c("APOPTOSIS\thttp://example.org\tm001\tm002\tm003",
#'              "",
#'              "REPAIR\tDNA repair\tm010\tm011\tm011\t"), path)
#' read_gmt(path)
#' @export
read_gmt <- function(path) {
  if (!is.character(path) || length(path) != 1L || is.na(path) || !nzchar(path)) {
    stop_arg("`path` must be a single file name.")
  }
  if (!file.exists(path)) {
    stop_arg("`path` \"", path, "\" does not exist.")
  }
  if (dir.exists(path)) {
    stop_arg("`path` \"", path, "\" is a directory, not a file.")
  }
  lines <- readLines(path, warn = FALSE, encoding = "UTF-8")
  lines <- sub("\r$", "", lines)
  lines <- lines[grepl("[^[:space:]]", lines)]
  fields <- lapply(strsplit(lines, "\t", fixed = TRUE), trimws)
  set_names <- vapply(fields, `[`, character(1), 1L)
  if (any(!nzchar(set_names))) {
    bad <- which(!nzchar(set_names))
    stop_arg("`path` \"", path, "\" has lines without a set name (line",
             if (length(bad) > 1L) "s", " ", enumerate(bad, quote = FALSE),
             " of the non-blank lines).")
  }
  descriptions <- vapply(fields, function(f) if (length(f) >= 2L) f[2] else "",
                         character(1))
  sets <- lapply(fields, function(f) {
    genes <- f[-(1:2)]
    unique(genes[!is.na(genes) & nzchar(genes)])
  })
  if (anyDuplicated(set_names)) {
    repeated <- unique(set_names[duplicated(set_names)])
    warning("`path` \"", path, "\" names ", length(repeated), " set",
            if (length(repeated) > 1L) "s", " more than once (", enumerate(repeated),
            "); the repeats were renamed with make.unique().", call. = FALSE)
    set_names <- make.unique(set_names)
  }
  names(sets) <- set_names
  names(descriptions) <- set_names
  attr(sets, "description") <- descriptions
  sets
}
