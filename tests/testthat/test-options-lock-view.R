# Metrics and storage kinds kept in the file, the writer's lock, views, and
# the operations by id.

option_cases <- list(
  list(metric = "cos", scalar = "f32", multi = FALSE),
  list(metric = "ip", scalar = "f64", multi = TRUE),
  list(metric = "l2sq", scalar = "f16", multi = FALSE),
  list(metric = "pearson", scalar = "bf16", multi = FALSE),
  list(metric = "divergence", scalar = "f32", multi = FALSE),
  list(metric = "haversine", scalar = "f64", multi = FALSE),
  list(metric = "cos", scalar = "i8", multi = FALSE),
  list(metric = "hamming", scalar = "b1", multi = TRUE),
  list(metric = "tanimoto", scalar = "b1", multi = FALSE),
  list(metric = "sorensen", scalar = "b1", multi = FALSE),
  list(metric = "jaccard", scalar = "b1", multi = FALSE)
)

test_that("every metric and storage kind survives a reopening in a fresh R process", {
  set.seed(6)
  vectors <- matrix(runif(60 * 2, 1, 50), ncol = 2)
  directories <- character()
  expected <- list()
  for (case in option_cases) {
    directory <- scratch_directory()
    index <- index_open(directory, 2, metric = case$metric, scalar = case$scalar, connectivity = 6,
                        multi = case$multi)
    index_add(index, seq_len(nrow(vectors)), vectors, threads = 2)
    expected[[length(expected) + 1L]] <- index_search(index, vectors[1:4, ], k = 3, threads = 1)
    index_close(index)
    directories <- c(directories, directory)
  }
  saved <- withr::local_tempfile(fileext = ".rds")
  saveRDS(list(directories = directories, expected = expected, queries = vectors[1:4, ]), saved)
  output <- in_fresh_r(c(
    "library(davururorir)",
    sprintf("saved <- readRDS(%s)", deparse(saved)),
    "for (i in seq_along(saved$directories)) {",
    "  index <- index_open(saved$directories[i])",
    "  info <- davururorir:::index_info(index)",
    "  same <- identical(index_search(index, saved$queries, k = 3, threads = 1), saved$expected[[i]])",
    "  cat(index$metric, index$scalar, info$connectivity, info$multi, same, '\\n')",
    "}"
  ))
  wanted <- vapply(option_cases, function(case) {
    paste(case$metric, case$scalar, 6, case$multi, TRUE)
  }, character(1))
  expect_identical(trimws(tail(output, length(option_cases))), wanted)
})

test_that("an explicit option that contradicts the file is refused naming both values", {
  directory <- scratch_directory()
  index <- index_open(directory, 2, metric = "l2sq", scalar = "f16", connectivity = 8, multi = TRUE)
  index_add(index, 1, c(1, 2))
  index_close(index)
  cases <- list(
    list(quote(index_open(directory, 2, metric = "cos")), "`metric` is \"cos\", but the index in '%s' was made with metric = \"l2sq\"."),
    list(quote(index_open(directory, 2, scalar = "f32")), "`scalar` is \"f32\", but the index in '%s' was made with scalar = \"f16\"."),
    list(quote(index_open(directory, 2, connectivity = 16)), "`connectivity` is 16, but the index in '%s' was made with connectivity = 8."),
    list(quote(index_open(directory, 2, multi = FALSE)), "`multi` is FALSE, but the index in '%s' was made with multi = TRUE.")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), sprintf(case[[2]], directory), fixed = TRUE, info = deparse(case[[1]]))
  }
  # Refusals release the lock; agreeing options and new expansions are fine.
  again <- index_open(directory, 2, metric = "l2sq", scalar = "f16", expansion_search = 10)
  expect_identical(davururorir:::index_info(again)$expansion_search, 10)
})

