test_that("an index is created empty and written by its first addition", {
  directory <- scratch_directory()
  index <- index_open(directory, 3)
  expect_s3_class(index, "quorvex_index")
  expect_identical(index_size(index), 0L)
  expect_false(file.exists(file.path(directory, "index.quorvex")))
  index_add(index, 0, c(1, 0, 0))
  expect_true(file.exists(file.path(directory, "index.quorvex")))
  expect_identical(length(index), 1L)
})

test_that("print and format show directory, dimension and size, never a pointer", {
  directory <- scratch_directory()
  index <- index_open(directory, 2)
  index_add(index, 1, c(1, 2))
  expect_match(format(index), "2 dimensions, 1 vectors", fixed = TRUE)
  expect_match(format(index), directory, fixed = TRUE)
  expect_output(print(index), "<quorvex_index>")
  expect_no_match(format(index), "pointer")
})

test_that("searches find the nearest vectors by cosine distance", {
  directory <- scratch_directory()
  index <- index_open(directory, 2)
  index_add(index, 10, c(1, 0))
  index_add(index, 20, c(0, 1))
  index_add(index, 30L, c(1L, 1L))
  result <- index_search(index, c(1, 0.1), k = 2)
  expect_named(result, c("ids", "distances"))
  expect_identical(result$ids, c(10L, 30L))
  expect_type(result$distances, "double")
  expect_true(result$distances[1] <= result$distances[2])
})

test_that("cells past the found neighbours are NA", {
  directory <- scratch_directory()
  index <- index_open(directory, 2)
  empty <- index_search(index, c(1, 0), k = 3)
  expect_identical(empty$ids, rep(NA_integer_, 3))
  expect_identical(empty$distances, rep(NA_real_, 3))
  for (id in 1:3) index_add(index, id, c(id, 1))
  result <- index_search(index, c(1, 1), k = 5)
  expect_false(anyNA(result$ids[1:3]))
  expect_identical(result$ids[4:5], c(NA_integer_, NA_integer_))
  expect_true(all(is.na(result$distances[4:5])))
})

test_that("matrix queries give one row of neighbours per query", {
  directory <- scratch_directory()
  index <- index_open(directory, 2)
  index_add(index, 1, c(1, 0))
  index_add(index, 2, c(0, 1))
  queries <- rbind(c(1, 0), c(0, 1), c(0.2, 1))
  result <- index_search(index, queries, k = 1)
  expect_identical(dim(result$ids), c(3L, 1L))
  expect_identical(result$ids[, 1], c(1L, 2L, 2L))
  one_row <- index_search(index, queries[1, , drop = FALSE], k = 2)
  expect_identical(dim(one_row$ids), c(1L, 2L))
  no_rows <- index_search(index, queries[0, , drop = FALSE], k = 2)
  expect_identical(dim(no_rows$ids), c(0L, 2L))
  expect_identical(dim(no_rows$distances), c(0L, 2L))
  from_frame <- index_search(index, data.frame(a = c(1, 0), b = c(0, 1)), k = 1)
  expect_identical(from_frame$ids[, 1], c(1L, 2L))
  from_integers <- index_search(index, matrix(c(1L, 0L), nrow = 1), k = 1)
  expect_identical(from_integers$ids[1, 1], 1L)
})

test_that("a reopened directory gives the same answers, also in a fresh R process", {
  directory <- scratch_directory()
  index <- index_open(directory, 4)
  set.seed(1)
  vectors <- matrix(rnorm(200), ncol = 4)
  for (i in seq_len(nrow(vectors))) index_add(index, i, vectors[i, ])
  expected <- index_search(index, vectors[1:5, ], k = 3)
  again <- index_open(directory, 4)
  expect_identical(index_size(again), 50L)
  expect_identical(index_search(again, vectors[1:5, ], k = 3), expected)

  saved <- withr::local_tempfile(fileext = ".rds")
  saveRDS(expected, saved)
  output <- in_fresh_r(c(
    "library(davururorir)",
    sprintf("index <- index_open(%s, 4)", deparse(directory)),
    sprintf("expected <- readRDS(%s)", deparse(saved)),
    sprintf("vectors <- { set.seed(1); matrix(rnorm(200), ncol = 4) }"),
    "cat(identical(index_search(index, vectors[1:5, ], k = 3), expected))"
  ))
  expect_identical(tail(output, 1), "TRUE")
})

