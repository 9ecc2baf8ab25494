# Listing the ids of an index, and tuning its search expansion against the
# exact neighbours.

random_index <- function(directory, count, dimension, ..., ids = seq_len(count), seed = 1) {
  withr::local_seed(seed)
  index <- index_open(directory, dimension, ...)
  vectors <- matrix(rnorm(count * dimension), ncol = dimension)
  index_add(index, ids, vectors, threads = 2)
  index
}

test_that("index_ids lists the live ids ascending after adds, removals, renames and a reopen", {
  directory <- scratch_directory()
  index <- index_open(directory, 2)
  expect_identical(index_ids(index), integer())
  index_add(index, c(50, 7, 2147483647, 3, 12), matrix(runif(10), ncol = 2))
  expect_identical(index_ids(index), c(3L, 7L, 12L, 50L, 2147483647L))
  index_remove(index, c(7, 2147483647))
  index_rename(index, c(3, 50), c(100, 0))
  index_add(index, 8, c(1, 1))
  expected <- c(0L, 8L, 12L, 100L)
  expect_identical(index_ids(index), expected)
  expect_identical(index_size(index), length(expected))
  view <- index_view(directory)
  expect_identical(index_ids(view), expected)
  index_close(view)
  index_close(index)
  reopened <- index_open(directory)
  expect_identical(index_ids(reopened), expected)
  index_close(reopened)
  expect_error(index_ids(reopened), "closed")
  expect_error(index_ids(list()), "^`index` must be an index")
})

test_that("index_ids lists an id with several vectors once", {
  directory <- scratch_directory()
  index <- index_open(directory, 2, multi = TRUE)
  index_add(index, c(5, 1, 5, 5, 2), matrix(runif(10), ncol = 2))
  expect_identical(index_size(index), 5L)
  expect_identical(index_ids(index), c(1L, 2L, 5L))
  index_remove(index, 5)
  expect_identical(index_ids(index), c(1L, 2L))
})

test_that("a search as broad as the index scores recall 1 in every storage kind and metric", {
  cases <- list(
    list(metric = "cos", scalar = "f32"), list(metric = "cos", scalar = "i8"),
    list(metric = "l2sq", scalar = "f16"), list(metric = "ip", scalar = "bf16"),
    list(metric = "l2sq", scalar = "f64"), list(metric = "hamming", scalar = "b1"),
    list(metric = "cos", scalar = "f32", multi = TRUE)
  )
  for (case in cases) {
    label <- paste(unlist(case), collapse = " ")
    directory <- scratch_directory()
    multi <- isTRUE(case$multi)
    count <- 300
    ids <- if (multi) rep(seq_len(count / 3), 3) else sample(1e6, count)
    index <- random_index(directory, count, 16, metric = case$metric, scalar = case$scalar,
                          multi = multi, ids = ids)
    queries <- matrix(rnorm(40 * 16), ncol = 16)
    tuning <- index_tune(index, queries, k = 10, expansions = c(count, 2 * count), threads = 2)
    expect_s3_class(tuning, c("quorvex_tuning", "data.frame"))
    expect_identical(tuning$recall, c(1, 1), label = label)
    index_close(index)
  }
})

test_that("ties at the k-th distance do not count against the index", {
  directory <- scratch_directory()
  index <- index_open(directory, 2, metric = "l2sq")
  # Nine copies of one vector around a query: any three of them are exact.
  index_add(index, 1:10, rbind(matrix(1, 9, 2), c(5, 5)))
  tuning <- index_tune(index, c(1, 1), k = 3, expansions = c(1, 50), threads = 1)
  expect_identical(tuning$recall, c(1, 1))
  # k beyond the index's size asks for every vector.
  everything <- index_tune(index, c(1, 1), k = 25, expansions = 50, threads = 1)
  expect_identical(attr(everything, "k"), 10L)
  expect_identical(everything$recall, 1)
})

test_that("a view tunes as the index it shows", {
  directory <- scratch_directory()
  index <- random_index(directory, 1000, 8, metric = "l2sq", scalar = "i8", connectivity = 4)
  view <- index_view(directory)
  queries <- matrix(rnorm(50 * 8), ncol = 8)
  expansions <- c(4, 16, 64)
  expect_identical(index_tune(view, queries, expansions = expansions, threads = 2)$recall,
                   index_tune(index, queries, expansions = expansions, threads = 2)$recall)
  index_close(view)
})

test_that("recall rises with the expansion and the truth can be given", {
  directory <- scratch_directory()
  count <- 3000
  index <- random_index(directory, count, 24, metric = "l2sq", connectivity = 4, expansion_add = 16)
  withr::local_seed(2)
  queries <- matrix(rnorm(100 * 24), ncol = 24)
  expansions <- c(256, 10, 32, 16, 64, 128, 10)
  tuning <- index_tune(index, queries, k = 10, expansions = expansions, threads = 2)
  expect_identical(tuning$expansion, c(10L, 16L, 32L, 64L, 128L, 256L))
  expect_named(tuning, c("expansion", "recall", "queries_per_second"))
  expect_true(all(tuning$recall >= 0 & tuning$recall <= 1))
  expect_true(all(diff(tuning$recall) > -0.02))
  expect_gt(tuning$recall[6], tuning$recall[1])
  expect_true(all(tuning$queries_per_second > 0))
  expect_identical(attr(tuning, "k"), 10L)
  expect_identical(attr(tuning, "queries"), 100L)
  expect_identical(attr(tuning, "size"), as.integer(count))

  # Exact search over the same vectors gives the same truth as rows.
  withr::local_seed(1)
  vectors <- matrix(rnorm(count * 24), ncol = 24)
  truth <- exact_search(vectors, queries, k = 10, metric = "l2sq", threads = 2)$ids
  given <- index_tune(index, queries, k = 10, expansions = expansions, threads = 2, truth = truth)
  # Without ties, a hit by distance is a hit by id.
  expect_identical(given$recall, tuning$recall)
  expect_identical(attr(given, "truth"), "given")
  fewer <- index_tune(index, queries, k = 5, expansions = expansions, threads = 2)
  expect_identical(index_tune(index, queries, k = 5, expansions = expansions, threads = 2, truth = truth)$recall,
                   fewer$recall)
})

