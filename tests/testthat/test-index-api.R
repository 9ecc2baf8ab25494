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

test_that("print and format show the directory, the settings and the size, never a pointer", {
  directory <- scratch_directory()
  index <- index_open(directory, 2, metric = "l2sq", scalar = "f16", connectivity = 8)
  index_add(index, 1, c(1, 2))
  text <- format(index)
  for (part in c(directory, "(open for writing)", "1 vector of 2 dimensions", "metric l2sq",
                 "storage f16", "connectivity 8", "memory ",
                 paste("distance kernels", distance_kernels()))) {
    expect_match(text, part, fixed = TRUE)
  }
  expect_output(print(index), "<quorvex_index>")
  expect_no_match(text, "pointer")
  view <- index_view(directory)
  expect_match(format(view), "(read-only view)", fixed = TRUE)
  index_close(index)
  expect_match(format(index), "(closed)", fixed = TRUE)
})

test_that("str() shows an index's place, state and size, also when it is empty or closed", {
  directory <- scratch_directory()
  index <- index_open(directory, 3)
  expect_output(str(index), "^<quorvex_index> .*\\(open for writing\\): 0 vectors of 3 dimensions")
  index_add(index, 1:2, rbind(c(1, 0, 0), c(0, 1, 0)))
  expect_output(str(list(index = index)), "2 vectors of 3 dimensions")
  index_close(index)
  expect_output(str(index), "(closed)", fixed = TRUE)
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

test_that("k is capped at the index size and NA marks the cells a filter left empty", {
  directory <- scratch_directory()
  index <- index_open(directory, 2)
  expect_warning(empty <- index_search(index, c(1, 0), k = 3), "`k` (3) is larger than the index's 0 vectors",
                 fixed = TRUE)
  expect_identical(empty$ids, integer())
  expect_identical(empty$distances, double())
  for (id in 1:3) index_add(index, id, c(id, 1))
  expect_warning(result <- index_search(index, c(1, 1), k = 5), "3 neighbours per query are returned",
                 fixed = TRUE)
  expect_length(result$ids, 3L)
  expect_false(anyNA(result$ids))
  expect_identical(result$ids[4:5], c(NA_integer_, NA_integer_))
  expect_warning(huge <- index_search(index, rbind(c(1, 1), c(1, 0)), k = 1e9), "`k` (1,000,000,000)",
                 fixed = TRUE)
  expect_identical(dim(huge$ids), c(2L, 3L))
  filtered <- index_search(index, c(1, 1), k = 3, exclude = c(1, 2))
  expect_identical(filtered$ids, c(3L, NA_integer_, NA_integer_))
  expect_true(all(is.na(filtered$distances[2:3])))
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
  index_close(index)
  again <- index_open(directory, 4)
  expect_identical(index_size(again), 50L)
  expect_identical(index_search(again, vectors[1:5, ], k = 3), expected)
  index_close(again)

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
  expect_error(index_size(restored), "is open for writing elsewhere", fixed = TRUE)
  index_close(index)
  expect_identical(index_size(restored), 1L)
  expect_identical(index_search(restored, c(3, 4), k = 1)$ids, 5L)
})

test_that("reopening with another dimension is refused", {
  directory <- scratch_directory()
  index <- index_open(directory, 3)
  index_add(index, 1, c(1, 2, 3))
  index_close(index)
  expect_error(index_open(directory, 2),
               sprintf("`dimension` is 2, but the index in '%s' was made with dimension = 3.", directory), fixed = TRUE)
  again <- index_open(directory)
  expect_identical(again$dimension, 3L)
})

test_that("a missing directory is created with its parents", {
  directory <- file.path(scratch_directory(), "does-not-exist", "index")
  index <- index_open(directory, 2)
  index_add(index, 1, c(1, 2))
  expect_true(file.exists(file.path(directory, "index.quorvex")))
})

test_that("a duplicate id is refused naming the id and the index is unchanged", {
  directory <- scratch_directory()
  index <- index_open(directory, 2)
  index_add(index, 1, c(1, 2))
  expect_error(index_add(index, 1, c(3, 4)), "`ids`: id 1 (row 1) is already in the index", fixed = TRUE)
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
    list(quote(index_add(index, -1, c(1, 2))), "`ids`"),
    list(quote(index_add(index, 2.5, c(1, 2))), "`ids`"),
    list(quote(index_add(index, NA, c(1, 2))), "`ids`"),
    list(quote(index_add(index, 2^31, c(1, 2))), "`ids`"),
    list(quote(index_add(index, c(1, 2), c(1, 2))), "`ids`"),
    list(quote(index_add(index, NA_character_, c(1, 2))), "`ids`"),
    list(quote(index_add(index, list(1), c(1, 2))), "`ids`"),
    list(quote(index_add(index, 1, c(1, 2, 3))), "`vectors`"),
    list(quote(index_add(index, 1, c(1, NA))), "`vectors`"),
    list(quote(index_add(index, 1, c(1, NaN))), "`vectors`"),
    list(quote(index_add(index, 1, c(1, Inf))), "`vectors`"),
    list(quote(index_add(index, 1, c("a", "b"))), "`vectors`"),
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

test_that("arguments left out, a file for a directory and a factor column are refused saying what to give", {
  directory <- scratch_directory()
  index <- index_open(directory, 2)
  index_add(index, 1:3, rbind(c(1, 0), c(0, 1), c(1, 1)))
  file <- file.path(directory, "not-a-directory")
  writeLines("text", file)
  points <- rbind(c(1, 0), c(0, 1))
  cases <- list(
    list(quote(index_search(index)), "`query` is missing: give one query vector"),
    list(quote(index_search(index, k = 2)), "`query` is missing: give one query vector"),
    list(quote(index_search_radius(index, radius = 1)), "`query` is missing: give one query vector"),
    list(quote(exact_search(query = c(1, 0))), "`dataset` is missing: give a matrix"),
    list(quote(exact_search(points)), "`query` is missing: give one query vector"),
    list(quote(index_tune(index)), "`queries` is missing: give a matrix"),
    list(quote(knn_graph(k = 2)), "`x` is missing: give a matrix"),
    list(quote(exact_search(data.frame(a = c(1, 2), b = factor(c("x", "y"))), c(1, 0))),
         "`dataset` must have numeric columns only; column \"b\" is not numeric."),
    list(quote(index_open(file, 2)), sprintf("`directory`: '%s' is a file, not a directory.", file)),
    list(quote(index_save(index, file)), sprintf("`directory`: '%s' is a file, not a directory.", file))
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, info = deparse(case[[1]]))
  }
  expect_identical(readLines(file), "text")
  expect_identical(index_size(index), 3L)
})

test_that("a data frame without rows adds nothing and searches as a matrix without rows", {
  index <- index_open(NULL, dimension = 2)
  index_add(index, 1:2, rbind(c(1, 0), c(0, 1)))
  none <- data.frame(a = numeric(), b = numeric())
  expect_identical(index_size(index_add(index, integer(), none)), 2L)
  expect_identical(index_search(index, none, k = 1), index_search(index, matrix(0, 0, 2), k = 1))
  expect_identical(dim(exact_search(rbind(c(1, 0), c(0, 1)), none, k = 1)$ids), c(0L, 1L))
})

test_that("a search's expansion is its own: the handle's stays, and equals a handle opened with it", {
  withr::local_seed(31)
  vectors <- matrix(rnorm(3000 * 12), ncol = 12)
  queries <- matrix(rnorm(40 * 12), ncol = 12)
  directory <- scratch_directory()
  index <- index_open(directory, 12, metric = "l2sq")
  index_add(index, seq_len(3000), vectors)
  index_close(index)
  index <- index_open(directory)
  narrow <- index_view(directory, expansion_search = 10)
  per_call <- index_search(index, queries, k = 10, expansion = 10, threads = 2)
  expect_identical(per_call, index_search(narrow, queries, k = 10, threads = 2))
  expect_identical(index_info(index)$expansion_search, 64)
  expect_identical(index_search(index, queries, k = 10, threads = 2),
                   index_search(narrow, queries, k = 10, expansion = 64, threads = 2))
  expect_false(identical(per_call, index_search(index, queries, k = 10, threads = 2)))
  index_close(narrow)
  index_close(index)
})
