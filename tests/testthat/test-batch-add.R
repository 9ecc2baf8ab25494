# Additions of whole matrices: equivalence with single additions, threads,
# all-or-nothing on bad input, failed saves and interrupts.

test_that("a matrix adds what row-by-row additions add, and a data frame what a matrix adds", {
  set.seed(2)
  vectors <- matrix(rnorm(400 * 8), ncol = 8)
  queries <- matrix(rnorm(50 * 8), ncol = 8)
  truth <- exact_search(vectors, queries, k = 10, threads = 1)$ids
  single <- index_open(scratch_directory(), 8)
  for (row in seq_len(nrow(vectors))) index_add(single, row, vectors[row, ])
  batch <- index_open(scratch_directory(), 8)
  index_add(batch, seq_len(nrow(vectors)), vectors, threads = 2)
  expect_identical(index_get(batch, 1:400), index_get(single, 1:400))
  expect_gte(recall(index_search(single, queries, k = 10, threads = 1)$ids, truth), 0.95)
  expect_gte(recall(index_search(batch, queries, k = 10, threads = 1)$ids, truth), 0.95)

  from_matrix <- index_open(scratch_directory(), 8)
  index_add(from_matrix, 0:399, vectors, threads = 1)
  from_frame <- index_open(scratch_directory(), 8)
  index_add(from_frame, 0:399, as.data.frame(vectors), threads = 1)
  expect_identical(index_search(from_frame, queries, k = 10, threads = 1),
                   index_search(from_matrix, queries, k = 10, threads = 1))
})

test_that("searches on several threads answer as one, and threaded additions lose nothing", {
  set.seed(3)
  vectors <- matrix(runif(3000 * 16), ncol = 16)
  queries <- matrix(runif(200 * 16), ncol = 16)
  index <- index_open(scratch_directory(), 16, metric = "l2sq")
  index_add(index, seq_len(3000) + 10L, vectors, threads = 2)
  expect_true(all(index_contains(index, seq_len(3000) + 10L)))
  expect_identical(index_size(index), 3000L)
  one <- index_search(index, queries, k = 10, threads = 1)
  expect_identical(index_search(index, queries, k = 10, threads = 2), one)
  truth <- exact_search(vectors, queries, k = 10, metric = "l2sq", threads = 2)$ids + 10L
  expect_gte(recall(one$ids, truth), 0.95)
  skip_on_cran()
  expect_identical(index_search(index, queries, k = 10, threads = 4), one)
})

test_that("a batch with one bad row adds nothing and leaves the file's bytes", {
  directory <- scratch_directory()
  index <- index_open(directory, 3, scalar = "f16")
  index_add(index, 1:2, rbind(c(1, 0, 0), c(0, 1, 0)))
  before <- file_bytes(directory)
  good <- matrix(1, 3, 3)
  cases <- list(
    list(quote(index_add(index, 3:5, replace(good, 5, NaN))), "`vectors`: row 2 cannot be stored: it holds NaN"),
    list(quote(index_add(index, 3:5, replace(good, 3, NA))), "`vectors`: row 3 cannot be stored: it holds NA"),
    list(quote(index_add(index, 3:5, replace(good, 7, -Inf))), "`vectors`: row 1 cannot be stored: it holds -Inf"),
    list(quote(index_add(index, 3:5, replace(good, 6, 7e4))), "row 3 cannot be stored: 70000 is beyond the finite range of f16"),
    list(quote(index_add(index, 3:5, matrix(1, 3, 4))), "`vectors` must have 3 columns"),
    list(quote(index_add(index, 3:4, good)), "2 ids for 3 rows"),
    list(quote(index_add(index, c(3, 4, 3), good)), "`ids` holds 3 twice (rows 1 and 3)"),
    list(quote(index_add(index, c(3, 2, 4), good)), "`ids`: id 2 (row 2) is already in the index"),
    list(quote(index_add(index, c(3, -4, 5), good)), "`ids` must hold whole numbers from 0 to 2147483647; element 2 is -4"),
    list(quote(index_add(index, c(3, 4.5, 5), good)), "element 2 is 4.5"),
    list(quote(index_add(index, 3:5, good, threads = 0)), "`threads`"),
    list(quote(index_add(index, 3:5, data.frame(a = 1:3, b = "x", c = 1))), "column \"b\" is not numeric")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, info = deparse(case[[1]]))
  }
  expect_identical(index_size(index), 2L)
  expect_identical(file_bytes(directory), before)
})

