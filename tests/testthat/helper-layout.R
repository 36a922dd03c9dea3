# The block and chunk sizes of the native loops, read from the package itself, so that a test
# meant to cross a boundary still crosses it when a constant changes.
native_layout <- function() {
  as.list(.Call("quorvinLayout", PACKAGE = "Quorvin"))
}

# Replicates per block of a batched run that holds `doubles` values per replicate (as the
# native code chooses it): whole chunks within the block budget, at least one chunk.
native_block_width <- function(doubles, B) {
  layout <- native_layout()
  per_chunk <- 8 * max(doubles, 1) * layout$chunk_width
  fits <- max(1, floor(layout$block_bytes / per_chunk))
  min(fits, ceiling(B / layout$chunk_width)) * layout$chunk_width
}
