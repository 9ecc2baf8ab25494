# The graph a matrix index_add() builds, on data that is hard for graphs,
# against the same rows added one at a time, with brute force as the oracle.

# `clusters` Gaussian clusters of `each` rows and spread `sd`, centres drawn
# uniformly from a cube of side `apart` at `offset`, sorted by cluster.
clustered <- function(clusters, each, dimension, sd, apart, offset = 0) {
  centres <- matrix(offset + runif(clusters * dimension, 0, apart), clusters)
  centres[rep(seq_len(clusters), each = each), , drop = FALSE] +
    matrix(rnorm(clusters * each * dimension, sd = sd), ncol = dimension)
}

# Share of the exact k nearest found, a result as close as the k-th counting.
distance_recall <- function(found, exact) {
  k <- ncol(exact)
  mean(sweep(found, 1, exact[, k], "<=") %in% TRUE)
}

test_that("hard data sets are linked by a matrix as well as row by row, every row found and reachable", {
  set.seed(29)
  iris_rows <- unique(as.matrix(iris[, 1:4]))
  cases <- list(
    list(name = "20 tight clusters far apart", x = clustered(20, 50, 8, 0.01, 30)),
    list(name = "a regular grid", x = as.matrix(expand.grid(1:30, 1:30))),
    list(name = "unique iris rows, expansion_add 10", x = iris_rows, expansion_add = 10),
    list(name = "every row twice", x = (function(x) rbind(x, x))(clustered(5, 100, 8, 1, 10))),
    list(name = "fewer rows than one round", x = clustered(4, 10, 8, 0.05, 10)),
    list(name = "a batch far from the indexed rows", x = clustered(5, 400, 8, 0.5, 10, offset = 100),
         before = clustered(5, 100, 8, 0.5, 10))
  )
  for (case in cases) {
    x <- case$x
    ids <- seq_len(nrow(x))
    build <- function(by_rows) {
      index <- index_open(NULL, dimension = ncol(x), metric = "l2sq",
                          expansion_add = if (is.null(case$expansion_add)) 128 else case$expansion_add)
      if (!is.null(case$before)) index_add(index, 100000 + seq_len(nrow(case$before)), case$before, threads = 1)
      if (by_rows) for (i in ids) index_add(index, i, x[i, ]) else index_add(index, ids, x, threads = 4)
      index
    }
    exact <- exact_search(x, x, k = 10, metric = "l2sq")$distances
    quality <- list()
    for (by_rows in c(FALSE, TRUE)) {
      index <- build(by_rows)
      verified <- index_verify(index)
      expect_true(verified$ok, info = case$name)
      expect_identical(verified$unreachable, 0, info = case$name)
      found <- index_search(index, x, k = 10, threads = 2)
      quality[[if (by_rows) "rows" else "matrix"]] <- list(
        recall = distance_recall(found$distances, exact),
        self = mean(vapply(ids, function(i) i %in% found$ids[i, ], logical(1))))
      index_close(index)
    }
    expect_identical(quality$matrix$self, 1, info = case$name)
    expect_gte(quality$matrix$recall, quality$rows$recall - 0.005)
  }
})

test_that("short lists leave no node of a matrix without a way in or out", {
  # Short lists close groups of nodes whose lists name only each other; a
  # search entering level 0 there never leaves, however wide its beam.
  set.seed(6)
  cases <- list(
    list(name = "random rows, connectivity 2, expansion_add 10", x = matrix(rnorm(3000 * 64), ncol = 64),
         connectivity = 2, expansion_add = 10),
    list(name = "20 tight clusters, connectivity 2", x = clustered(20, 50, 8, 0.01, 30), connectivity = 2,
         expansion_add = 32),
    list(name = "150 rows into 2,400, connectivity 6, expansion_add 10", x = clustered(3, 50, 8, 0.5, 10),
         before = clustered(12, 200, 8, 0.5, 10), connectivity = 6, expansion_add = 10),
    list(name = "150 rows far from 2,400, connectivity 3, expansion_add 10",
         x = clustered(3, 50, 8, 0.5, 10, offset = 50), before = clustered(12, 200, 8, 0.5, 10),
         connectivity = 3, expansion_add = 10)
  )
  for (case in cases) {
    index <- index_open(NULL, dimension = ncol(case$x), metric = "l2sq", connectivity = case$connectivity,
                        expansion_add = case$expansion_add)
    rows <- rbind(case$before, case$x)
    if (!is.null(case$before)) index_add(index, seq_len(nrow(case$before)), case$before, threads = 4)
    index_add(index, nrow(rows) - nrow(case$x) + seq_len(nrow(case$x)), case$x, threads = 4)
    verified <- index_verify(index)
    expect_true(verified$ok, info = case$name)
    expect_identical(verified$unreachable, 0, info = case$name)
    found <- index_search(index, rows, k = 1, expansion = nrow(rows), threads = 2)
    expect_identical(sum(found$distances[, 1] != 0), 0L, info = case$name)
    index_close(index)
  }
})

test_that("vectors added one at a time all stay reachable, removed slots reused included", {
  set.seed(32)
  cases <- list(
    list(name = "random rows of 32 dimensions, connectivity 8", x = matrix(rnorm(3000 * 32), ncol = 32)),
    list(name = "10 clusters, removed slots reused", x = clustered(10, 300, 32, 1, 5), reuse = TRUE)
  )
  for (case in cases) {
    x <- case$x
    index <- index_open(NULL, dimension = ncol(x), metric = "l2sq", connectivity = 8, expansion_add = 64)
    rows <- seq_len(nrow(x))
    first <- if (isTRUE(case$reuse)) rows[rows <= nrow(x) / 2] else rows
    for (i in first) index_add(index, i, x[i, ])
    kept <- rows
    if (isTRUE(case$reuse)) {
      removed <- first[first %% 2 == 1]
      index_remove(index, removed)
      for (i in setdiff(rows, first)) index_add(index, i, x[i, ])
      kept <- setdiff(rows, removed)
    }
    verified <- index_verify(index)
    expect_true(verified$ok, info = case$name)
    expect_identical(verified$unreachable, 0, info = case$name)
    # Reachable is not yet found: a walk may still stop short on such data.
    found <- index_search(index, x[kept, ], k = 1, expansion = 256, threads = 2)$ids[, 1]
    expect_gte(mean(found == kept), 0.99, label = case$name)
    index_close(index)
  }
})

test_that("knn_graph() finds the neighbours of well-separated clusters", {
  set.seed(15)
  cases <- list(
    list(name = "20 clusters of spread 0.01", x = clustered(20, 500, 8, 0.01, 30)),
    list(name = "20 clusters of spread 0.5", x = clustered(20, 500, 8, 0.5, 30)),
    list(name = "unique iris rows", x = unique(as.matrix(iris[, 1:4])))
  )
  for (case in cases) {
    truth <- knn_graph(case$x, k = 15, exact = TRUE, threads = 2)
    graph <- knn_graph(case$x, k = 15, threads = 2)
    expect_gte(distance_recall(graph$dist, truth$dist), 0.99)
  }
})