test_that("values beyond a float kind's range are refused; i8 and b1 take any finite value", {
  # A value the kind holds may still be refused for the distances it would
  # overflow: the range is checked first, then the norm.
  range <- function(case) {
    sprintf("row 1 cannot be stored: %s is beyond the finite range of %s", format(case$value, digits = 15),
            case$scalar)
  }
  norm <- function(case) {
    sprintf("row 1 cannot be stored: its Euclidean norm %s is beyond", format(sqrt(case$value^2 + 1), digits = 6))
  }
  cases <- list(
    list(scalar = "f32", value = 1e300, refused = range),
    list(scalar = "bf16", value = 3.4e38, refused = norm),
    list(scalar = "bf16", value = 3.5e38, refused = range),
    list(scalar = "bf16", value = 2^59, refused = NULL),
    list(scalar = "f16", value = -65504, refused = NULL),
    list(scalar = "f16", value = -65505, refused = range),
    list(scalar = "f64", value = 1e300, refused = norm),
    list(scalar = "i8", value = 1e300, refused = NULL),
    list(scalar = "b1", value = -1e300, refused = NULL)
  )
  for (case in cases) {
    index <- index_open(scratch_directory(), 3, scalar = case$scalar,
                        metric = if (case$scalar == "b1") "hamming" else "l2sq")
    add <- quote(index_add(index, 1, c(case$value, 0, 1)))
    if (!is.null(case$refused)) {
      expect_error(eval(add), case$refused(case), fixed = TRUE, info = case$scalar)
      expect_identical(index_size(index), 0L)
    } else {
      eval(add)
      expect_true(all(is.finite(index_get(index, 1))), info = case$scalar)
    }
  }
})

test_that("the engine converts into each storage kind and back", {
  values <- c(0.1, -2, 3, 0)
  cases <- list(
    list(scalar = "f64", metric = "l2sq", expected = values),
    list(scalar = "f32", metric = "l2sq", expected = c(0.100000001490116, -2, 3, 0)),
    list(scalar = "f16", metric = "l2sq", expected = c(0.0999755859375, -2, 3, 0)),
    list(scalar = "bf16", metric = "l2sq", expected = c(0.099609375, -2, 3, 0)),
    list(scalar = "i8", metric = "cos", expected = trunc(values / sqrt(sum(values^2)) * 127) / 127),
    list(scalar = "b1", metric = "hamming", expected = c(1, 0, 1, 0))
  )
  for (case in cases) {
    index <- index_open(scratch_directory(), 4, scalar = case$scalar, metric = case$metric)
    index_add(index, 5, values)
    expect_equal(index_get(index, c(5, 6)), rbind(case$expected, NA), tolerance = 1e-12,
                 ignore_attr = TRUE, info = case$scalar)
  }
  bits <- index_open(scratch_directory(), 3, scalar = "b1", metric = "hamming")
  index_add(bits, 1:2, rbind(c(TRUE, FALSE, TRUE), c(FALSE, FALSE, TRUE)))
  expect_identical(index_get(bits, 1:2), rbind(c(1, 0, 1), c(0, 0, 1)))
})

