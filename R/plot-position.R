# Sets by genomic position (Manhattan style): plot(x, type = "position") in base graphics and
# autoplot() with ggplot2 draw the same table, made here.

# The drawn table: one row per set with a p-value and a position, in genome order, with its
# place on the axis (`coordinate`) and whether it is labelled; the genome-wide line and the
# chromosome ticks ride along as attributes.
position_data <- function(x, positions, sets, pvalue, label) {
  pvalue <- pvalue_column(x, pvalue)
  if (!is.numeric(label) || length(label) != 1L || is.na(label) || label < 0) {
    stop_arg("`label` must be a single number of at least 0.")
  }
  placed <- set_positions(x$set, positions, sets)
  p <- x[[pvalue]]
  has_p <- !is.na(p)
  if (!any(has_p)) {
    stop_arg("`x` has no ", pvalue, " to plot.")
  }
  drawn <- has_p & !is.na(placed$position)
  if (!any(drawn)) {
    stop_arg(no_position_text(positions))
  }
  if (any(has_p & !drawn)) {
    missed <- x$set[has_p & !drawn]
    warn_arg(length(missed), " of ", sum(has_p), " sets with a ", pvalue, " have no position",
             if (!is.null(positions)) " in `positions`", " and are not drawn: ",
             enumerate(missed, max = 5L), ".")
  }
  out <- data.frame(set = x$set[drawn], chromosome = placed$chromosome[drawn],
                    position = placed$position[drawn], p = p[drawn], stringsAsFactors = FALSE)
  out$minus_log10_p <- -log10(pmax(out$p, .Machine$double.xmin))
  chromosomes <- chromosome_order(out$chromosome)
  rank <- match(out$chromosome, chromosomes)
  out <- out[order(rank, out$position, out$set), , drop = FALSE]
  rank <- match(out$chromosome, chromosomes)
  # Each chromosome takes the span of its sets' positions, the next one starting after a gap.
  low <- vapply(split(out$position, rank), min, numeric(1))
  high <- vapply(split(out$position, rank), max, numeric(1))
  span <- high - low
  gap <- if (sum(span) > 0) 0.02 * sum(span) else 1
  start <- c(0, cumsum(span + gap))[seq_along(span)]
  out$coordinate <- if (length(chromosomes) == 1L) out$position else
    start[rank] + out$position - low[rank]
  top <- utils::head(order(out$p, out$set), min(as.integer(label), nrow(out)))
  out$labelled <- seq_len(nrow(out)) %in% top
  rownames(out) <- NULL
  tested <- sum(!is.na(x$rank) & x$rank > 0L)
  structure(out, pvalue = pvalue, tested = tested, threshold = 0.05 / max(tested, 1L),
            ticks = data.frame(chromosome = chromosomes, at = start + span / 2,
                               stringsAsFactors = FALSE))
}

# The axis title and the plot title of a drawn table.
position_titles <- function(data) {
  ticks <- attr(data, "ticks")
  list(x = if (nrow(ticks) > 1L) "Chromosome" else if (is.na(ticks$chromosome)) "Position" else
         paste("Position on chromosome", ticks$chromosome),
       main = paste0(attr(data, "pvalue"), " of ", nrow(data), " sets by position"))
}

no_position_text <- function(positions) {
  if (is.null(positions)) {
    paste0("The set names of `x` carry no positions (sets_from_windows() names its windows ",
           "\"chromosome:start-end\"); give `positions`: a data frame with columns set, ",
           "chromosome and position, or a bigSNP object (or its map) with the `sets` of ",
           "the analysis.")
  } else {
    "No set of `x` with a p-value has a position in `positions`."
  }
}

# Each set's chromosome (character, NA for windows of one unnamed sequence) and position (NA
# where it has none), for the sets named `names`.
set_positions <- function(names, positions, sets) {
  if (!is.null(sets) && !(is_map(positions))) {
    stop_arg("`sets` is for `positions` given as a bigSNP object or its map.")
  }
  if (is.null(positions)) {
    return(positions_from_names(names))
  }
  if (is_map(positions)) {
    map <- if (inherits(positions, "bigSNP")) positions$map else positions
    return(positions_from_map(names, map, sets))
  }
  if (is.data.frame(positions) && all(c("set", "chromosome", "position") %in% names(positions))) {
    return(positions_from_table(names, positions))
  }
  stop_arg("`positions` must be a data frame with columns set, chromosome and position, or a ",
           "bigSNP object (or its map, with columns chromosome, marker.ID and physical.pos), ",
           "not ", describe_type(positions), ".")
}

