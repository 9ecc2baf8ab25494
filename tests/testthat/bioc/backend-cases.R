# Points around a few centres: neighbour lists without near ties.
bioc_points <- function(count, dimension, seed) {
  withr::with_seed(seed, {
    centres <- matrix(rnorm(10 * dimension, sd = 3), 10)
    centres[sample(10, count, replace = TRUE), ] + matrix(rnorm(count * dimension), count)
  })
}

row_recall <- function(found, truth) {
  mean(vapply(seq_len(nrow(truth)), function(row) length(intersect(found[row, ], truth[row, ])) / ncol(truth),
              numeric(1)))
}

# What evaluating `call` gives: its value, the messages of its warnings and
# the message of its error.
outcome <- function(call) {
  warnings <- character()
  value <- tryCatch(withCallingHandlers(eval(call), warning = function(condition) {
    warnings <<- c(warnings, conditionMessage(condition))
    invokeRestart("muffleWarning")
  }), error = function(condition) structure(conditionMessage(condition), class = "failure"))
  list(value = if (!inherits(value, "failure")) value, warnings = warnings,
       error = if (inherits(value, "failure")) as.character(value))
}

# A range answer with each point's neighbours in one order (by distance,
# then row), since KmknnParam() leaves them unordered.
in_one_order <- function(found) {
  if (!is.list(found) || !is.list(found$index) || !is.list(found$distance)) {
    return(found)
  }
  orders <- mapply(function(ids, distances) order(distances, ids), found$index, found$distance, SIMPLIFY = FALSE)
  list(index = mapply(`[`, found$index, orders, SIMPLIFY = FALSE),
       distance = mapply(`[`, found$distance, orders, SIMPLIFY = FALSE))
}

# Runs `call` with `reference` and with `ours` as BNPARAM and expects the
# same answer to testthat's default tolerance, the same warnings and, where
# the reference fails, a failure whose message is within its message (the
# reference wraps its own in its workers' report); `error` names the message
# where the reference fails by accident (an R error on NA).
expect_same_outcome <- function(call, reference, ours, label, error = NULL) {
  expected <- outcome(do.call(substitute, list(call, list(PARAM = reference))))
  found <- outcome(do.call(substitute, list(call, list(PARAM = ours))))
  if (!is.null(expected$error)) {
    expect_false(is.null(found$error), label = paste(label, "fails"))
    expect_true(grepl(error %||% found$error %||% "", if (is.null(error)) expected$error else found$error,
                      fixed = TRUE), label = paste(label, ":", found$error, "within", expected$error))
  } else {
    expect_null(found$error, label = paste(label, "fails"))
  }
  expect_identical(found$warnings, expected$warnings, label = paste(label, "warnings"))
  expect_equal(in_one_order(found$value), in_one_order(expected$value), label = paste(label, "value"))
}

`%||%` <- function(a, b) if (is.null(a)) b else a

points <- bioc_points(300, 6, 3)
rownames(points) <- paste0("p", seq_len(nrow(points)))
queries <- points[1:40, ] + withr::with_seed(4, matrix(rnorm(240, sd = 0.3), 40))
line <- matrix(c(0, 0, 10, 21, 33), ncol = 1)
zeros <- matrix(0, 10, 3)
# Distances that differ in double precision but not once rounded to 32 bits.
close <- matrix(1 + withr::with_seed(5, sample(200)) * 1e-12, ncol = 1)
with_zero_row <- points[1:20, ]
with_zero_row[2, ] <- 0

