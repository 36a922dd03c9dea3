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
#' reader that stops at them would silently lose the rest of the line). A gzip file of several
#' members joined together (`cat a.gz b.gz`, as several tools write them) is read whole; it
#' is judged complete by the check sum and length that close its last member. A compressed
#' file that cannot be decompressed at all is refused, naming the file. A file in which no
#' line holds a tab is refused, since the fields of a GMT file are separated by tabs (a file
#' separated by blanks would be read as sets without genes). What is not a regular file (a
#' directory, a named pipe, a device) is refused: reading a pipe would wait for a writer.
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
  kind <- .Call(quorvinFileKind, path)
  if (identical(kind, "directory")) {
    stop_arg("`path` \"", path, "\" is a directory, not a file.")
  }
  if (!is.na(kind) && kind != "file") {
    # Opening a pipe waits for a writer, possibly forever; a device or socket is no GMT file.
    stop_arg("`path` \"", path, "\" is ", special_file(kind),
             ", not a regular file; save the gene sets to a file and read that.")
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

# What a path of the kind quorvinFileKind() names is, for messages that refuse it.
special_file <- function(kind) {
  switch(kind, directory = "a directory", pipe = "a named pipe", socket = "a socket",
         device = "a device", "not a regular file")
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
      # A stream that cannot be decoded at all (a bad check sum, a damaged block) stops the
      # connection with an error that does not say which file it read.
      chunk <- tryCatch(
        withCallingHandlers(readBin(con, "raw", 2^20), warning = function(w) {
          damaged <<- TRUE
          invokeRestart("muffleWarning")
        }),
        error = function(e) {
          if (length(chunks) == 0L) {
            stop_arg("`path` \"", path, "\" is a ", type, " file that is damaged and cannot ",
                     "be decompressed (", conditionMessage(e), ").")
          }
          damaged <<- TRUE
          raw(0)
        })
      if (length(chunk) == 0L) break
      chunks[[length(chunks) + 1L]] <- chunk
    }
    bytes <- unlist(chunks, use.names = FALSE)
    if (is.null(bytes)) bytes <- raw(0)
    if (type == "gzip") {
      damaged <- damaged || !gzip_complete(path, size, bytes)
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

# Whether a gzip file ends as a complete member does. The connection reads the members of a
# file one after the other (several joined with `cat a.gz b.gz` included) and checks each
# completed member against the CRC-32 and length in its last eight bytes, but it ends silently
# where the file is cut short. So the file's own last eight bytes must be the trailer of the
# last member: its length modulo 2^32, and the CRC-32 of the content that member makes, which
# is the end of `bytes` (the whole content decompressed). A cut-short file passes only by a
# one in 2^32 coincidence.
gzip_complete <- function(path, size, bytes) {
  if (size < 18) {
    return(FALSE)
  }
  con <- file(path, "rb")
  on.exit(close(con))
  seek(con, size - 8)
  trailer <- as.numeric(readBin(con, "raw", 8L))
  crc <- sum(trailer[1:4] * 256^(0:3))
  last <- sum(trailer[5:8] * 256^(0:3))
  # A member longer than 4 GiB records its length modulo 2^32; its content is then found by
  # the CRC at each length that agrees with the record.
  if (last > length(bytes)) {
    return(FALSE)
  }
  lengths <- seq(last, length(bytes), by = 2^32)
  for (member in lengths) {
    if (.Call(quorvinCrc32Tail, bytes, as.double(length(bytes) - member + 1)) == crc) {
      return(TRUE)
    }
  }
  FALSE
}