test_that("bad options are refused naming the argument", {
  directory <- scratch_directory()
  cases <- list(
    list(quote(index_open(directory, 2, metric = "chebyshev")), "`metric` must be one of"),
    list(quote(index_open(directory, 2, metric = c("cos", "ip"))), "`metric` must be one of"),
    list(quote(index_open(directory, 2, scalar = "float")), "`scalar` must be one of"),
    list(quote(index_open(directory, 2, connectivity = 1)), "`connectivity`"),
    list(quote(index_open(directory, 2, expansion_add = 0)), "`expansion_add`"),
    list(quote(index_open(directory, 2, expansion_search = 1.5)), "`expansion_search`"),
    list(quote(index_open(directory, 2, multi = NA)), "`multi`"),
    list(quote(index_open(directory)), "`dimension` is needed"),
    list(quote(index_open(directory, 2, metric = "haversine", scalar = "f16")), "`metric`: \"haversine\" cannot measure"),
    list(quote(index_open(directory, 1, metric = "haversine")), "`dimension` must be 2 for `metric` \"haversine\""),
    list(quote(index_open(directory, 3, metric = "haversine")), "`dimension` must be 2 for `metric` \"haversine\""),
    list(quote(exact_search(matrix(1, 2, 3), c(1, 1, 1), metric = "haversine")), "`dimension` must be 2"),
    list(quote(index_open(directory, 2, metric = "l2sq", scalar = "b1")), "`metric`: \"l2sq\" cannot measure"),
    list(quote(index_view(directory)), "holds no saved index"),
    list(quote(exact_search(matrix(1, 2, 2), c(1, 1), metric = "l1")), "`metric` must be one of"),
    list(quote(exact_search(1:4, c(1, 1))), "`dataset` must be a numeric matrix"),
    list(quote(exact_search(matrix(1, 2, 2), c(1, 1, 1))), "`query` must have length 2"),
    list(quote(index_search(index_open(directory, 2), c(1, 1), expansion = 0)), "`expansion`"),
    list(quote(index_search(index_open(directory, 2), c(1, 1), exclude = NA)), "`exclude`")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, info = deparse(case[[1]]))
    gc()
  }
})

test_that("metric names are taken in any case, kept in lower case, and near misses get the name meant", {
  directory <- scratch_directory()
  index <- index_open(directory, 2, metric = "Euclidean")
  expect_identical(index$metric, "euclidean")
  index_add(index, 1:3, rbind(c(0, 0), c(3, 4), c(1, 0)))
  index_close(index)
  expect_identical(index_open(directory, metric = "EUCLIDEAN")$metric, "euclidean")
  expect_identical(index_view(directory, metric = "Euclidean")$metric, "euclidean")
  expect_identical(exact_search(rbind(c(0, 0), c(3, 4)), c(0, 0), k = 2, metric = "Euclidean", threads = 1),
                   exact_search(rbind(c(0, 0), c(3, 4)), c(0, 0), k = 2, threads = 1))
  expect_identical(knn_graph(rbind(c(1, 0), c(0, 1), c(1, 1)), k = 2, metric = "Cosine", threads = 1),
                   knn_graph(rbind(c(1, 0), c(0, 1), c(1, 1)), k = 2, metric = "cosine", threads = 1))
  cases <- list(list(metric = "l2", meant = "euclidean"), list(metric = "L2", meant = "euclidean"),
                list(metric = "eucledian", meant = "euclidean"), list(metric = "cosin", meant = "cosine"),
                list(metric = "angular", meant = "cosine"), list(metric = "dot", meant = "ip"),
                list(metric = "l2sqr", meant = "l2sq"))
  for (case in cases) {
    expect_error(index_open(NULL, 2, metric = case$metric),
                 sprintf('`metric` must be one of "euclidean", "cosine", "cos", "ip", "l2sq", "haversine", %s',
                         '"divergence", "pearson", "jaccard", "hamming", "tanimoto", "sorensen"'),
                 fixed = TRUE, info = case$metric)
    expect_error(index_open(NULL, 2, metric = case$metric),
                 sprintf('not "%s"; did you mean "%s"?', case$metric, case$meant), fixed = TRUE, info = case$metric)
  }
  expect_error(index_open(NULL, 2, metric = "zzzzzz"), 'not "zzzzzz"\\.$')
  expect_error(index_open(NULL, 2, metric = "l2"), 'did you mean "euclidean"\\?$')
})