test_that("a failed save leaves the previous file's bytes and the index in memory as they were", {
  skip_on_os("windows")
  directory <- scratch_directory()
  index <- index_open(directory, 32)
  set.seed(4)
  index_add(index, 1:10, matrix(rnorm(320), ncol = 32))
  index_close(index)
  before <- file_bytes(directory)
  # A file size limit makes the save's writes fail with EFBIG, as a full disk
  # would; SIGXFSZ is ignored so that the write reports it instead of killing.
  script <- child_script(c(
    sprintf("index <- index_open(%s)", deparse(directory)),
    "queries <- { set.seed(5); matrix(rnorm(96), ncol = 32) }",
    "expected <- index_search(index, queries, k = 5, threads = 1)",
    "message <- tryCatch({ index_add(index, 11:5010, matrix(rnorm(5000 * 32), ncol = 32), threads = 2); 'saved' },",
    "                    error = conditionMessage)",
    "cat(message, '\\n')",
    "cat(index_size(index), identical(index_search(index, queries, k = 5, threads = 1), expected), '\\n')"
  ))
  limit <- ceiling(length(before) / 512) + 8
  output <- suppressWarnings(system2("sh", c("-c", shQuote(sprintf("trap '' XFSZ; ulimit -f %d; exec %s %s",
                                                                 limit, rscript(), script))),
                                     stdout = TRUE, stderr = TRUE))
  expect_match(output, "^Failed to save index: .*the index is as it was before the call", all = FALSE)
  expect_identical(trimws(tail(output, 1)), "10 TRUE")
  expect_identical(file_bytes(directory), before)
  expect_length(list.files(directory, pattern = "tmp"), 0L)
})

test_that("a change whose save fails after the directory was moved away leaves the index as it was", {
  skip_on_os("windows")
  set.seed(6)
  vectors <- matrix(rnorm(40 * 8), ncol = 8)
  queries <- matrix(rnorm(5 * 8), ncol = 8)
  changes <- list(
    add = function(index) index_add(index, 101:120, matrix(rnorm(20 * 8), ncol = 8)),
    remove = function(index) index_remove(index, 1:10),
    rename = function(index) index_rename(index, 1:5, 201:205),
    compact = function(index) index_compact(index, threads = 1)
  )
  for (change in names(changes)) {
    directory <- scratch_directory()
    index <- index_open(directory, 8, metric = "l2sq")
    index_add(index, 1:40, vectors)
    index_remove(index, 31:35)
    expected <- index_search(index, queries, k = 5, threads = 1)
    moved <- paste0(directory, "-moved")
    expect_true(file.rename(directory, moved))
    withr::defer(unlink(moved, recursive = TRUE))
    expect_error(changes[[change]](index), "the index is as it was before the call", fixed = TRUE,
                 info = change)
    expect_identical(index_size(index), 35L, label = change)
    expect_identical(index_contains(index, c(1, 40, 101, 201)), c(TRUE, TRUE, FALSE, FALSE), label = change)
    expect_identical(index_search(index, queries, k = 5, threads = 1), expected, label = change)
    # Back in place, the directory takes the next change as usual.
    expect_true(file.rename(moved, directory))
    index_remove(index, 40)
    index_close(index)
    expect_identical(index_size(index_open(directory)), 34L, label = change)
  }
  # A deleted directory takes its file's name along, not the file itself.
  directory <- scratch_directory()
  index <- index_open(directory, 8, metric = "l2sq")
  index_add(index, 1:40, vectors)
  unlink(directory, recursive = TRUE)
  expect_error(changes$add(index), "the index is as it was before the call", fixed = TRUE)
  expect_identical(index_size(index), 40L)
  expect_equal(index_get(index, 1:40), vectors, tolerance = 1e-6, ignore_attr = TRUE)
})

test_that("an interrupted batch is rolled back and leaves the file as it was", {
  skip_on_os("windows")
  skip_on_cran()
  directory <- scratch_directory()
  index <- index_open(directory, 16)
  index_add(index, 0, rep(1, 16))
  index_close(index)
  before <- file_bytes(directory)
  marker <- withr::local_tempfile()
  output <- withr::local_tempfile()
  script <- child_script(c(
    sprintf("index <- index_open(%s)", deparse(directory)),
    "vectors <- matrix(runif(300000 * 16), ncol = 16)",
    sprintf("writeLines(as.character(Sys.getpid()), %s)", deparse(marker)),
    "outcome <- tryCatch({ index_add(index, seq_len(300000), vectors, threads = 1); 'finished' },",
    "                    interrupt = function(condition) 'interrupted')",
    "cat(outcome, index_size(index), '\\n')"
  ))
  system2(rscript(), script, stdout = output, stderr = output, wait = FALSE)
  deadline <- Sys.time() + 60
  while (!file.exists(marker) || length(readLines(marker, warn = FALSE)) == 0L) {
    if (Sys.time() > deadline) stop("the child R process did not start")
    Sys.sleep(0.1)
  }
  Sys.sleep(1)
  tools::pskill(as.integer(readLines(marker)), tools::SIGINT)
  while (!any(grepl("^(interrupted|finished)", readLines(output, warn = FALSE)))) {
    if (Sys.time() > deadline) stop("the child R process did not end")
    Sys.sleep(0.1)
  }
  expect_identical(trimws(grep("^(interrupted|finished)", readLines(output), value = TRUE)), "interrupted 1")
  expect_identical(file_bytes(directory), before)
})

