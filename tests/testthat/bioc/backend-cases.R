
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

sorted_sets <- function(lists) lapply(lists, sort)

test_that("findKNN and queryKNN agree with ExhaustiveParam for both distances", {
  points <- bioc_points(1500, 12, 1)
  queries <- points[seq(1, 1500, by = 15), ] + withr::with_seed(2, matrix(rnorm(1200, sd = 0.5), 100))
  for (distance in c("Euclidean", "Cosine")) {
    truth <- BiocNeighbors::findKNN(points, k = 10, BNPARAM = BiocNeighbors::ExhaustiveParam(distance = distance))
    graph <- BiocNeighbors::findKNN(points, k = 10, BNPARAM = QuorvexParam(distance = distance))
    expect_gte(row_recall(graph$index, truth$index), 0.99)
    expect_false(any(graph$index == seq_len(nrow(points))), label = distance)
    exact <- BiocNeighbors::findKNN(points, k = 10, BNPARAM = QuorvexParam(distance = distance, exact = TRUE))
    expect_identical(exact$index, truth$index, label = distance)
    expect_equal(exact$distance, truth$distance, tolerance = 1e-6, label = distance)

    query_truth <- BiocNeighbors::queryKNN(points, queries, k = 10,
                                           BNPARAM = BiocNeighbors::ExhaustiveParam(distance = distance))
    index <- BiocNeighbors::buildIndex(points, BNPARAM = QuorvexParam(distance = distance))
    query_graph <- BiocNeighbors::queryKNN(query = queries, k = 10, BNINDEX = index)
    expect_gte(row_recall(query_graph$index, query_truth$index), 0.99)
    expect_equal(query_graph$distance[query_graph$index == query_truth$index],
                 query_truth$distance[query_graph$index == query_truth$index], tolerance = 1e-6)
  }
})

test_that("subset, last, get.index, get.distance, transposed and BPPARAM act as in BiocNeighbors", {
  points <- bioc_points(300, 6, 3)
  rownames(points) <- paste0("p", seq_len(nrow(points)))
  exhaustive <- BiocNeighbors::ExhaustiveParam()
  exact <- QuorvexParam(exact = TRUE)
  cases <- list(
    list(subset = c(5, 1, 300), last = 3, k = 4, get.index = TRUE, get.distance = TRUE),
    list(subset = c("p7", "p2"), last = 1, k = 5, get.index = TRUE, get.distance = FALSE),
    list(subset = NULL, last = 2, k = 2, get.index = FALSE, get.distance = TRUE),
    list(subset = rep(c(TRUE, FALSE), 150), last = 6, k = 6, get.index = TRUE, get.distance = TRUE)
  )
  for (case in cases) {
    arguments <- list(k = case$k, subset = case$subset, last = case$last, get.index = case$get.index,
                      get.distance = case$get.distance)
    expected <- do.call(BiocNeighbors::findKNN, c(list(points, BNPARAM = exhaustive), arguments))
    found <- do.call(BiocNeighbors::findKNN, c(list(points, BNPARAM = exact), arguments))
    expect_identical(names(found), names(expected))
    expect_identical(found$index, expected$index)
    expect_equal(found$distance, expected$distance, tolerance = 1e-6)
    expected <- do.call(BiocNeighbors::queryKNN, c(list(points, t(points[1:20, ]), transposed = TRUE,
                                                        BNPARAM = exhaustive), arguments[-2]))
    found <- do.call(BiocNeighbors::queryKNN, c(list(points, t(points[1:20, ]), transposed = TRUE, BNPARAM = exact,
                                                     BPPARAM = BiocParallel::SnowParam(2)), arguments[-2]))
    expect_identical(found$index, expected$index)
  }
  expect_warning(capped <- BiocNeighbors::findKNN(points[1:5, ], k = 9, BNPARAM = QuorvexParam()),
                 "'k' capped at the number of observations minus 1")
  expect_identical(dim(capped$index), c(5L, 4L))
  expect_warning(BiocNeighbors::queryKNN(points[1:5, ], points[1:2, ], k = 9, BNPARAM = QuorvexParam()),
                 "'k' capped at the number of observations")
})

test_that("findNeighbors and queryNeighbors find the exact range neighbours", {
  points <- bioc_points(800, 5, 4)
  for (distance in c("Euclidean", "Cosine")) {
    threshold <- if (distance == "Euclidean") 1.5 else 0.3
    reference <- BiocNeighbors::findNeighbors(points, threshold = threshold,
                                              BNPARAM = BiocNeighbors::KmknnParam(distance = distance))
    exact <- BiocNeighbors::findNeighbors(points, threshold = threshold,
                                          BNPARAM = QuorvexParam(distance = distance, exact = TRUE))
    expect_identical(sorted_sets(exact$index), sorted_sets(reference$index), label = distance)
    expect_true(all(vapply(exact$distance, function(d) !is.unsorted(d), logical(1))))
    graph <- BiocNeighbors::findNeighbors(points, threshold = threshold, BNPARAM = QuorvexParam(distance = distance))
    hits <- mapply(function(found, truth) sum(found %in% truth), graph$index, reference$index)
    expect_gte(sum(hits) / sum(lengths(reference$index)), 0.99)
    expect_identical(sum(hits), sum(lengths(graph$index)))

    thresholds <- rep(c(threshold, threshold / 2), 5)
    reference <- BiocNeighbors::queryNeighbors(points, points[1:10, ] + 0.01, threshold = thresholds,
                                               BNPARAM = BiocNeighbors::KmknnParam(distance = distance))
    index <- BiocNeighbors::buildIndex(points, BNPARAM = QuorvexParam(distance = distance, exact = TRUE))
    found <- BiocNeighbors::queryNeighbors(query = points[1:10, ] + 0.01, threshold = thresholds, BNINDEX = index)
    expect_identical(sorted_sets(found$index), sorted_sets(reference$index), label = distance)
  }
  expect_error(BiocNeighbors::findNeighbors(points, threshold = c(1, 2), BNPARAM = QuorvexParam()),
               "`threshold` must be one number from 0, or one per point searched.", fixed = TRUE)
})

test_that("QuorvexParam checks its settings", {
  cases <- list(list(call = quote(QuorvexParam(distance = "Manhattan")), message = "`distance`"),
                list(call = quote(QuorvexParam(connectivity = 1)), message = "`connectivity`"),
                list(call = quote(QuorvexParam(exact = NA)), message = "`exact` must be TRUE or FALSE"))
  for (case in cases) expect_error(eval(case$call), case$message, fixed = TRUE)
  expect_true(methods::is(QuorvexParam(), "BiocNeighborParam"))
  expect_identical(BiocNeighbors::bndistance(QuorvexParam(distance = "Cosine")), "Cosine")
})
