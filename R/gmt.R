#' Read a GMT gene-set file
#'
#' Reads the GMT format used by MSigDB and most gene-set collections: one set per line, with
#' the set name, a description and then the genes, separated by tabs. The result can be passed
#' as `sets` to [quorvin()], whose markers are then matched by column name.
#'
#' Blank lines (and lines holding only blanks) are skipped, empty fields such as those left by
#' trailing tabs are dropped, a UTF-8 byte-order mark is ignored, blanks around names are removed, a gene listed twice in a set is
#' kept once, and Windows line endings are handled. Compressed files (gzip, bzip2, xz) are
#' read directly, whatever their file name. Sets with the same name are kept, with a warning,
#' under names made unique by [make.unique()].
#'
#' Damaged input is read as far as it goes, with a warning: a compressed file that is cut
#' short (an interrupted download) or otherwise damaged, and NUL bytes, which are removed (a
#' reader that stops at them would silently lose the rest of the line). A gzip file is judged
#' complete by the length that its last bytes record, so a file of several gzip members joined
#' together (`cat a.gz b.gz`) is read whole but reported as cut short. A file in which no
#' line holds a tab is refused, since the fields of a GMT file are separated by tabs (a file
#' separated by blanks would be read as sets without genes).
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
  lines <- gmt_lines(path)
  lines <- sub("\r$", "", lines)
  lines <- lines[grepl("[^[:space:]]", lines)]
  if (length(lines) > 0L && !any(grepl("\t", lines, fixed = TRUE))) {
    stop_arg("`path` \"", path, "\" has no tab in any line; GMT files separate the set name, ",
             "the description and the genes by tabs (is it separated by blanks?).")
  }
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

# The lines of a GMT file, decompressed when needed, with a warning for a compressed stream that
# is cut short or damaged and for NUL bytes (removed).
gmt_lines <- function(path) {
  size <- file.size(path)
  head <- readBin(path, "raw", min(size, 6))
  type <- if (length(head) >= 2L && head[1] == as.raw(0x1f) && head[2] == as.raw(0x8b)) {
    "gzip"
  } else if (length(head) >= 3L && identical(rawToChar(head[1:3]), "BZh")) {
    "bzip2"
  } else if (length(head) >= 6L &&
             identical(head, as.raw(c(0xfd, 0x37, 0x7a, 0x58, 0x5a, 0x00)))) {
    "xz"
  } else {
    "none"
  }
  damaged <- FALSE
  if (type == "none") {
    bytes <- readBin(path, "raw", size)
  } else {
    opener <- switch(type, gzip = gzfile, bzip2 = bzfile, xz = xzfile)
    con <- opener(path, "rb")
    on.exit(close(con))
    chunks <- list()
    repeat {
      chunk <- withCallingHandlers(readBin(con, "raw", 2^20), warning = function(w) {
        damaged <<- TRUE
        invokeRestart("muffleWarning")
      })
      if (length(chunk) == 0L) break
      chunks[[length(chunks) + 1L]] <- chunk
    }
    bytes <- unlist(chunks, use.names = FALSE)
    if (is.null(bytes)) bytes <- raw(0)
    if (type == "gzip") {
      # The last four bytes of a gzip file hold the length of its content modulo 2^32.
      trailer <- -1
      if (size >= 18) {
        plain <- file(path, "rb")
        seek(plain, size - 4)
        trailer <- sum(as.numeric(readBin(plain, "raw", 4L)) * 256^(0:3))
        close(plain)
      }
      damaged <- damaged || trailer != length(bytes) %% 2^32
    } else if (type == "bzip2") {
      # The connection ends silently at a damaged block; a full decompression does not.
      damaged <- damaged || inherits(tryCatch(memDecompress(readBin(path, "raw", size),
                                                            "bzip2"),
                                              error = function(e) e), "error")
    }
  }
  if (damaged) {
    warning("`path` \"", path, "\" is a ", type, " file that is cut short or damaged; ",
            "the sets read from it may be incomplete.", call. = FALSE)
  }
  nul <- bytes == as.raw(0)
  if (any(nul)) {
    newline <- cumsum(bytes == as.raw(10))
    at <- unique(newline[nul]) + 1L
    warning("`path` \"", path, "\" holds NUL bytes (line", if (length(at) > 1L) "s", " ",
            enumerate(at, quote = FALSE), "), which were removed.", call. = FALSE)
    bytes <- bytes[!nul]
  }
  # A byte-order mark (from editors on Windows) would become part of the first set's name.
  if (length(bytes) >= 3L && identical(bytes[1:3], as.raw(c(0xef, 0xbb, 0xbf)))) {
    bytes <- bytes[-(1:3)]
  }
  if (length(bytes) == 0L) {
    return(character(0))
  }
  text <- rawToChar(bytes)
  Encoding(text) <- "UTF-8"
  strsplit(text, "\r\n|\n|\r")[[1]]
}