is_map <- function(positions) {
  inherits(positions, "bigSNP") ||
    (is.data.frame(positions) && all(c("chromosome", "physical.pos") %in% names(positions)))
}

# Windows named "chromosome:start-end" or "start-end" (as sets_from_windows() names them) sit
# at their midpoint.
positions_from_names <- function(names) {
  number <- "([0-9]+(?:\\.[0-9]+)?)"
  pattern <- paste0("^(?:(.*):)?", number, "-", number, "$")
  parsed <- regmatches(names, regexec(pattern, names, perl = TRUE))
  ok <- lengths(parsed) == 4L
  chromosome <- rep(NA_character_, length(names))
  position <- rep(NA_real_, length(names))
  if (any(ok)) {
    parts <- do.call(rbind, parsed[ok])
    chromosome[ok] <- ifelse(nzchar(parts[, 2]), parts[, 2], NA_character_)
    position[ok] <- (as.numeric(parts[, 3]) + as.numeric(parts[, 4])) / 2
  }
  list(chromosome = chromosome, position = position)
}

positions_from_table <- function(names, table) {
  position <- from_integer64(table$position, "positions$position")
  if (!is.numeric(position)) {
    stop_arg("`positions$position` must be numeric, not ", describe_type(position), ".")
  }
  labels <- as.character(table$set)
  if (anyDuplicated(labels[!is.na(labels)])) {
    stop_arg("`positions` gives more than one row for set ",
             enumerate(unique(labels[duplicated(labels) & !is.na(labels)]), max = 5L), ".")
  }
  row <- match(names, labels)
  chromosome <- as.character(table$chromosome)[row]
  position <- as.double(position)[row]
  position[is.na(chromosome) | !is.finite(position)] <- NA_real_
  list(chromosome = chromosome, position = position)
}

# A set sits at the midpoint of its markers on the map; a set whose markers lie on more than
# one chromosome (a pathway) has no position.
positions_from_map <- function(names, map, sets) {
  if (is.null(sets)) {
    stop_arg("`sets` must give the sets of the analysis (as given to quorvin()) when ",
             "`positions` is a bigSNP object or its map.")
  }
  if (is.data.frame(sets) && all(c("set", "marker") %in% names(sets))) {
    sets <- sets_from_table(sets, set = "set", marker = "marker")
  }
  if (!is.list(sets) || is.null(names(sets)) ||
      !all(vapply(sets, function(s) is.character(s) || is.numeric(s), logical(1)))) {
    stop_arg("`sets` must be a named list of marker names or column numbers, or a data frame ",
             "with columns set and marker.")
  }
  sets <- sets[intersect(names, names(sets))]
  members <- unlist(lapply(sets, as.character), use.names = FALSE)
  owner <- rep(seq_along(sets), lengths(sets))
  numbers <- unlist(lapply(sets, is.numeric), use.names = FALSE)[owner]
  rows <- match(members, as.character(map$marker.ID))
  by_number <- numbers & !is.na(suppressWarnings(as.numeric(members)))
  rows[by_number] <- as.integer(members[by_number])
  rows[!is.na(rows) & (rows < 1L | rows > nrow(map))] <- NA_integer_
  known <- !is.na(rows)
  owner <- factor(owner[known], levels = seq_along(sets))
  chromosome <- as.character(map$chromosome)[rows[known]]
  position <- as.double(from_integer64(map$physical.pos, "map$physical.pos"))[rows[known]]
  count <- vapply(split(chromosome, owner), function(c) length(unique(c)), integer(1))
  midpoint <- vapply(split(position, owner), function(p) {
    if (length(p) == 0L) NA_real_ else (min(p) + max(p)) / 2
  }, numeric(1))
  first <- vapply(split(chromosome, owner), function(c) c[1], character(1))
  midpoint[count != 1L] <- NA_real_
  at <- match(names, names(sets))
  list(chromosome = unname(first[at]), position = unname(midpoint[at]))
}