test_that("the k-nearest searches with exact = TRUE answer as ExhaustiveParam() does", {
  cases <- list(
    euclidean = quote(BiocNeighbors::findKNN(points, k = 5, BNPARAM = PARAM)),
    query = quote(BiocNeighbors::queryKNN(points, queries, k = 7, BNPARAM = PARAM)),
    subset_last = quote(BiocNeighbors::findKNN(points, k = 4, subset = c(5, 1, 300), last = 3, BNPARAM = PARAM)),
    subset_names = quote(BiocNeighbors::findKNN(points, k = 5, subset = c("p7", "p2"), last = 1,
                                                get.distance = FALSE, BNPARAM = PARAM)),
    subset_logical = quote(BiocNeighbors::findKNN(points, k = 6, subset = rep(c(TRUE, FALSE), 150),
                                                  BNPARAM = PARAM)),
    subset_negative = quote(BiocNeighbors::findKNN(points, k = 2, subset = -1, get.index = FALSE,
                                                   BNPARAM = PARAM)),
    subset_empty = quote(BiocNeighbors::findKNN(points, k = 3, subset = integer(), BNPARAM = PARAM)),
    subset_outside = quote(BiocNeighbors::findKNN(points, k = 3, subset = 1000, BNPARAM = PARAM)),
    subset_unknown_name = quote(BiocNeighbors::findKNN(points, k = 3, subset = "zz", BNPARAM = PARAM)),
    query_subset = quote(BiocNeighbors::queryKNN(points, queries, k = 2, subset = c(5, 2), BNPARAM = PARAM)),
    nothing_asked = quote(BiocNeighbors::findKNN(points, k = 2, get.index = FALSE, get.distance = FALSE,
                                                 BNPARAM = PARAM)),
    last_zero = quote(BiocNeighbors::findKNN(points, k = 3, last = 0, BNPARAM = PARAM)),
    last_zero_query = quote(BiocNeighbors::queryKNN(points, queries, k = 3, last = 0, BNPARAM = PARAM)),
    last_beyond_k = quote(BiocNeighbors::findKNN(points, k = 3, last = 5, BNPARAM = PARAM)),
    k_zero = quote(BiocNeighbors::findKNN(points, k = 0, BNPARAM = PARAM)),
    k_zero_query = quote(BiocNeighbors::queryKNN(points, queries, k = 0, BNPARAM = PARAM)),
    k_negative = quote(BiocNeighbors::findKNN(points, k = -1, BNPARAM = PARAM)),
    k_fraction = quote(BiocNeighbors::findKNN(points, k = 1.5, BNPARAM = PARAM)),
    k_above_rows = quote(BiocNeighbors::findKNN(points[1:6, ], k = 100, BNPARAM = PARAM)),
    k_above_rows_query = quote(BiocNeighbors::queryKNN(points[1:6, ], queries[1:2, ], k = 100, BNPARAM = PARAM)),
    no_rows = quote(BiocNeighbors::findKNN(points[0, ], k = 2, BNPARAM = PARAM)),
    no_rows_query = quote(BiocNeighbors::queryKNN(points[0, ], queries, k = 2, BNPARAM = PARAM)),
    no_query_rows = quote(BiocNeighbors::queryKNN(points, queries[0, ], k = 2, BNPARAM = PARAM)),
    no_columns = quote(BiocNeighbors::findKNN(points[1:30, 0], k = 2, BNPARAM = PARAM)),
    no_columns_query = quote(BiocNeighbors::queryKNN(points[1:30, 0], queries[1:3, 0], k = 2, BNPARAM = PARAM)),
    all_tied = quote(BiocNeighbors::findKNN(zeros, k = 3, BNPARAM = PARAM)),
    ties_not_warned = quote(BiocNeighbors::findKNN(zeros, k = 3, warn.ties = FALSE, BNPARAM = PARAM)),
    all_tied_query = quote(BiocNeighbors::queryKNN(zeros, zeros[1:2, ], k = 3, BNPARAM = PARAM)),
    duplicate_of_self = quote(BiocNeighbors::findKNN(line, k = 1, subset = 1, BNPARAM = PARAM)),
    tie_at_first = quote(BiocNeighbors::findKNN(line, k = 1, subset = 3, BNPARAM = PARAM)),
    tie_beyond_k_plus_one = quote(BiocNeighbors::findKNN(line, k = 2, subset = 4, BNPARAM = PARAM)),
    tie_at_k_plus_one = quote(BiocNeighbors::findKNN(line, k = 3, subset = 4, BNPARAM = PARAM)),
    tie_within_all = quote(BiocNeighbors::findKNN(line, k = 4, BNPARAM = PARAM)),
    query_tie = quote(BiocNeighbors::queryKNN(line, matrix(5), k = 1, BNPARAM = PARAM)),
    query_no_tie = quote(BiocNeighbors::queryKNN(line, matrix(5.5), k = 1, BNPARAM = PARAM)),
    rounded_ties = quote(BiocNeighbors::queryKNN(close, matrix(0), k = 3, BNPARAM = PARAM)),
    rounded_ties_find = quote(BiocNeighbors::findKNN(close, k = 2, subset = 1:5, BNPARAM = PARAM)),
    grid_ties = quote(BiocNeighbors::findKNN(matrix(1:10, 5), k = 1, BNPARAM = PARAM)),
    other_dimensions = quote(BiocNeighbors::queryKNN(points, queries[, 1:2], k = 2, BNPARAM = PARAM)),
    transposed_query = quote(BiocNeighbors::queryKNN(points, t(queries), k = 3, transposed = TRUE,
                                                     BNPARAM = PARAM)),
    data_frame = quote(BiocNeighbors::findKNN(as.data.frame(points[1:50, ]), k = 2, BNPARAM = PARAM)),
    workers = quote(BiocNeighbors::findKNN(points, k = 4, BPPARAM = BiocParallel::MulticoreParam(2),
                                           BNPARAM = PARAM)),
    built_index = quote(BiocNeighbors::findKNN(k = 3, BNINDEX = BiocNeighbors::buildIndex(points, BNPARAM = PARAM),
                                               raw.index = TRUE)),
    built_index_query = quote(BiocNeighbors::queryKNN(query = queries, k = 3,
                                                      BNINDEX = BiocNeighbors::buildIndex(t(points), transposed = TRUE,
                                                                                          BNPARAM = PARAM)))
  )
  for (distance in c("Euclidean", "Cosine", "Manhattan")) {
    reference <- BiocNeighbors::ExhaustiveParam(distance = distance)
    ours <- QuorvexParam(distance = distance, exact = TRUE)
    for (name in names(cases)) {
      # Points without columns have no length to scale under "Cosine"; and
      # ExhaustiveParam() leaves the points of a transposed build unscaled.
      if (distance == "Cosine" && (startsWith(name, "no_columns") || name == "built_index_query")) next
      expect_same_outcome(cases[[name]], reference, ours, paste(distance, name))
    }
  }
  expect_same_outcome(quote(BiocNeighbors::findKNN(points, k = NA, BNPARAM = PARAM)),
                      BiocNeighbors::ExhaustiveParam(), QuorvexParam(exact = TRUE), "k NA",
                      error = "'k' must be a single positive number.")
  zero_norm <- list(quote(BiocNeighbors::findKNN(with_zero_row, k = 2, BNPARAM = PARAM)),
                    quote(BiocNeighbors::queryKNN(points, with_zero_row, k = 2, BNPARAM = PARAM)))
  for (call in zero_norm) {
    expect_same_outcome(call, BiocNeighbors::ExhaustiveParam(distance = "Cosine"),
                        QuorvexParam(distance = "Cosine", exact = TRUE), "zero norm")
    expect_same_outcome(call, BiocNeighbors::ExhaustiveParam(distance = "Cosine"),
                        QuorvexParam(distance = "Cosine"), "zero norm, graph")
  }
})

