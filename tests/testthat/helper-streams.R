# quorvin()'s replicates draw chunk by chunk, each chunk of `chunk_size` replicates from its own
# L'Ecuyer-CMRG stream (R/streams.R). Plain-R references of a run's replicates start where its
# first chunk starts: after set.seed(seed), one substream into the L'Ecuyer-CMRG state that
# switching the generator makes, or the state itself when it is of that kind (stream c is
# c - 1 streams on). The caller's generator kind is put back when `envir` (the caller, by
# default) exits.
start_chunk_stream <- function(seed, chunk = 1L, envir = parent.frame()) {
  kinds <- RNGkind()
  set.seed(seed)
  if (kinds[1] != "L'Ecuyer-CMRG") {
    RNGkind("L'Ecuyer-CMRG")
  }
  state <- get(".Random.seed", envir = globalenv())
  for (k in seq_len(chunk - 1L)) {
    state <- parallel::nextRNGStream(state)
  }
  assign(".Random.seed", parallel::nextRNGSubStream(state), envir = globalenv())
  do.call(on.exit, list(bquote(RNGkind(.(kinds[1]), .(kinds[2]), .(kinds[3]))), add = TRUE),
          envir = envir)
  invisible(state)
}

# A plain-R reference of a run's B replicates drawn as the run draws them: draw(count) makes
# `count` replicates (columns) from the current generator, chunk after chunk, each chunk from
# its own stream. The caller's generator kind is left as it was.
chunked_reference <- function(seed, B, chunk_size, draw) {
  pieces <- lapply(seq_len(ceiling(B / chunk_size)), function(chunk) {
    start_chunk_stream(seed, chunk)
    draw(min(chunk_size, B - (chunk - 1) * chunk_size))
  })
  do.call(cbind, pieces)
}