test_that("one writer per directory: another process is refused, views work, and a close frees it", {
  directory <- scratch_directory()
  index <- index_open(directory, 2)
  index_add(index, 1:2, rbind(c(1, 0), c(0, 1)))
  second <- child_script(c(
    sprintf("directory <- %s", deparse(directory)),
    "cat(tryCatch({ index_open(directory); 'opened' }, error = conditionMessage), '\\n')",
    "cat(index_search(index_view(directory), c(1, 0.1), k = 1)$ids, '\\n')"
  ))
  output <- system2(rscript(), second, stdout = TRUE, stderr = TRUE)
  expect_match(output[1], sprintf("The index in '%s' is open for writing elsewhere", directory), fixed = TRUE)
  expect_identical(trimws(output[2]), "1")
  expect_error(index_open(directory, 2), "is open for writing elsewhere", fixed = TRUE)
  expect_identical(index_size(index), 2L)

  index_close(index)
  expect_error(index_size(index), "`index` was closed by index_close()", fixed = TRUE)
  expect_error(index_add(index, 3, c(1, 1)), "`index` was closed by index_close()", fixed = TRUE)
  expect_silent(index_close(index))
  output <- system2(rscript(), second, stdout = TRUE, stderr = TRUE)
  expect_identical(trimws(output[1]), "opened")
})

test_that("a deleted lock file keeps a second writer out, here and in another process", {
  directory <- scratch_directory()
  index <- index_open(directory, 2)
  index_add(index, 1, c(1, 2))
  expect_true(file.remove(file.path(directory, "index.lock")))
  expect_error(index_open(directory), "is open for writing elsewhere", fixed = TRUE)
  other <- child_script(sprintf("cat(tryCatch({ index_open(%s); 'opened' }, error = conditionMessage), '\\n')",
                                deparse(directory)))
  expect_match(system2(rscript(), other, stdout = TRUE, stderr = TRUE), "is open for writing elsewhere",
               fixed = TRUE, all = FALSE)
  index_add(index, 2, c(2, 1))
  index_close(index)
  expect_identical(trimws(system2(rscript(), other, stdout = TRUE, stderr = TRUE)), "opened")
  expect_identical(index_size(index_open(directory)), 2L)
})

test_that("a forked process cannot change an inherited writer, and holds no lock after the close or the opener's death", {
  skip_on_os("windows")
  skip_on_cran()
  directory <- scratch_directory()
  index <- index_open(directory, 2)
  index_add(index, 1:2, rbind(c(1, 0), c(0, 1)))
  before <- file_bytes(directory)
  child <- parallel::mcparallel({
    changes <- list(quote(index_add(index, 3, c(1, 1))), quote(index_remove(index, 1)),
                    quote(index_rename(index, 1, 9)), quote(index_compact(index, threads = 1)))
    list(messages = vapply(changes, function(change) {
      tryCatch({ eval(change); "changed" }, error = conditionMessage)
    }, character(1)), found = index_search(index, c(1, 0.1), k = 1)$ids)
  })
  outcome <- parallel::mccollect(child)[[1]]
  expect_match(outcome$messages, sprintf("`index` was opened for writing by process %d", Sys.getpid()),
               fixed = TRUE)
  expect_match(outcome$messages, "Open '.*' with index_open\\(\\) in this process")
  expect_identical(outcome$found, 1L)
  expect_identical(file_bytes(directory), before)
  expect_identical(index_size(index), 2L)

  # A child that lives on past the parent's close keeps no lock: the
  # directory opens again at once, in this process and in another.
  sleeper <- parallel::mcparallel(Sys.sleep(30))
  withr::defer(tools::pskill(sleeper$pid, tools::SIGKILL))
  index_close(index)
  reopened <- index_open(directory)
  expect_identical(index_size(reopened), 2L)
  index_close(reopened)
  other <- child_script(sprintf("cat(tryCatch({ index_open(%s); 'opened' }, error = conditionMessage), '\\n')",
                                deparse(directory)))
  expect_identical(trimws(system2(rscript(), other, stdout = TRUE, stderr = TRUE)), "opened")

  # An opener killed while a process it forked lives on leaves no lock either.
  sleeper_pid <- withr::local_tempfile()
  opener <- spawn_child(c(
    sprintf("index <- index_open(%s)", deparse(directory)),
    "sleeper <- parallel::mcparallel(Sys.sleep(60))",
    sprintf("writeLines(as.character(sleeper$pid), %s)", deparse(sleeper_pid)),
    "ready()",
    "Sys.sleep(60)"
  ))
  withr::defer(tools::pskill(as.integer(readLines(sleeper_pid)), tools::SIGKILL))
  tools::pskill(opener$pid, tools::SIGKILL)
  Sys.sleep(0.5)
  expect_identical(index_size(index_open(directory)), 2L)
})