test_that("the range searches answer as KmknnParam() does, the graph walk only when asked", {
  cases <- list(
    find = quote(BiocNeighbors::findNeighbors(points, threshold = radius, BNPARAM = PARAM)),
    query = quote(BiocNeighbors::queryNeighbors(points, queries, threshold = radius, BNPARAM = PARAM)),
    thresholds = quote(BiocNeighbors::queryNeighbors(points, queries[1:10, ], BNPARAM = PARAM,
                                                     threshold = rep(c(radius, radius / 2), 5))),
    many_thresholds = quote(BiocNeighbors::findNeighbors(points, BNPARAM = PARAM,
                                                         threshold = seq(radius / 2, radius, length.out = 300))),
    subset = quote(BiocNeighbors::findNeighbors(points, threshold = c(radius, radius / 2), subset = c(3, 1),
                                                BNPARAM = PARAM)),
    counts = quote(BiocNeighbors::findNeighbors(points, threshold = radius, get.index = FALSE, get.distance = FALSE,
                                                BNPARAM = PARAM)),
    counts_query = quote(BiocNeighbors::queryNeighbors(points, queries, threshold = radius, get.index = FALSE,
                                                       get.distance = FALSE, BNPARAM = PARAM)),
    distances_only = quote(sort(BiocNeighbors::findNeighbors(points, threshold = radius, get.index = FALSE,
                                                             BNPARAM = PARAM)$distance[[1]])),
    threshold_zero = quote(BiocNeighbors::findNeighbors(points, threshold = 0, BNPARAM = PARAM)),
    threshold_negative = quote(BiocNeighbors::queryNeighbors(points, queries, threshold = -1, BNPARAM = PARAM)),
    threshold_length = quote(BiocNeighbors::findNeighbors(points, threshold = c(1, 2), BNPARAM = PARAM)),
    no_rows = quote(BiocNeighbors::findNeighbors(points[0, ], threshold = 1, BNPARAM = PARAM)),
    no_query_rows = quote(BiocNeighbors::queryNeighbors(points, queries[0, ], threshold = 1, BNPARAM = PARAM)),
    no_columns = quote(BiocNeighbors::findNeighbors(points[1:20, 0], threshold = 1, BNPARAM = PARAM)),
    built_index = quote(BiocNeighbors::findNeighbors(threshold = radius, BNINDEX = BiocNeighbors::buildIndex(
      points, BNPARAM = PARAM), subset = 10:20))
  )
  for (distance in c("Euclidean", "Cosine", "Manhattan")) {
    reference <- BiocNeighbors::KmknnParam(distance = distance)
    radius <- c(Euclidean = 2, Cosine = 0.3, Manhattan = 4)[[distance]]
    for (ours in list(QuorvexParam(distance = distance), QuorvexParam(distance = distance, exact = TRUE))) {
      for (name in names(cases)) {
        if (distance == "Cosine" && name == "no_columns") next
        expect_same_outcome(cases[[name]], reference, ours, paste(distance, name, ours@exact))
      }
    }
  }

  graph <- BiocNeighbors::findNeighbors(points, threshold = 2, BNPARAM = QuorvexParam(exact_range = FALSE))
  truth <- BiocNeighbors::findNeighbors(points, threshold = 2, BNPARAM = BiocNeighbors::KmknnParam())
  hits <- mapply(function(found, expected) sum(found %in% expected), graph$index, truth$index)
  expect_gte(sum(hits) / sum(lengths(truth$index)), 0.99)
  expect_identical(sum(hits), sum(lengths(graph$index)))
  expect_true(all(vapply(graph$distance, function(d) !is.unsorted(d), logical(1))))
})