test_that("an object restored with readRDS reopens its directory", {
  directory <- scratch_directory()
  index <- index_open(directory, 2)
  index_add(index, 5, c(3, 4))
  saved <- withr::local_tempfile(fileext = ".rds")
  saveRDS(index, saved)
  restored <- readRDS(saved)
  expect_identical(index_size(restored), 1L)
  expect_identical(index_search(restored, c(3, 4), k = 1)$ids, 5L)
})

test_that("reopening with another dimension is refused", {
  directory <- scratch_directory()
  index <- index_open(directory, 3)
  index_add(index, 1, c(1, 2, 3))
  expect_error(index_open(directory, 2), "Dimension mismatch: requested 2 but index has 3", fixed = TRUE)
})

test_that("a missing directory fails at the first save and keeps the vector in memory", {
  directory <- file.path(tempdir(), "does-not-exist", "index")
  index <- index_open(directory, 2)
  expect_error(index_add(index, 1, c(1, 2)), "^Failed to save index: ")
  expect_identical(index_size(index), 1L)
})

test_that("a duplicate id is refused and the index is unchanged", {
  directory <- scratch_directory()
  index <- index_open(directory, 2)
  index_add(index, 1, c(1, 2))
  expect_error(index_add(index, 1, c(3, 4)),
               "Failed to add vector: Duplicate keys not allowed in high-level wrappers", fixed = TRUE)
  expect_identical(index_size(index), 1L)
})

test_that("bad arguments are refused with a message naming the argument", {
  directory <- scratch_directory()
  index <- index_open(directory, 2)
  cases <- list(
    list(quote(index_open(c("a", "b"), 2)), "`directory`"),
    list(quote(index_open(NA_character_, 2)), "`directory`"),
    list(quote(index_open(directory, 0)), "`dimension`"),
    list(quote(index_open(directory, 2.5)), "`dimension`"),
    list(quote(index_open(directory, "2")), "`dimension`"),
    list(quote(index_add(index, -1, c(1, 2))), "`id`"),
    list(quote(index_add(index, 2.5, c(1, 2))), "`id`"),
    list(quote(index_add(index, NA, c(1, 2))), "`id`"),
    list(quote(index_add(index, 2^31, c(1, 2))), "`id`"),
    list(quote(index_add(index, c(1, 2), c(1, 2))), "`id`"),
    list(quote(index_add(index, "1", c(1, 2))), "`id`"),
    list(quote(index_add(index, 1, c(1, 2, 3))), "`vector`"),
    list(quote(index_add(index, 1, c(1, NA))), "`vector`"),
    list(quote(index_add(index, 1, c(1, NaN))), "`vector`"),
    list(quote(index_add(index, 1, c(1, Inf))), "`vector`"),
    list(quote(index_add(index, 1, c("a", "b"))), "`vector`"),
    list(quote(index_add(list(), 1, c(1, 2))), "`index`"),
    list(quote(index_search(index, c(1, 2), k = 0)), "`k`"),
    list(quote(index_search(index, c(1, 2), k = 1.5)), "`k`"),
    list(quote(index_search(index, c(1, 2), k = NA)), "`k`"),
    list(quote(index_search(index, c(1, 2, 3))), "`query`"),
    list(quote(index_search(index, matrix(1, 2, 3))), "`query`"),
    list(quote(index_search(index, c(1, NA))), "`query`"),
    list(quote(index_search(index, matrix(c(1, NaN), 1))), "`query`"),
    list(quote(index_search(index, "a")), "`query`"),
    list(quote(index_size("index")), "`index`")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, info = deparse(case[[1]]))
  }
  expect_identical(index_size(index), 0L)
})
