# plot(x, type = "position") and autoplot(): where each set is drawn (from window names, a
# bigSNP map or a table), the chromosome order, the genome-wide line, the labels, and the
# errors when no position is known.

position_fixture <- function() {
  set.seed(7)
  n <- 60
  G <- matrix(rbinom(n * 12, 2, 0.3), n, 12, dimnames = list(NULL, sprintf("m%02d", 1:12)))
  sets <- list("10:100-199" = 1:2, "2:300-399" = 3:4, "X:50-149" = 5:6, "2:100-199" = 7:8,
               "chr1:500-599" = 9:10, "MT:10-29" = 11:12)
  fit <- quorvin(rnorm(n), G, sets, progress = FALSE)
  list(G = G, sets = sets, fit = fit)
}

draw_to_file <- function(expr) {
  path <- tempfile(fileext = ".png")
  grDevices::png(path, width = 800, height = 400)
  on.exit(unlink(path))
  value <- tryCatch(force(expr), finally = grDevices::dev.off())
  expect_gt(file.size(path), 1000)
  value
}

test_that("sets named by sets_from_windows() are drawn at their midpoints in genome order", {
  d <- position_fixture()
  drawn <- draw_to_file(plot(d$fit, type = "position", label = 2))
  # chromosomes 1, 2, 10, X, MT ("chr" ignored); by position within a chromosome
  expect_equal(drawn$set, c("chr1:500-599", "2:100-199", "2:300-399", "10:100-199",
                            "X:50-149", "MT:10-29"))
  expect_equal(drawn$chromosome, c("chr1", "2", "2", "10", "X", "MT"))
  expect_equal(drawn$position, c(549.5, 149.5, 349.5, 149.5, 99.5, 19.5))
  expect_equal(drawn$p, d$fit$p_value[match(drawn$set, d$fit$set)])
  expect_equal(drawn$minus_log10_p, -log10(drawn$p))
  expect_true(all(diff(drawn$coordinate) > 0))
  expect_setequal(drawn$set[drawn$labelled], d$fit$set[order(d$fit$p_value)][1:2])
  expect_equal(attr(drawn, "threshold"), 0.05 / 6)
  expect_equal(attr(drawn, "pvalue"), "p_value")
  expect_equal(attr(drawn, "ticks")$chromosome, c("chr1", "2", "10", "X", "MT"))
})

test_that("chromosome labels sort as 1..22, X, Y, XY, MT, then others", {
  labels <- c("MT", "Y", "unplaced", "X", "22", "chr3", "10", "2", "XY", "1", NA)
  expect_equal(chromosome_order(labels),
               c("1", "2", "chr3", "10", "22", "X", "Y", "XY", "MT", "unplaced", NA))
})

test_that("positions come from a bigSNP map with the sets, or from a table", {
  d <- position_fixture()
  sets <- list(A = c("m01", "m02"), B = 3:5, C = c("m06", "m07"), D = "m12")
  fit <- quorvin(rnorm(60), d$G, sets, progress = FALSE)
  map <- data.frame(chromosome = c(1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 3, 4),
                    marker.ID = colnames(d$G),
                    physical.pos = c(100, 200, 300, 350, 800, seq(600, 1200, by = 100)))
  bigsnp <- structure(list(map = map), class = "bigSNP")
  # C spans chromosomes 2 and 3: left out, with a warning that names it
  expect_warning(drawn <- draw_to_file(plot(fit, type = "position", positions = bigsnp,
                                             sets = sets)),
                 "1 of 4 sets .* have no position .*\"C\"")
  expect_equal(drawn$set, c("A", "B", "D"))
  expect_equal(drawn$chromosome, c("1", "2", "4"))
  # the midpoint of the set's markers, not their mean
  expect_equal(drawn$position, c(150, 550, 1200))
  table <- data.frame(set = c("D", "A", "B", "C"), chromosome = c("4", "1", "2", "3"),
                      position = c(1200, 150, 400, 650))
  from_table <- draw_to_file(plot(fit, type = "position", positions = table))
  expect_equal(from_table$position, c(150, 400, 650, 1200))
  long <- data.frame(set = rep(names(sets), lengths(sets)),
                     marker = unlist(lapply(sets, as.character)))
  long$marker[long$set == "B"] <- colnames(d$G)[3:5]
  expect_warning(from_long <- draw_to_file(plot(fit, type = "position", positions = map,
                                                 sets = long)),
                 "have no position")
  expect_equal(from_long[c("set", "position")], drawn[c("set", "position")])
})

test_that("autoplot() draws the same data with ggplot2", {
  skip_if_not_installed("ggplot2")
  d <- position_fixture()
  drawn <- draw_to_file(plot(d$fit, type = "position"))
  plotted <- ggplot2::autoplot(d$fit)
  expect_s3_class(plotted, "ggplot")
  expect_equal(plotted$data[names(drawn)], drawn, ignore_attr = TRUE)
  draw_to_file(print(plotted))
})

test_that("a plot by position says what is missing", {
  d <- position_fixture()
  named <- quorvin(rnorm(60), d$G, list(GENE1 = 1:3, GENE2 = 4:6), progress = FALSE)
  cases <- list(
    list(args = list(named), error = "set names of `x` carry no positions"),
    list(args = list(named, positions = data.frame(set = "OTHER", chromosome = 1, position = 5)),
         error = "No set of `x` with a p-value has a position"),
    list(args = list(named, positions = list(1, 2)), error = "`positions` must be a data frame"),
    list(args = list(named, positions = data.frame(chromosome = 1, physical.pos = 1)),
         error = "`sets` must give the sets of the analysis"),
    list(args = list(named, sets = list(GENE1 = 1:3)), error = "`sets` is for `positions`"),
    list(args = list(d$fit, label = -1), error = "`label` must be"),
    list(args = list(d$fit, pvalue = "W"), error = "`pvalue` must name a p-value column"),
    list(args = list(named, positions = data.frame(set = c("GENE1", "GENE1"), chromosome = 1,
                                                   position = 1:2)),
         error = "more than one row for set \"GENE1\"")
  )
  for (case in cases) {
    expect_error(do.call(plot, c(case$args, type = "position")), case$error,
                 label = case$error)
  }
})