test_that("a handle dropped by R releases the lock through its finalizer", {
  directory <- scratch_directory()
  local(index_open(directory, 2))
  invisible(gc())
  expect_s3_class(index_open(directory, 2), "quorvex_index")
})

test_that("the writer removes temporary files that interrupted saves left", {
  directory <- scratch_directory()
  index <- index_open(directory, 2)
  index_add(index, 1, c(1, 2))
  index_close(index)
  leftovers <- file.path(directory, c("index.quorvex.tmp-a1B2c3", "index.quorvex.tmp-zzzzzz",
                                      "index.quorvex.digest.tmp-Q9w8e7"))
  kept <- file.path(directory, c("index.quorvex.tmp-long-name", "notes.txt"))
  file.create(c(leftovers, kept))
  view <- index_view(directory)
  expect_true(all(file.exists(leftovers)))
  index <- index_open(directory)
  expect_false(any(file.exists(leftovers)))
  expect_true(all(file.exists(kept)))
})

test_that("a view answers as the loaded index and refuses changes", {
  directory <- scratch_directory()
  set.seed(7)
  vectors <- matrix(rnorm(500 * 6), ncol = 6)
  index <- index_open(directory, 6, metric = "l2sq", scalar = "f16")
  index_add(index, 1:500, vectors, threads = 2)
  view <- index_view(directory)
  expect_true(view$read_only)
  expect_identical(index_search(view, vectors[1:20, ], k = 5, threads = 2),
                   index_search(index, vectors[1:20, ], k = 5, threads = 2))
  expect_identical(index_get(view, 1:3), index_get(index, 1:3))
  for (change in list(quote(index_add(view, 501, vectors[1, ])), quote(index_remove(view, 1)),
                      quote(index_rename(view, 1, 600)))) {
    expect_error(eval(change), "`index` is a read-only view of", fixed = TRUE, info = deparse(change))
  }
  expect_identical(index_size(view), 500L)
})

test_that("a file whose metric code names no metric is refused by both openers, naming the code", {
  directory <- scratch_directory()
  index <- index_open(directory, 2, metric = "l2sq")
  index_add(index, 1:3, matrix(as.numeric(1:6), ncol = 2))
  index_close(index)
  bytes <- file_bytes(directory)
  counts <- readBin(bytes[1:8], "integer", n = 2, size = 4, endian = "little")
  metric_at <- 8 + counts[1] * counts[2] + 13 + 1
  expect_identical(bytes[metric_at], charToRaw("e"))
  bytes[metric_at] <- charToRaw("z")
  writeBin(bytes, file.path(directory, "index.quorvex"))
  # The edit no longer matches the digest saved beside the file, which the
  # loading opener checks first; the view names the code at once.
  expect_error(index_open(directory), "does not match its digest", fixed = TRUE)
  expect_error(index_view(directory), "its file names metric code 122, which is no metric", fixed = TRUE)
  # A file without a digest, as an earlier version wrote it, is refused by both naming the code.
  file.remove(file.path(directory, "index.quorvex.digest"))
  for (opening in list(quote(index_open(directory)), quote(index_view(directory)))) {
    expect_error(eval(opening), "its file names metric code 122, which is no metric", fixed = TRUE,
                 info = deparse(opening))
  }
})

test_that("remove, rename, contains and get work by id and save once per call", {
  directory <- scratch_directory()
  index <- index_open(directory, 2, metric = "l2sq")
  index_add(index, 1:4, rbind(c(1, 0), c(0, 1), c(1, 1), c(2, 2)))
  before <- file_bytes(directory)
  expect_identical(index_remove(index, c(2, 9)), 1)
  expect_false(identical(file_bytes(directory), before))
  expect_identical(index_contains(index, 1:4), c(TRUE, FALSE, TRUE, TRUE))
  expect_identical(index_rename(index, c(1, 3), c(10, 30)), 2)
  expect_identical(index_get(index, c(10, 1, 30)), rbind(c(1, 0), NA, c(1, 1)))
  expect_identical(index_search(index, c(1, 0), k = 1)$ids, 10L)
  expect_error(index_rename(index, 4, 10), "`to`: id 10 (element 1) is already in the index", fixed = TRUE)
  expect_error(index_rename(index, 4:5, 1), "`from` and `to` must have the same length", fixed = TRUE)
  expect_error(index_remove(index, -1), "`ids`", fixed = TRUE)
  index_close(index)
  again <- index_open(directory)
  expect_identical(index_contains(again, c(1, 2, 3, 4, 10, 30)), c(FALSE, FALSE, FALSE, TRUE, TRUE, TRUE))

  several <- index_open(scratch_directory(), 2, multi = TRUE)
  index_add(several, c(5, 5, 6), rbind(c(1, 0), c(0, 1), c(1, 1)))
  expect_identical(index_size(several), 3L)
  expect_identical(index_remove(several, 5), 2)
  expect_identical(index_size(several), 1L)
})

