random_rows <- function(rows, columns, seed) {
  withr::local_seed(seed)
  matrix(rnorm(rows * columns), ncol = columns)
}

test_that("an index in memory writes nothing and, saved, reopens equal to itself", {
  vectors <- random_rows(300, 8, 1)
  queries <- random_rows(20, 8, 2)
  for (metric in c("euclidean", "cosine", "ip")) {
    index <- index_open(NULL, 8, metric = metric)
    expect_output(print(index), "<quorvex_index> in memory", fixed = TRUE)
    index_add(index, 101:400, vectors, threads = 2)
    index_remove(index, 150)
    expected <- index_search(index, queries, k = 5, threads = 1)
    directory <- file.path(scratch_directory(), "saved")
    index_save(index, directory)
    again <- index_open(directory)
    expect_identical(again$metric, metric)
    expect_identical(index_search(again, queries, k = 5, threads = 1), expected, info = metric)
    expect_identical(index_ids(again), index_ids(index), info = metric)
    expect_identical(index_get(again, 101:110), index_get(index, 101:110), info = metric)
    index_close(again)
    index_close(index)
  }
  expect_error(index_save(index_open(NULL, 2)), "`directory` is needed")
  expect_error(index_open(NULL), "`dimension` is needed")
})

test_that("with saving turned off nothing is written until index_save()", {
  directory <- scratch_directory()
  index <- index_open(directory, 4, autosave = FALSE)
  index_add(index, 1:50, random_rows(50, 4, 3), threads = 1)
  index_remove(index, 3)
  expect_false(file.exists(file.path(directory, "index.quorvex")))
  expect_output(print(index), "changes not saved yet", fixed = TRUE)
  index_save(index)
  saved <- file_bytes(directory)
  index_add(index, 51:60, random_rows(10, 4, 4), threads = 1)
  # The one-vector routine saves after each addition only on a handle that saves each change.
  routine("add")(getFromNamespace("handle_of", "davururorir")(index), 61L, c(1, 2, 3, 4))
  expect_identical(index_size(index), 60L)
  expect_identical(file_bytes(directory), saved)
  expect_warning(index_close(index), "not saved with index_save() were dropped", fixed = TRUE)
  again <- index_open(directory)
  expect_identical(index_size(again), 49L)
  expect_false(any(index_contains(again, c(3, 51))))
  index_close(again)
})

test_that("a batch that fails leaves an index in memory as it was", {
  run_batch <- getFromNamespace("run_batch", "davururorir")
  handle_of <- getFromNamespace("handle_of", "davururorir")
  queries <- random_rows(5, 4, 6)
  for (place in c("memory", "directory")) {
    index <- if (place == "memory") index_open(NULL, 4) else index_open(scratch_directory(), 4, autosave = FALSE)
    for (first in c(0L, 1L)) {
      # The first batch starts from an empty index, the second from a full one.
      if (first == 1L) index_add(index, 1:40, random_rows(40, 4, 5), threads = 1)
      contents <- function() {
        ids <- index_ids(index)
        list(ids = ids, vectors = index_get(index, ids),
             found = if (length(ids) > 0L) index_search(index, queries, k = 3, threads = 1))
      }
      before <- contents()
      size <- index_size(index)
      # Id 1 twice: the engine refuses the second row, after the first was added.
      expect_error(run_batch(handle_of(index), c(1000L, 1L, 1L), random_rows(3, 4, 7), 1L, FALSE),
                   "nothing of the batch was added", fixed = TRUE)
      expect_identical(index_size(index), size, info = place)
      expect_false(index_contains(index, 1000), info = place)
      expect_identical(contents(), before, info = place)
    }
  }
})