test_that("a long search or compaction answers an interrupt at once and leaves the index and file as they were", {
  skip_on_os("windows")
  skip_on_cran()
  directory <- scratch_directory()
  set.seed(9)
  index <- index_open(directory, 32, metric = "l2sq", connectivity = 8, expansion_add = 16)
  index_add(index, 1:20000, matrix(runif(20000 * 32), ncol = 32), threads = 4)
  index_remove(index, 1:100)
  index_close(index)
  before <- file_bytes(directory)
  # Each call would run for a minute or more: an exhaustive search breadth
  # for thousands of queries, a rebuild with a wide insertion breadth.
  calls <- list(
    search = "index_search(index, matrix(runif(6000 * 32), ncol = 32), k = 10, expansion = 20000, threads = 1)",
    compact = "index_compact(index, threads = 1)"
  )
  for (name in names(calls)) {
    child <- spawn_child(c(
      sprintf("index <- index_open(%s, expansion_add = 5000)", deparse(directory)),
      "shown <- format(index)",
      "ready()",
      sprintf("outcome <- tryCatch({ %s; 'finished' }, interrupt = function(condition) 'interrupted')", calls[[name]]),
      "cat(outcome, index_size(index), identical(format(index), shown), '\\n')"
    ))
    Sys.sleep(1)
    tools::pskill(child$pid, tools::SIGINT)
    expect_identical(await_line(child, "^(interrupted|finished)", 20), "interrupted 19900 TRUE", label = name)
    expect_identical(file_bytes(directory), before, label = name)
  }
})

test_that("a batch saves the same file bytes on any number of threads and on every kernel set", {
  set.seed(11)
  start <- matrix(rnorm(150 * 12), ncol = 12)
  vectors <- matrix(rnorm(1200 * 12), ncol = 12)
  widest <- distance_kernels()
  withr::defer(distance_kernels(widest))
  build <- function(threads, kernel_set) {
    directory <- scratch_directory()
    index <- index_open(directory, 12, metric = "l2sq")
    index_add(index, 1:150, start, threads = 1, progress = FALSE)
    index_remove(index, seq(1, 150, by = 6))
    distance_kernels(kernel_set)
    index_add(index, 1000:2199, vectors, threads = threads, progress = FALSE)
    distance_kernels(widest)
    expect_identical(index_size(index), 150L - 25L + 1200L)
    bytes <- file_bytes(directory)
    index_close(index)
    bytes
  }
  reference <- build(1, "serial")
  for (kernel_set in unique(c("serial", widest))) {
    for (threads in c(1, 3, 8)) {
      expect_identical(build(threads, kernel_set), reference, info = paste(kernel_set, threads))
    }
  }
  expect_match(format(index_open(scratch_directory(), 3)), "builds are reproducible")
})

test_that("a matrix added or searched is freed by the next collection once dropped", {
  vector_cells <- function() gc()[2L, "used"]
  index <- index_open(NULL, dimension = 50)
  withr::local_seed(5)
  base <- vector_cells()
  # Each call ends by settling a native job that read the matrix.
  calls <- list(
    add = function(rows) index_add(index, seq_len(nrow(rows)), rows, threads = 2),
    search = function(rows) index_search(index, rows, k = 3, threads = 2),
    exact = function(rows) exact_search(rows[1:10, ], rows, k = 3, threads = 2)
  )
  for (call in names(calls)) {
    rows <- matrix(runif(20000 * 50), ncol = 50)
    calls[[call]](rows)
    rm(rows)
    # One collection: the million cells of the matrix are gone.
    expect_lt(vector_cells() - base, 5e5, label = call)
  }
})
