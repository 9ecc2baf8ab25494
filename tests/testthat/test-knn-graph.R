# Rows 1 and 2 are equal, and so are rows 3, 4 and 5: ties at distance 0
# that may come before a row's own entry.
tied_rows <- function() {
  withr::local_seed(3)
  x <- matrix(rnorm(60 * 6), ncol = 6)
  x[2, ] <- x[1, ]
  x[4, ] <- x[5, ] <- x[3, ]
  x
}

# The engine's squared distance between every pair of rows.
pair_distances <- function(x, metric) {
  found <- exact_search(x, x, k = nrow(x), metric = metric, threads = 1)
  distances <- matrix(NA_real_, nrow(x), nrow(x))
  distances[cbind(rep(seq_len(nrow(x)), nrow(x)), as.vector(found$ids))] <- as.vector(found$distances)
  distances
}

test_that("self comes first or never, ids are rows and Euclidean distances are roots of squared ones", {
  x <- tied_rows()
  squared <- pair_distances(x, "l2sq")
  rows <- seq_len(nrow(x))
  for (exact in c(FALSE, TRUE)) {
    for (include_self in c(TRUE, FALSE)) {
      graph <- knn_graph(x, k = 6, include_self = include_self, threads = 2, exact = exact)
      label <- sprintf("exact = %s, include_self = %s", exact, include_self)
      expect_identical(dim(graph$idx), c(nrow(x), 6L), label = label)
      expect_type(graph$idx, "integer")
      own <- graph$idx == rows
      if (include_self) {
        expect_identical(graph$idx[, 1], rows, label = label)
        expect_identical(graph$dist[, 1], rep(0, nrow(x)), label = label)
        expect_false(any(own[, -1]), label = label)
      } else {
        expect_false(any(own), label = label)
      }
      others <- if (include_self) graph$idx[, -1] else graph$idx
      root <- if (include_self) graph$dist[, -1] else graph$dist
      expect_identical(root, sqrt(matrix(squared[cbind(rep(rows, ncol(others)), as.vector(others))],
                                         nrow(x))), label = label)
      expect_false(is.unsorted(graph$dist[7, ]), label = label)
    }
  }
  # The duplicates find one another at distance 0.
  graph <- knn_graph(x, k = 3, threads = 1, exact = TRUE)
  expect_identical(graph$idx[1:2, 2], c(2L, 1L))
  expect_true(all(graph$idx[3:5, 2] %in% 3:5 & graph$idx[3:5, 2] != 3:5))
  expect_identical(graph$dist[1:5, 2], rep(0, 5))
})

test_that("self is placed first where the search missed it or a duplicate came first", {
  place_self <- getFromNamespace("place_self", "davururorir")
  found <- list(ids = rbind(c(5L, 7L, 9L), c(3L, 2L, 8L), c(4L, 6L, 3L)),
                distances = rbind(c(1, 2, 3), c(0, 1e-7, 2), c(0.5, 1, 2)))
  cases <- list(
    list(include_self = TRUE, k = 3L, idx = rbind(c(1L, 5L, 7L), c(2L, 3L, 8L), c(3L, 4L, 6L)),
         dist = rbind(c(0, 1, 2), c(0, 0, 2), c(0, 0.5, 1))),
    list(include_self = FALSE, k = 2L, idx = rbind(c(5L, 7L), c(3L, 8L), c(4L, 6L)),
         dist = rbind(c(1, 2), c(0, 2), c(0.5, 1)))
  )
  for (case in cases) {
    placed <- place_self(found, case$k, case$include_self)
    expect_identical(placed, list(idx = case$idx, dist = case$dist), info = case$include_self)
  }
})

test_that("the graph finds the exact neighbours at the defaults, and cosine distances are not negative", {
  withr::local_seed(4)
  x <- matrix(rnorm(1500 * 12), ncol = 12)
  graph <- knn_graph(x, k = 10, threads = 2, exact = FALSE)
  truth <- knn_graph(x, k = 10, threads = 2, exact = TRUE)
  expect_gt(recall(graph$idx, truth$idx), 0.99)
  cosine <- knn_graph(x, k = 10, metric = "cosine", threads = 2, exact = FALSE)
  expect_gte(min(cosine$dist), 0)
  expect_identical(cosine$dist[, 1], rep(0, nrow(x)))
})