test_that("the graph's neighbours are nearly all the exact ones, measured in double precision", {
  many <- bioc_points(1500, 12, 1)
  for (distance in c("Euclidean", "Cosine", "Manhattan")) {
    truth <- BiocNeighbors::findKNN(many, k = 10, BNPARAM = BiocNeighbors::ExhaustiveParam(distance = distance))
    graph <- BiocNeighbors::findKNN(many, k = 10, BNPARAM = QuorvexParam(distance = distance))
    expect_gte(row_recall(graph$index, truth$index), 0.99)
    expect_false(any(graph$index == seq_len(nrow(many))), label = distance)
    same <- graph$index == truth$index
    expect_equal(graph$distance[same], truth$distance[same], label = distance)
    index <- BiocNeighbors::buildIndex(many, BNPARAM = QuorvexParam(distance = distance))
    expect_equal(BiocNeighbors::queryKNN(query = many[1:30, ], k = 1, BNINDEX = index)$distance,
                 matrix(0, 30, 1), label = distance)
  }
  expect_warning(capped <- BiocNeighbors::findKNN(many[1:5, ], k = 9, BNPARAM = QuorvexParam()),
                 "'k' capped at the number of observations minus 1", fixed = TRUE)
  expect_identical(dim(capped$index), c(5L, 4L))
})

test_that("QuorvexParam checks its settings, takes either case of a name and prints every setting", {
  cases <- list(
    list(call = quote(QuorvexParam(distance = "Chebyshev")),
         message = "`distance` must be one of \"Euclidean\", \"Cosine\", \"Manhattan\""),
    list(call = quote(QuorvexParam(distance = "l2")), message = "did you mean \"Euclidean\"?"),
    list(call = quote(QuorvexParam(distance = "L1")), message = "did you mean \"Manhattan\"?"),
    list(call = quote(QuorvexParam(distance = "Cosin")), message = "did you mean \"Cosine\"?"),
    list(call = quote(QuorvexParam(connectivity = 1)), message = "`connectivity`"),
    list(call = quote(QuorvexParam(exact = NA)), message = "`exact` must be TRUE or FALSE"),
    list(call = quote(QuorvexParam(exact_range = "yes")), message = "`exact_range` must be TRUE or FALSE")
  )
  for (case in cases) expect_error(eval(case$call), case$message, fixed = TRUE)
  expect_true(methods::is(QuorvexParam(), "BiocNeighborParam"))
  expect_identical(BiocNeighbors::bndistance(QuorvexParam(distance = "cosine")), "Cosine")
  expect_identical(BiocNeighbors::bndistance(QuorvexParam(distance = "manhattan")), "Manhattan")
  shown <- utils::capture.output(print(QuorvexParam(expansion_search = 99, exact = TRUE)))
  for (setting in c("distance: Euclidean", "exact: TRUE", "exact_range: TRUE", "connectivity: 16",
                    "expansion_add: 128", "expansion_search: 99")) {
    expect_true(any(startsWith(shown, setting)), label = setting)
  }
})

test_that("a QuorvexIndex kept with saveRDS() answers the same in a new session", {
  kept <- withr::local_tempfile(fileext = ".rds")
  index <- BiocNeighbors::buildIndex(points, BNPARAM = QuorvexParam())
  before <- BiocNeighbors::queryKNN(query = queries, k = 4, BNINDEX = index)
  saveRDS(list(index = index, queries = queries, expected = before), kept)
  output <- in_fresh_r(c(
    "suppressPackageStartupMessages({library(BiocNeighbors); library(davururorir)})",
    sprintf("kept <- readRDS(%s)", deparse(kept)),
    "print(kept$index)",
    "found <- queryKNN(query = kept$queries, k = 4, BNINDEX = kept$index)",
    "cat('same', identical(found, kept$expected), '\\n')",
    "print(kept$index)"
  ))
  label <- paste(output, collapse = "\n")
  expect_true("same TRUE " %in% output, label = label)
  expect_identical(grep("^graph: ", output, value = TRUE),
                   c("graph: built again from the points at the first search that needs it",
                     "graph: built, in memory"), label = label)
  expect_true("dim: 300 6" %in% output, label = label)
})
