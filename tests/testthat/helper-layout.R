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

# Whether the native cost model sends an m-column set over n observations through the n x n
# dual A A' rather than the m x m variance (blocking.h: primalCost, dualCost).
native_dual_pays <- function(n, m) {
  w <- native_layout()$eigen_weight
  primal <- n * m * m / 2 + w * (if (m > n) 2 else 1) * m^3
  dual <- m * n * n / 2 + 2 * w * n^3 + 2 * n * m
  dual < primal
}

# The weighted Grams of a permutation block under the empirical variance (gram.h:
# weightedGrams): rows of pairwise products per block, and replicates per pass over them, for an
# m-column set over n observations.
native_pair_rows <- function(n, m) {
  layout <- native_layout()
  max(layout$pair_rows_min, min(n, floor(layout$pair_budget / (m * (m + 1) / 2))))
}

native_pair_group <- function(m) {
  layout <- native_layout()
  max(1, min(layout$chunk_width, floor(layout$pair_gram_bytes / (8 * m * (m + 1) / 2))))
}

# The block of a Monte Carlo run over `rows` multipliers and `used` marker columns
# (replicates.cpp: multiplierReplicates): the next block is drawn while this one is used when
# two chunks of multipliers fit the block budget, and the block width allows for both.
native_multiplier_block <- function(rows, used, B) {
  layout <- native_layout()
  ahead <- 8 * (2 * rows + used) * layout$chunk_width <= layout$block_bytes
  list(ahead = ahead, width = native_block_width((if (ahead) 2 else 1) * rows + used, B))
}

# Whether a permutation replicate of an m-column set over n observations under the empirical
# variance takes the weighted Grams above (replicates.cpp: residualReplicates) rather than a V
# of its own per replicate.
native_pair_route <- function(n, m) {
  layout <- native_layout()
  !native_dual_pays(n, m) &&
    8 * layout$pair_rows_min * m * (m + 1) / 2 <= layout$pair_gram_bytes
}

# Marker columns per tile of the replicate score product over n observations (blocking.h:
# panelColumns).
native_panel_columns <- function(n) {
  layout <- native_layout()
  max(layout$panel_width_min, min(layout$panel_width, floor(layout$panel_bytes / (8 * n))))
}