test_that("suggest_expansion returns the first expansion at or above the target", {
  directory <- scratch_directory()
  index <- random_index(directory, 200, 4)
  tuning <- index_tune(index, matrix(rnorm(20 * 4), ncol = 4), expansions = c(1, 2, 4, 8), threads = 1)
  tuning$recall <- c(0.5, 0.8, 0.95, 1)
  cases <- list(list(0.4, 1L), list(0.5, 1L), list(0.81, 4L), list(0.95, 4L), list(0.96, 8L), list(1, 8L))
  for (case in cases) {
    expect_identical(suggest_expansion(tuning, case[[1]]), case[[2]], label = format(case[[1]]))
  }
  tuning$recall <- c(0.5, 0.8, 0.9, 0.93)
  expect_warning(none <- suggest_expansion(tuning, 0.95), "best is 0.93, at expansion 8")
  expect_identical(none, NA_integer_)
  expect_error(suggest_expansion(data.frame(expansion = 1, recall = 1)), "^`tuning` must be the result")
  for (bad in list(0, 1.5, NA, "0.9", c(0.9, 0.95))) {
    expect_error(suggest_expansion(tuning, bad), "^`recall` must be a single number")
  }
})

test_that("print and plot show the tuning; plot runs to a null device", {
  directory <- scratch_directory()
  index <- random_index(directory, 200, 4)
  tuning <- index_tune(index, matrix(rnorm(20 * 4), ncol = 4), k = 5, expansions = c(5, 20), threads = 1)
  text <- format(tuning)
  expect_match(text[1], "recall@5 of 20 queries against the exact neighbours (metric euclidean, storage f32)",
               fixed = TRUE)
  expect_match(text[2], "in 200 vectors, on 1 thread$")
  expect_match(text[3], "expansion +recall +queries/s")
  expect_output(print(tuning), "<quorvex_tuning>")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  expect_invisible(plot(tuning))
  expect_invisible(plot(tuning, target = 0.95))
  expect_error(plot(tuning, target = 2), "^`target` must be a single number")
  expect_error(plot.quorvex_tuning(data.frame()), "^`x` must be the result")
})

test_that("bad tuning arguments are refused with a message naming the argument", {
  directory <- scratch_directory()
  empty <- index_open(directory, 3)
  expect_error(index_tune(empty, c(1, 2, 3)), "^`index` is empty")
  index_add(empty, 1:3, diag(3))
  query <- c(1, 0, 0)
  cases <- list(
    list(list(queries = c(1, 2)), "^`queries` must have length 3"),
    list(list(queries = matrix(1, 2, 4)), "^`queries` must have 3 columns"),
    list(list(queries = matrix(1, 0, 3)), "^`queries` must have at least one row"),
    list(list(queries = "a"), "^`queries` must be a numeric"),
    list(list(queries = query, k = 0), "^`k` must be a single whole number"),
    list(list(queries = query, expansions = integer()), "^`expansions` must be whole numbers"),
    list(list(queries = query, expansions = c(8, NA)), "^`expansions` must be whole numbers"),
    list(list(queries = query, expansions = 2.5), "^`expansions` must be whole numbers"),
    list(list(queries = query, threads = 0), "^`threads` must be a single whole number"),
    list(list(queries = query, truth = 1:3), "^`truth` must be a matrix"),
    list(list(queries = query, truth = matrix(1L, 2, 3)), "^`truth` must have 1 rows"),
    list(list(queries = query, k = 3, truth = matrix(1L, 1, 2)), "at least 3 columns"),
    list(list(queries = query, k = 2, truth = matrix(c(1, NA), 1)), "^`truth` must hold whole numbers")
  )
  for (case in cases) {
    expect_error(do.call(index_tune, c(list(empty), case[[1]])), case[[2]], label = case[[2]])
  }
})

test_that("index_tune() compares the graph's distances with exact ones in the metric's own scale", {
  set.seed(5)
  vectors <- matrix(runif(3000 * 24), ncol = 24)
  queries <- matrix(runif(200 * 24), ncol = 24)
  for (metric in c("euclidean", "cosine", "l2sq")) {
    index <- index_open(NULL, 24, metric = metric, connectivity = 4, expansion_add = 8)
    index_add(index, seq_len(3000), vectors, threads = 1)
    tuning <- index_tune(index, queries, k = 10, expansions = 10, threads = 1)
    truth <- exact_search(vectors, queries, k = 10, metric = metric, threads = 1)$ids
    found <- index_search(index, queries, k = 10, expansion = 10, threads = 1)$ids
    expect_lt(tuning$recall, 1)
    expect_equal(tuning$recall, recall(found, truth), tolerance = 0.01, info = metric)
    index_close(index)
  }
})
