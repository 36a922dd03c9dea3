# A stand-in for a bigstatsr FBM, written in the package's documented layout (the values of
# each column one after the other, in the storage type's native byte order), so that the
# reader is tested where bigstatsr is not installed.
layout_fbm <- function(G, type) {
  path <- tempfile(fileext = ".bk")
  values <- as.vector(G)
  switch(type,
    double = writeBin(as.double(values), path, size = 8),
    # bigstatsr marks a missing float with the smallest normal float
    float = writeBin(ifelse(is.na(values), 2^-126, values), path, size = 4),
    integer = writeBin(as.integer(values), path, size = 4),
    "unsigned short" = writeBin(as.integer(values), path, size = 2),
    "unsigned char" = writeBin(as.raw(ifelse(is.na(values), 3L, values)), path),
    raw = writeBin(as.raw(values), path)
  )
  code <- if (type == "unsigned char") c(0, 1, 2, NA, rep(NA, 252))
  structure(list(backingfile = path, nrow = nrow(G), ncol = ncol(G),
                 type = stats::setNames(1L, type), code256 = code),
            class = c(if (!is.null(code)) "FBM.code256", "FBM"))
}