test_that("the metric names of other packages measure as the engine's", {
  vectors <- random_rows(200, 6, 8)
  queries <- random_rows(10, 6, 9)
  pairs <- list(c("euclidean", "l2sq"), c("cosine", "cos"))
  for (pair in pairs) {
    named <- exact_search(vectors, queries, k = 5, metric = pair[1], threads = 1)
    engine <- exact_search(vectors, queries, k = 5, metric = pair[2], threads = 1)
    expect_identical(named$ids, engine$ids, info = pair[1])
    expected <- if (pair[1] == "euclidean") sqrt(engine$distances) else pmax(engine$distances, 0)
    expect_identical(named$distances, expected, info = pair[1])
  }
  expect_identical(exact_search(vectors, queries, k = 5, threads = 1),
                   exact_search(vectors, queries, k = 5, metric = "euclidean", threads = 1))

  directory <- scratch_directory()
  index <- index_open(directory, 6)
  index_add(index, 1:200, vectors, threads = 1)
  rooted <- index_search(index, queries, k = 5, threads = 1)
  index_close(index)
  squared <- index_open(directory, metric = "l2sq")
  expect_identical(sqrt(index_search(squared, queries, k = 5, threads = 1)$distances), rooted$distances)
  index_close(squared)
  expect_identical(index_view(directory)$metric, "euclidean")
  expect_error(index_open(directory, metric = "cosine"), "was made with metric = \"l2sq\"", fixed = TRUE)
})

test_that("distances that rounding takes below zero come back as 0 for the correlation metrics", {
  in_scale <- getFromNamespace("distances_in_metric_scale", "davururorir")
  cases <- list(
    list("cos", c(-1.19e-7, 0.5, NA), c(0, 0.5, NA)),
    list("cosine", c(-1e-8, 1), c(0, 1)),
    list("pearson", -2e-7, 0),
    list("ip", -0.25, -0.25),
    list("euclidean", c(4, 0, NA), c(2, 0, NA))
  )
  for (case in cases) expect_identical(in_scale(case[[2]], case[[1]]), case[[3]], info = case[[1]])
})

test_that("counts never print in scientific notation, memory prints in bytes, and summary() works", {
  format_count <- getFromNamespace("format_count", "davururorir")
  expect_identical(format_count(c(2e5, 1e6, 1)), c("200,000", "1,000,000", "1"))
  index <- index_open(NULL, 2, metric = "cosine")
  index_add(index, 1:2, rbind(c(1, 0), c(0, 1)))
  expect_output(print(index), "2 vectors of 2 dimensions, metric cosine.*memory reserved [0-9.]+ [kMG]?B")
  overview <- summary(index)
  expect_identical(overview$size, 2)
  expect_identical(overview$metric, "cosine")
  expect_output(print(overview), "saving +kept in memory")
  cases <- list(
    list(quote(index_search(index, c(1, 0), k = 5)), "`k` (5) is larger than the index's 2 vectors"),
    list(quote(exact_search(diag(2), c(1, 0), k = 3)), "`k` (3) is larger than the dataset's 2 vectors")
  )
  for (case in cases) expect_warning(eval(case[[1]]), case[[2]], fixed = TRUE)
})

test_that("a change aborted after its last step is undone, and a handle that keeps its changes stays usable", {
  call <- function(name, ...) .Call(getFromNamespace(paste0("_davururorir_cpp_", name), "davururorir"), ...)
  handle_of <- getFromNamespace("handle_of", "davururorir")
  # Waits until every step of the job is done, without finishing it.
  await_steps <- function(job) {
    repeat {
      steps <- call("job_wait", job, 100L)
      if (steps[1] >= steps[2]) return(invisible())
    }
  }
  saving <- scratch_directory()
  keeping <- scratch_directory()
  places <- list(memory = function() index_open(NULL, 4),
                 saving = function() index_open(saving, 4),
                 keeping = function() index_open(keeping, 4, autosave = FALSE))
  for (place in names(places)) {
    index <- places[[place]]()
    index_add(index, 1:300, random_rows(300, 4, 10), threads = 1)
    index_remove(index, 1:30)
    ids <- index_ids(index)
    # The batch waits after its last round for the verdict: the abort takes it back.
    job <- call("index_add_batch", handle_of(index), 1001:1200, random_rows(200, 4, 11), 2L)
    await_steps(job)
    call("job_abort", job)
    expect_identical(index_ids(index), ids, info = place)
    # A finished rebuild changed how the entries are held, not which: the
    # abort leaves the same ids and a usable handle.
    job <- call("index_compact_start", handle_of(index), 2L)
    await_steps(job)
    call("job_abort", job)
    expect_identical(index_ids(index), ids, info = place)
    expect_identical(index_size(index), 270L, info = place)
    index_add(index, 2000, c(1, 2, 3, 4))
    expect_true(index_contains(index, 2000), info = place)
    if (place == "keeping") {
      expect_warning(index_close(index), "not saved with index_save() were dropped", fixed = TRUE)
    } else {
      index_close(index)
    }
  }
})
