# The random-number streams of the replicates: one layout for every way quorvin() runs them.
#
# The replicates 1..B are cut into chunks of `chunk_size` (the last one possibly shorter):
# chunk c holds replicates (c - 1) * chunk_size + 1 .. min(c * chunk_size, B). Chunk c draws
# from its own L'Ecuyer-CMRG state, derived once, at the start of the run, from the session's
# generator:
#
#   S_0 = the session's state when it is of kind L'Ecuyer-CMRG, otherwise the state that
#         switching the session to L'Ecuyer-CMRG would make (the session is left as it was);
#   S_c = parallel::nextRNGStream(S_{c - 1});
#   chunk c starts from parallel::nextRNGSubStream(S_{c - 1}).
#
# This is the sequence that future.apply::future_lapply(future.seed = TRUE) gives its elements,
# and the session's own generator then moves on as it does there (by two one-draw samples),
# so that two calls in a row draw different replicates. Within a chunk the native routines
# draw replicate after replicate from the chunk's state (quorvinRcpp's own contract: a call
# continues the host's generator), and replicate b's draws depend on n only, never on the sets
# it is computed for.
#
# So replicate b of a set is the same number whether the run is sequential or threaded, on
# future workers of any backend and number, cut into set chunks, checkpointed, resumed, fixed
# or adaptive (an adaptive round that ends inside a chunk hands the chunk's state on to the
# next round): it depends on the seed, `chunk_size` and b only.

# Whether `state` is a .Random.seed of kind L'Ecuyer-CMRG.
is_lecuyer <- function(state) {
  length(state) == 7L && state[1] %% 10000L == 407L
}

# The L'Ecuyer-CMRG state S_0 of a run (see above) from the session's generator, which is left
# as it was (seeded first, as R does on its first draw, when it has no state yet).
lecuyer_start <- function() {
  env <- globalenv()
  if (!exists(".Random.seed", envir = env, inherits = FALSE)) {
    stats::runif(1)
  }
  session <- get(".Random.seed", envir = env, inherits = FALSE)
  if (is_lecuyer(session)) {
    return(session)
  }
  # Switching the kind seeds the new generator from one draw of the old; the session's
  # state, which holds its kinds, is then put back.
  kind <- RNGkind("L'Ecuyer-CMRG")[1]
  start <- get(".Random.seed", envir = env, inherits = FALSE)
  RNGkind(kind)
  assign(".Random.seed", session, envir = env)
  start
}

# `count` successive L'Ecuyer-CMRG streams from the state `start`: element k is `start` moved
# on `skip + k - 1` streams, and one substream into that stream with `substream = TRUE`. The
# chunks of a run are lecuyer_streams(S_0, count, substream = TRUE); the validation studies
# seed their tasks with lecuyer_streams(root, count, skip = 1). The attribute "next" is the
# stream after the last one, from which more can be derived.
lecuyer_streams <- function(start, count, skip = 0L, substream = FALSE) {
  cursor <- start
  for (k in seq_len(skip)) {
    cursor <- parallel::nextRNGStream(cursor)
  }
  out <- vector("list", count)
  for (k in seq_len(count)) {
    out[[k]] <- if (substream) parallel::nextRNGSubStream(cursor) else cursor
    cursor <- parallel::nextRNGStream(cursor)
  }
  structure(out, "next" = cursor)
}

# The chunk streams of a run, derived from the session's generator now, which then moves on as
# future_lapply(future.seed = TRUE) moves it. get(c) gives the state chunk c goes on from: its
# start, or the state stored by set(c, state) after part of it ran. The streams are derived as
# they are asked for, so that a long adaptive run does not derive them all at the start.
replicate_streams <- function() {
  cursor <- lecuyer_start()
  sample.int(1L, 1L)
  sample.int(1L, 1L)
  # An environment, so that storing the state of chunk c does not copy the others.
  states <- new.env(hash = TRUE, parent = emptyenv())
  key <- function(c) sprintf("%.0f", c)
  made <- 0
  list(
    get = function(c) {
      if (made < c) {
        more <- lecuyer_streams(cursor, c - made, substream = TRUE)
        for (k in seq_along(more)) {
          assign(key(made + k), more[[k]], envir = states)
        }
        made <<- c
        cursor <<- attr(more, "next")
      }
      get(key(c), envir = states, inherits = FALSE)
    },
    set = function(c, state) {
      assign(key(c), state, envir = states)
    }
  )
}

# The chunks of `chunk_size` that replicates from + 1 .. from + count fall in, as the pieces a
# block of them is cut into: per piece its chunk, the number of replicates and its first
# replicate.
stream_pieces <- function(from, count, chunk_size) {
  if (count <= 0) {
    return(data.frame(chunk = numeric(0), count = numeric(0), first = numeric(0)))
  }
  to <- from + count
  first_end <- ceiling((from + 1) / chunk_size) * chunk_size
  ends <- c(if (first_end < to) seq(first_end, to - 1, by = chunk_size), to)
  starts <- c(from, ends[-length(ends)])
  data.frame(chunk = ceiling(ends / chunk_size), count = ends - starts, first = starts + 1)
}

# `count` replicates of the sets `sets` from the random-number state `state`: list(values, the
# state they leave, from which the chunk goes on). Neither this session's generator nor a
# worker's is changed.
stream_replicates <- function(native, count, threads, sets, state) {
  piece <- stream_piece_replicates(native, count, threads, sets, list(state))
  list(values = piece$values, state = piece$states[[1]])
}

# Pieces of replicates of the sets `sets` in one native call, which does the work that all
# replicates share once: `counts[j]` replicates from the random-number state `states[[j]]`,
# each piece the values stream_replicates() gives it. list(values = the pieces' replicates side
# by side, states = the state each piece leaves). Neither this session's generator nor a
# worker's is changed.
stream_piece_replicates <- function(native, counts, threads, sets, states) {
  with_stream(states[[1]], {
    native_replicates(native, as.integer(counts), threads, sets = sets, states = states)
  })
}

# Evaluates `expr` from the random-number state `seed` and puts the caller's state back, so
# that neither this session's stream nor a worker's is changed by a task.
with_stream <- function(seed, expr) {
  env <- globalenv()
  old <- if (exists(".Random.seed", envir = env, inherits = FALSE)) {
    get(".Random.seed", envir = env, inherits = FALSE)
  }
  on.exit(if (is.null(old)) {
    rm(".Random.seed", envir = env)
  } else {
    assign(".Random.seed", old, envir = env)
  })
  assign(".Random.seed", seed, envir = env)
  expr
}
