# The sq8 traversal from R: switching, the exact distances it returns, its
# recall against brute force, views, removals and reopening, and bad input.

mixture <- function(rows, columns, seed) {
  set.seed(seed)
  centres <- matrix(rnorm(8 * columns, sd = 4), 8)
  centres[sample(8, rows, replace = TRUE), ] + matrix(rnorm(rows * columns), rows)
}

test_that("sq8 searches return exact distances and keep their recall", {
  data <- mixture(1500, 20, 1)
  queries <- mixture(40, 20, 2)
  for (metric in c("euclidean", "cosine", "ip")) {
    index <- index_open(NULL, dimension = 20, metric = metric)
    index_add(index, seq_len(nrow(data)), data, threads = 2)
    exact <- index_search(index, queries, k = 10, threads = 1)
    expect_equal(index_traversal(index), "exact")
    expect_equal(index_traversal(index, "sq8"), "exact")
    expect_equal(index_traversal(index), "sq8")
    walked <- index_search(index, queries, k = 10, threads = 2)
    truth <- exact_search(data, queries, k = 10, metric = metric, threads = 1)
    # The inner product of unnormalised data is hard for any graph walk: the
    # codes must only keep up with the exact walk there.
    expect_gte(recall(walked$ids, truth$ids), recall(exact$ids, truth$ids) - 0.05)
    if (metric != "ip") expect_gte(recall(walked$ids, truth$ids), 0.9)
    # Wherever both found the same neighbour, they report the same distance.
    same <- walked$ids == exact$ids
    expect_identical(walked$distances[same], exact$distances[same])
    for (row in seq_len(nrow(queries))) {
      position <- match(walked$ids[row, ], truth$ids[row, ])
      found <- !is.na(position)
      expect_identical(walked$distances[row, found], truth$distances[row, position[found]])
    }
    index_close(index)
  }
})

test_that("the traversal is an argument of index_open() and index_view() and survives reopening", {
  directory <- scratch_directory()
  data <- mixture(300, 8, 3)
  index <- index_open(directory, dimension = 8, traversal = "sq8")
  index_add(index, seq_len(nrow(data)), data)
  expect_equal(index_traversal(index), "sq8")
  expect_match(format(index), "traversal sq8 (walks 8-bit codes", fixed = TRUE)
  index_traversal(index, rerank_depth = 50)
  expect_match(format(index), "ranks its best 50 candidates by exact distance", fixed = TRUE)
  index_remove(index, 1:10)
  found <- index_search(index, data[1:20, ], k = 5)
  expect_false(any(found$ids %in% 1:10))
  expect_equal(found$ids[11:20, 1], 11:20)

  view <- index_view(directory, traversal = "sq8")
  expect_equal(index_traversal(view), "sq8")
  expect_identical(index_search(view, data[1:20, ], k = 5), found)
  index_close(view)

  stored <- withr::local_tempfile(fileext = ".rds")
  saveRDS(index, stored)
  index_close(index)
  restored <- readRDS(stored)
  expect_equal(index_traversal(restored), "sq8")
  expect_identical(index_search(restored, data[1:20, ], k = 5), found)
  expect_match(format(restored), "ranks its best 50 candidates by exact distance", fixed = TRUE)
  index_close(restored)

  plain <- index_view(directory)
  expect_equal(index_traversal(plain), "exact")
  expect_match(format(plain), "traversal exact", fixed = TRUE)
  index_close(plain)
})

test_that("compaction keeps the sq8 traversal", {
  data <- mixture(400, 6, 4)
  index <- index_open(NULL, dimension = 6, metric = "l2sq", traversal = "sq8")
  index_add(index, seq_len(nrow(data)), data)
  index_remove(index, seq(1, 400, by = 2))
  index_compact(index)
  expect_equal(index_traversal(index), "sq8")
  found <- index_search(index, data[seq(2, 40, by = 2), ], k = 1)
  expect_equal(as.vector(found$ids), seq(2, 40, by = 2))
  index_close(index)
})

test_that("bad traversals and depths are refused with the argument's name", {
  index <- index_open(NULL, dimension = 2)
  cases <- list(
    list(traversal = 1, message = "`traversal` must be a single non-empty string"),
    list(traversal = NA_character_, message = "`traversal` must be a single non-empty string"),
    list(traversal = c("exact", "sq8"), message = "`traversal` must be a single non-empty string"),
    list(traversal = "sq4", message = "`traversal` must be one of \"exact\", \"sq8\""),
    list(rerank_depth = -1, message = "`rerank_depth`"),
    list(rerank_depth = 2.5, message = "`rerank_depth`"),
    list(rerank_depth = "a", message = "`rerank_depth`")
  )
  for (case in cases) {
    arguments <- c(list(index), case[setdiff(names(case), "message")])
    expect_error(do.call(index_traversal, arguments), case$message, fixed = TRUE)
  }
  expect_equal(index_traversal(index), "exact")
  expect_error(index_open(NULL, dimension = 2, traversal = "fast"), "`traversal` must be one of", fixed = TRUE)
  index_close(index)

  expect_error(index_open(NULL, dimension = 4, metric = "pearson", traversal = "sq8"),
               "The sq8 traversal covers the l2sq, ip and cos metrics only", fixed = TRUE)
  directory <- scratch_directory()
  expect_error(index_open(directory, dimension = 4, scalar = "i8", traversal = "sq8"),
               "The sq8 traversal covers vectors of f64, f32, f16 and bf16 only", fixed = TRUE)
  # The refused open left the directory free for the next.
  reopened <- index_open(directory, dimension = 4, scalar = "i8")
  expect_equal(index_traversal(reopened), "exact")
  index_close(reopened)
})