# Chromosome labels in their natural order: 1, 2, ..., 22, then X, Y, XY, MT (a "chr" prefix
# ignored), then any other label alphabetically; NA (one unnamed sequence) last.
chromosome_order <- function(labels) {
  present <- unique(labels)
  core <- toupper(sub("^chr", "", present, ignore.case = TRUE))
  number <- ifelse(grepl("^[0-9]+$", core), suppressWarnings(as.numeric(core)), NA_real_)
  special <- c(X = 1, Y = 2, XY = 3, M = 4, MT = 4)[core]
  group <- ifelse(is.na(present), 3, ifelse(!is.na(number), 0, ifelse(!is.na(special), 1, 2)))
  present[order(group, ifelse(is.na(number), special, number), present)]
}

# The two colours that alternate from chromosome to chromosome.
position_colours <- c("navy", "steelblue2")

plot_position <- function(x, positions, sets, pvalue, label, ...) {
  data <- position_data(x, positions, sets, pvalue, label)
  ticks <- attr(data, "ticks")
  line <- -log10(attr(data, "threshold"))
  one <- nrow(ticks) == 1L
  titles <- position_titles(data)
  colour <- position_colours[(match(data$chromosome, ticks$chromosome) - 1L) %% 2L + 1L]
  defaults <- list(
    x = data$coordinate, y = data$minus_log10_p, type = "n",
    ylim = c(0, max(c(data$minus_log10_p, line)) * 1.08),
    xaxt = "n", xlab = titles$x, ylab = expression(-log[10](p)), main = titles$main
  )
  do.call(graphics::plot, utils::modifyList(defaults, list(...)))
  if (one) {
    at <- pretty(data$coordinate)
    graphics::axis(1, at = at, labels = format(at, big.mark = ",", scientific = FALSE,
                                               trim = TRUE))
  } else {
    graphics::axis(1, at = ticks$at, labels = ticks$chromosome, tick = FALSE, cex.axis = 0.8)
  }
  graphics::abline(h = line, col = "firebrick", lty = 2)
  graphics::points(data$coordinate, data$minus_log10_p, pch = 19, cex = 0.6, col = colour)
  graphics::text(graphics::par("usr")[2], line, paste0("0.05 / ", attr(data, "tested"), " sets"),
                 adj = c(1, -0.4), col = "firebrick", cex = 0.75)
  top <- data[data$labelled, , drop = FALSE]
  if (nrow(top) > 0L) {
    graphics::text(top$coordinate, top$minus_log10_p, top$set, pos = 3, cex = 0.7, xpd = NA)
  }
  invisible(data)
}

#' @rdname plot.quorvin
#' @param object A result of [quorvin()].
#' @exportS3Method ggplot2::autoplot
autoplot.quorvin <- function(object, positions = NULL, sets = NULL, pvalue = NULL, label = 3,
                             ...) {
  data <- position_data(object, positions, sets, pvalue, label)
  ticks <- attr(data, "ticks")
  line <- -log10(attr(data, "threshold"))
  data$colour <- factor((match(data$chromosome, ticks$chromosome) - 1L) %% 2L)
  titles <- position_titles(data)
  ggplot2::ggplot(data, ggplot2::aes(x = .data$coordinate, y = .data$minus_log10_p)) +
    ggplot2::geom_hline(yintercept = line, colour = "firebrick", linetype = 2) +
    ggplot2::geom_point(ggplot2::aes(colour = .data$colour), size = 1.2, show.legend = FALSE) +
    ggplot2::geom_text(data = data[data$labelled, , drop = FALSE],
                       ggplot2::aes(label = .data$set), vjust = -0.7, size = 3) +
    ggplot2::scale_colour_manual(values = position_colours) +
    (if (nrow(ticks) == 1L) ggplot2::scale_x_continuous() else
      ggplot2::scale_x_continuous(breaks = ticks$at, labels = ticks$chromosome)) +
    ggplot2::expand_limits(y = c(0, max(c(data$minus_log10_p, line)) * 1.08)) +
    ggplot2::labs(x = titles$x, y = expression(-log[10](p)), title = titles$main) +
    ggplot2::theme_minimal() +
    ggplot2::theme(panel.grid.major.x = ggplot2::element_blank(),
                   panel.grid.minor.x = ggplot2::element_blank())
}

# The data pronoun of ggplot2's aes(), for R CMD check.
utils::globalVariables(".data")