test_that("by default the faster of brute force and the graph is taken, brute force below the crossing", {
  withr::local_seed(8)
  x <- matrix(rnorm(400 * 6), ncol = 6)
  expect_identical(knn_graph(x, k = 7, threads = 1), knn_graph(x, k = 7, threads = 1, exact = TRUE))
  choices <- list(list(rows = 20000, dimensions = 30, brute = TRUE),
                  list(rows = 80000, dimensions = 100, brute = TRUE),
                  list(rows = 200000, dimensions = 10, brute = FALSE),
                  list(rows = 40000, dimensions = 300, brute = TRUE),
                  list(rows = 70000, dimensions = 300, brute = FALSE),
                  list(rows = 60000, dimensions = 784, brute = FALSE))
  for (choice in choices) {
    expect_identical(brute_force_is_faster(choice$rows, choice$dimensions), choice$brute,
                     label = sprintf("%s rows of %s", choice$rows, choice$dimensions))
  }
})

test_that("bad arguments are refused and a k beyond the rows is capped with a warning", {
  x <- matrix(runif(20), ncol = 2)
  cases <- list(
    list(quote(knn_graph(x, k = 0)), "`k` must be a single whole number"),
    list(quote(knn_graph(1:10)), "`x` must be a numeric matrix"),
    list(quote(knn_graph(x, metric = "chebyshev")), "`metric` must be one of"),
    list(quote(knn_graph(x, include_self = NA)), "`include_self` must be TRUE or FALSE"),
    list(quote(knn_graph(x, exact = "yes")), "`exact` must be TRUE or FALSE"),
    list(quote(knn_graph(x, depth = 3)), "not `depth`"),
    list(quote(knn_graph(x, 3, "euclidean", TRUE, 1, FALSE, "f32")), "named settings"),
    list(quote(knn_graph(x[1, , drop = FALSE], k = 1, include_self = FALSE)), "at least 2 rows")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, info = deparse(case[[1]]))
  }
  for (include_self in c(TRUE, FALSE)) {
    expect_warning(graph <- knn_graph(x, k = 20, include_self = include_self, threads = 1),
                   "is larger than the")
    expect_identical(ncol(graph$idx), if (include_self) 10L else 9L)
  }
})

test_that("uwot takes the graph as its neighbours", {
  skip_if_not_installed("uwot")
  withr::local_seed(5)
  x <- matrix(rnorm(300 * 5), ncol = 5)
  layout <- uwot::umap(x, nn_method = knn_graph(x, k = 15, threads = 1), n_epochs = 20,
                       n_threads = 1, verbose = FALSE)
  expect_identical(dim(layout), c(300L, 2L))
  expect_true(all(is.finite(layout)))
})

test_that("dbscan's kNN and frNN objects made from the graph are dbscan's own", {
  skip_if_not_installed("dbscan")
  withr::local_seed(6)
  x <- rbind(matrix(rnorm(80 * 3, sd = 0.3), ncol = 3), matrix(rnorm(70 * 3, mean = 3, sd = 0.3), ncol = 3))
  graph <- knn_graph(x, k = nrow(x), threads = 1, exact = TRUE, scalar = "f64")
  own <- dbscan::kNN(x, k = 7)
  converted <- as_dbscan_knn(lapply(graph, function(m) m[, 1:8]))
  expect_s3_class(converted, "kNN")
  expect_identical(unname(converted$id), unname(own$id))
  expect_equal(unname(converted$dist), unname(own$dist), tolerance = 1e-6)
  within <- as_dbscan_frnn(graph, eps = 0.5)
  expect_s3_class(within, "frNN")
  expect_identical(lapply(within$id, sort), lapply(dbscan::frNN(x, eps = 0.5)$id, sort))
  expect_identical(dbscan::dbscan(within, minPts = 5)$cluster, dbscan::dbscan(x, eps = 0.5, minPts = 5)$cluster)
  # Ten neighbours hold every row within 0.5 of only some rows: the others are cut.
  few <- knn_graph(x, k = 10, threads = 1, exact = TRUE)
  cut <- sum(few$dist[, 10] < 0.5)
  expect_gt(cut, 0)
  expect_warning(as_dbscan_frnn(few, eps = 0.5),
                 sprintf("held for %.1f%% of the rows (%d of 150)", 100 * cut / 150, cut), fixed = TRUE)
  expect_no_warning(as_dbscan_frnn(few, eps = min(few$dist[, 10]) / 2))
  radius <- as_dbscan_frnn(exact_search(x, x, radius = 0.5, scalar = "f64", threads = 1), eps = 0.5)
  expect_identical(lapply(radius$id, sort), lapply(dbscan::frNN(x, eps = 0.5)$id, sort))
  expect_error(as_dbscan_frnn(graph, eps = -1), "`eps` must be")
  expect_error(as_dbscan_knn(list(idx = 1)), "`graph` must be")
})
