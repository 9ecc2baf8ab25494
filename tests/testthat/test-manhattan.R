# Manhattan distance: the ordered sum of the absolute differences, the same
# bits through every path and every set of distance kernels.

# `x` rounded to binary32, as R has no single-precision arithmetic.
as_f32 <- function(x) readBin(writeBin(as.double(x), raw(), size = 4), "double", size = 4, n = length(x))

# The serial definition in binary32: each difference and each addition
# rounded, in index order (binary64 holds either result exactly before it
# is rounded).
manhattan_f32 <- function(a, b) {
  a <- as_f32(a)
  b <- as_f32(b)
  sum <- 0
  for (i in seq_along(a)) sum <- as_f32(sum + abs(as_f32(a[i] - b[i])))
  sum
}

test_that("exact search measures the ordered serial sum in f32 and f64", {
  set.seed(34)
  dataset <- matrix(rnorm(60 * 23) * 10^sample(-3:3, 60 * 23, TRUE), 60)
  queries <- matrix(rnorm(4 * 23), 4)
  for (scalar in c("f32", "f64")) {
    found <- exact_search(dataset, queries, k = 60, metric = "manhattan", scalar = scalar, threads = 2)
    for (q in seq_len(nrow(queries))) {
      rows <- found$ids[q, ]
      expected <- vapply(rows, function(row) {
        if (scalar == "f32") manhattan_f32(dataset[row, ], queries[q, ])
        else as_f32(sum(abs(dataset[row, ] - queries[q, ])))
      }, numeric(1))
      expect_identical(found$distances[q, ], expected, label = scalar)
      expect_false(is.unsorted(found$distances[q, ]))
    }
  }
})

test_that("every kernel set gives the same Manhattan distances in every storage kind", {
  previous <- distance_kernels()
  withr::defer(distance_kernels(previous))
  sets <- Filter(function(set) !inherits(tryCatch(distance_kernels(set), error = identity), "error"),
                 c("serial", "avx2", "avx512"))
  set.seed(7)
  for (dimension in c(1, 7, 16, 33, 70, 300)) {
    dataset <- matrix(runif(40 * dimension, -3, 3), 40)
    queries <- matrix(runif(3 * dimension, -3, 3), 3)
    for (scalar in c("f64", "f32", "f16", "bf16", "i8")) {
      answers <- lapply(sets, function(set) {
        distance_kernels(set)
        index <- index_open(NULL, dimension, metric = "manhattan", scalar = scalar)
        index_add(index, seq_len(nrow(dataset)), dataset)
        list(graph = index_search(index, queries, k = 10, threads = 1),
             exact = exact_search(dataset, queries, k = 10, metric = "manhattan", scalar = scalar, threads = 1))
      })
      for (answer in answers[-1]) expect_identical(answer, answers[[1]], label = paste(scalar, dimension))
      # The graph of 40 vectors finds the exact neighbours.
      expect_identical(answers[[1]]$graph$distances, answers[[1]]$exact$distances, label = paste(scalar, dimension))
    }
  }
})

test_that("a Manhattan index keeps its metric through save and reopen and refuses the sq8 walk", {
  directory <- scratch_directory()
  index <- index_open(directory, dimension = 3, metric = "manhattan")
  index_add(index, 1:3, rbind(c(0, 0, 0), c(1, -2, 3), c(-1, 1, 1)))
  expect_identical(index_search(index, c(0, 0, 0), k = 3)$distances, c(0, 3, 6))
  expect_error(index_traversal(index, "sq8"), "l2sq, ip and cos metrics only")
  index_close(index)
  expect_identical(readBin(file.path(directory, "index.quorvex"), "raw", n = 8 + 3 * 12 + 14)[8 + 3 * 12 + 14],
                   charToRaw("m"))
  for (reopened in list(index_open(directory), index_view(directory))) {
    expect_identical(reopened$metric, "manhattan")
    expect_match(format(reopened), "metric manhattan")
    expect_identical(index_search(reopened, c(1, -2, 2), k = 1)$distances, 1)
    index_close(reopened)
  }
  expect_error(index_open(directory, metric = "l2sq"), 'made with metric = "manhattan"')
})

test_that("knn_graph() measures Manhattan distances, through the graph as exactly", {
  set.seed(3)
  x <- matrix(runif(200 * 5), 200)
  exact <- knn_graph(x, k = 5, metric = "manhattan", exact = TRUE, threads = 1)
  graph <- knn_graph(x, k = 5, metric = "manhattan", threads = 1)
  expect_identical(exact$idx[, 1], 1:200)
  second <- vapply(1:200, function(row) manhattan_f32(x[exact$idx[row, 2], ], x[row, ]), numeric(1))
  expect_identical(exact$dist[, 2], second)
  expect_gt(mean(graph$idx == exact$idx), 0.99)
})
