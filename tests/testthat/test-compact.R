test_that("compaction keeps the live ids and vectors, drops the removed entries, and a fresh process reopens it", {
  directory <- scratch_directory()
  set.seed(7)
  vectors <- matrix(rnorm(600 * 8), ncol = 8)
  index <- index_open(directory, dimension = 8, metric = "l2sq")
  index_add(index, 1:600, vectors, threads = 2)
  index_remove(index, 1:540)
  expect_match(format(index), "540 removed entries still in the graph")
  live <- 541:600
  before <- index_get(index, live)

  expect_equal(index_compact(index, threads = 2), 540)
  expect_false(grepl("removed entries", format(index)))
  expect_identical(index_get(index, live), before)
  expect_identical(index_contains(index, c(1, 541)), c(FALSE, TRUE))

  queries <- vectors[live[1:20], ] + 0.01
  found <- index_search(index, queries, k = 10, threads = 1)
  truth <- exact_search(vectors[live, ], queries, k = 10, metric = "l2sq")
  expect_gte(recall(found$ids, matrix(live[truth$ids], nrow = nrow(truth$ids))), 0.95)
  index_close(index)

  saved <- withr::local_tempfile(fileext = ".rds")
  saveRDS(list(live = live, before = before, found = found, queries = queries), saved)
  output <- in_fresh_r(c(
    "library(davururorir)",
    sprintf("saved <- readRDS(%s)", deparse(saved)),
    sprintf("index <- index_open(%s)", deparse(directory)),
    "cat(index_size(index), grepl('removed entries', format(index)),",
    "    identical(index_get(index, saved$live), saved$before),",
    "    identical(index_search(index, saved$queries, k = 10, threads = 1), saved$found), '\\n')"
  ))
  expect_identical(trimws(tail(output, 1)), "60 FALSE TRUE TRUE")
})

test_that("compaction is refused on a view and on bad thread counts, and works on an index with nothing removed", {
  directory <- scratch_directory()
  index <- index_open(directory, dimension = 2)
  index_add(index, 1:3, rbind(c(1, 0), c(0, 1), c(1, 1)), threads = 1)
  expect_equal(index_compact(index, threads = 1), 0)
  expect_identical(index_contains(index, 1:3), rep(TRUE, 3))
  for (threads in list(0, -1, 1.5, "2", NA)) {
    expect_error(index_compact(index, threads = threads), "`threads`")
  }
  view <- index_view(directory)
  expect_error(index_compact(view), "read-only view")
  index_close(index)
})
