skip_if_not_installed("future")

local_plan <- function(..., env = parent.frame()) {
  previous <- future::plan(...)
  withr::defer(future::plan(previous), envir = env)
}

shard_files <- function(sharded) lapply(sharded$directories, function(shard) {
  if (file.exists(file.path(shard, "index.quorvex"))) file_bytes(shard)
})

new_shards <- function(env = parent.frame()) {
  shards_open(scratch_directory(env = env), shards = 3, dimension = 6, metric = "l2sq")
}

rows_data <- function() withr::with_seed(8, matrix(rnorm(600 * 6), ncol = 6))

test_that("rows read by the workers from a file or a reader build the same shard files as the matrix", {
  local_plan(future::sequential)
  vectors <- rows_data()
  path <- withr::local_tempfile(fileext = ".npy")
  wide <- withr::local_tempfile(fileext = ".npy")
  write_row_file(vectors, path)
  write_row_file(vectors, wide, type = "f64")
  # A reader that owns only what it reads: the file's path.
  file_reader <- local({
    source <- path
    function(rows) {
      connection <- file(source, "rb")
      on.exit(close(connection))
      readBin(connection, "raw", 128)
      all_rows <- matrix(readBin(connection, "double", 600 * 6, size = 4), ncol = 6, byrow = TRUE)
      all_rows[rows, , drop = FALSE]
    }
  })

  expected <- new_shards()
  shards_add(expected, 1:600, vectors, threads = 1)
  # Rows 151 to 450 span every shard; given backwards, and from the middle.
  shards_add(expected, 1001:1300, vectors[450:151, ], threads = 1)
  sources <- list(
    file = function(rows) row_file(path, rows = rows),
    "f64 file" = function(rows) row_file(wide, rows = rows),
    "file in chunks" = function(rows) row_file(path, rows = rows, chunk = 7),
    reader = function(rows) row_reader(file_reader, rows = rows, chunk = 64)
  )
  for (name in names(sources)) {
    built <- new_shards()
    shards_add(built, 1:600, sources[[name]](NULL), threads = 1)
    shards_add(built, 1001:1300, sources[[name]](450:151), threads = 1)
    expect_identical(shard_files(built), shard_files(expected), label = name)
  }

  skip_on_cran()
  local_plan(future::multisession, workers = 2)
  built <- new_shards()
  shards_add(built, 1:600, row_file(path), threads = 1)
  shards_add(built, 1001:1300, row_file(path, rows = 450:151), threads = 1)
  expect_identical(shard_files(built), shard_files(expected))
})

test_that("a reader that fails part-way leaves its shard untouched and names it", {
  local_plan(future::sequential)
  vectors <- rows_data()
  sharded <- new_shards()
  shards_add(sharded, 1:30, vectors[1:30, ], threads = 1)
  before <- shard_files(sharded)
  # Shard 2 holds the ids i with i %% 3 == 1; its reader fails on its third
  # chunk of 20 rows, after two chunks were read.
  reader <- local({
    data <- vectors
    function(rows) {
      if (any(rows %% 3 == 1 & rows > 250)) stop("the disk went away")
      data[rows, , drop = FALSE]
    }
  })
  failure <- expect_error(shards_add(sharded, 101:300, row_reader(reader, rows = 101:300, chunk = 20)),
                          class = "quorvex_shard_error")
  expect_identical(failure$failed, 2L)
  expect_match(failure$messages, "the reader failed on rows 223 to 280: the disk went away", fixed = TRUE)
  expect_identical(shard_files(sharded)[[2]], before[[2]])
  expect_identical(shards_size(sharded, per_shard = TRUE), c(10 + 67, 10, 10 + 67))

  wrong <- list(
    list(function(rows) vectors[rows, 1:5, drop = FALSE], "the reader returned a 4 x 5 matrix for rows 1 to 4"),
    list(function(rows) "rows", "the reader returned character for rows 1 to 4")
  )
  for (case in wrong) {
    failure <- expect_error(shards_add(sharded, c(400, 403, 406, 409), row_reader(case[[1]])),
                            class = "quorvex_shard_error")
    expect_match(failure$messages, case[[2]], fixed = TRUE)
  }
  expect_identical(shard_files(sharded)[[2]], before[[2]])
})