test_that("an id renamed to itself keeps its vectors and writes nothing", {
  directory <- scratch_directory()
  index <- index_open(directory, 2, metric = "l2sq")
  index_add(index, 1:3, rbind(c(1, 0), c(0, 1), c(1, 1)))
  before <- file_bytes(directory)
  written <- file.mtime(file.path(directory, "index.quorvex"))
  Sys.sleep(0.01)
  expect_identical(index_rename(index, 1, 1), 1)
  expect_identical(index_rename(index, c(2, 3, 7), c(2, 3, 7)), 2)
  expect_identical(file_bytes(directory), before)
  expect_identical(file.mtime(file.path(directory, "index.quorvex")), written)
  expect_identical(index_get(index, 1:3), rbind(c(1, 0), c(0, 1), c(1, 1)))
  # Mixed with a real rename, the call moves the others and saves once.
  expect_identical(index_rename(index, c(1, 2), c(1, 20)), 2)
  expect_identical(index_contains(index, c(1, 2, 20)), c(TRUE, FALSE, TRUE))

  several <- index_open(scratch_directory(), 2, multi = TRUE)
  index_add(several, c(5, 5, 6), rbind(c(1, 0), c(0, 1), c(1, 1)))
  expect_identical(index_rename(several, 5, 5), 2)
  expect_identical(index_size(several), 3L)
})

test_that("exact search gives 1-based rows and the distances an index of the kind measures", {
  set.seed(8)
  dataset <- matrix(rnorm(40 * 5), ncol = 5)
  queries <- matrix(rnorm(6 * 5), ncol = 5)
  squared <- outer(seq_len(6), seq_len(40), Vectorize(function(q, d) sum((queries[q, ] - dataset[d, ])^2)))
  exact <- exact_search(dataset, queries, k = 3, metric = "l2sq", scalar = "f64", threads = 2)
  expect_identical(exact$ids, t(apply(squared, 1, order))[, 1:3])
  expect_equal(exact$distances, t(apply(squared, 1, sort))[, 1:3], tolerance = 1e-6)
  expect_warning(all_rows <- exact_search(dataset, queries[1, ], k = 50, metric = "l2sq", threads = 1),
                 "`k` (50) is larger than the dataset's 40 vectors", fixed = TRUE)
  expect_identical(all_rows$ids, order(squared[1, ]))
  for (scalar in c("f32", "f16", "bf16", "i8")) {
    index <- index_open(scratch_directory(), 5, metric = "cos", scalar = scalar, expansion_search = 100)
    index_add(index, seq_len(40), dataset, threads = 1)
    expect_identical(exact_search(dataset, queries, k = 1, metric = "cos", scalar = scalar, threads = 2)$distances,
                     index_search(index, queries, k = 1, threads = 1)$distances, info = scalar)
  }
})

test_that("a view refused by a memory limit gives the system's reason", {
  skip_on_os("windows")
  skip_on_cran()
  directory <- scratch_directory()
  index <- index_open(directory, 2)
  index_add(index, 1:3, rbind(c(1, 0), c(0, 1), c(1, 1)))
  index_close(index)
  # Bytes past the stream are ignored by a view, but mapped: a sparse 8 GB
  # file cannot be mapped under a 2 GB address-space limit.
  path <- file.path(directory, "index.quorvex")
  expect_identical(system2("truncate", c("-s", "8G", shQuote(path))), 0L)
  script <- child_script(sprintf("cat(tryCatch({ index_view(%s); 'viewed' }, error = conditionMessage), '\\n')",
                                 deparse(directory)))
  output <- suppressWarnings(system2("sh", c("-c", shQuote(sprintf("ulimit -v 2097152; exec %s %s", rscript(),
                                                                   script))), stdout = TRUE, stderr = TRUE))
  expect_match(output, "Failed to view index: View the map failed! (Cannot allocate memory)", fixed = TRUE,
               all = FALSE)
})