test_that("row files and readers are checked before any shard is touched", {
  local_plan(future::sequential)
  sharded <- new_shards()
  path <- withr::local_tempfile(fileext = ".npy")
  write_row_file(rows_data()[1:10, ], path)
  narrow <- withr::local_tempfile(fileext = ".npy")
  write_row_file(matrix(1, 4, 5), narrow)
  text <- withr::local_tempfile(fileext = ".npy")
  writeLines("not rows", text)
  cut <- withr::local_tempfile(fileext = ".npy")
  writeBin(readBin(path, "raw", 200), cut)
  cases <- list(
    list(quote(row_file(file.path(tempdir(), "absent.npy"))), "is not a file"),
    list(quote(row_file(text)), "is not a .npy file"),
    list(quote(row_file(cut)), "is cut short: its header gives 10 rows of 6 columns"),
    list(quote(row_file(path, rows = c(1, 11))), "`rows`: element 2 is row 11, but"),
    list(quote(row_file(path, rows = 0)), "`rows` must hold whole numbers from 1"),
    list(quote(row_file(path, chunk = 0)), "`chunk`"),
    list(quote(row_reader("rows")), "`reader` must be a function"),
    list(quote(row_reader(function() 1)), "`reader` must take the row numbers as its argument"),
    list(quote(shards_add(sharded, 1:10, path)), "`vectors` is a string; for the rows of a file give row_file("),
    list(quote(shards_add(sharded, 1:9, row_file(path))), "9 ids for 10 rows; give `rows`"),
    list(quote(shards_add(sharded, 1:3, row_file(narrow, rows = 1:3))), "have 5 columns, but the index's dimension is 6"),
    list(quote(shards_add(sharded, 1:2, row_reader(identity, rows = 1:3))), "2 ids for 3 rows"),
    list(quote(shards_add(sharded, c(1, 1), row_file(path, rows = 1:2))), "holds 1 twice"),
    list(quote(write_row_file(1:3, path)), "`x` must be a numeric matrix"),
    list(quote(write_row_file(matrix(1), path, type = "f16")), "`type` must be one of")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, info = deparse(case[[1]]))
  expect_identical(shards_size(sharded), 0)
  expect_identical(shard_files(sharded), list(NULL, NULL, NULL))
  expect_output(print(row_file(path, rows = 2:4)), "3 rows of '.*' \\(10 rows of 6 f32 columns\\)")
  expect_output(print(row_reader(identity, chunk = 8)), "every row from a reader function, run on the workers 8 rows")
})

test_that("a shard's future carries only its task's arguments, whatever the calling frames hold", {
  local_plan(future::sequential)
  sharded <- new_shards()
  shards_add(sharded, 1:30, rows_data()[1:30, ], threads = 1)
  shipped <- function() {
    ballast <- runif(4e6)
    futures <- davururorir:::shard_futures(as.list(sharded$directories), "shard_search_task",
                                           settings = davururorir:::shard_settings(sharded),
                                           query = matrix(0, 1, 6), k = 3L, expansion = 64L, threads = 1L)
    lapply(futures, function(future) future$globals)
  }
  for (globals in shipped()) {
    expect_named(globals, c("...shard_task", "...shard_work", "...shard_shared"))
    expect_lt(length(serialize(globals, NULL)), 2048)
    expect_false(any(vapply(globals, function(value) is.function(value) || is.environment(value), logical(1))))
  }

  # The whole call under a small limit on what a future may carry.
  skip_on_cran()
  local_plan(future::multisession, workers = 2)
  withr::local_options(future.globals.maxSize = 64 * 1024)
  searched <- function() {
    ballast <- runif(4e6)
    shards_search(sharded, rep(0, 6), k = 3, threads = 1)
  }
  expect_length(searched()$ids, 3L)
})
