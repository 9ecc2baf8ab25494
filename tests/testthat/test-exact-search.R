# The exact search of R: conversions as an index stores, every thread, and a
# native search that stops when asked.

test_that("exact search converts every kind as an index stores it, at the kinds' limits too", {
  set.seed(23)
  # The float kinds' largest values would overflow the distances and are
  # refused; 2^58 in up to six columns stays within the norm they allow.
  for (largest in list(c(f64 = .Machine$double.xmax), c(f32 = 3.4028234663852886e38))) {
    expect_error(exact_search(rbind(c(largest, 0)), c(0, 1), k = 1, metric = "ip", scalar = names(largest)),
                 "`dataset`: row 1 cannot be stored: its Euclidean norm", fixed = TRUE)
  }
  limits <- list(
    f64 = c(2^58, -2^58, 4.9e-324, -0),
    f32 = c(2^58, -2^58, 1.401298464324817e-45, 1.1754943508222875e-38),
    bf16 = c(2^58, -2^58, 9.183549615799121e-41, -0),
    f16 = c(65504, -65504, 65500, 2^-24, -2^-25),
    i8 = c(1e300, -1e300, 1e-300, 127, -128),
    b1 = c(-0, 0, 1e-300, -1e-300, 5)
  )
  for (scalar in names(limits)) {
    dataset <- matrix(rnorm(150 * 6, sd = 3), ncol = 6)
    # Every limit value in several rows and columns, past the first tile of rows.
    cells <- sample(length(dataset), 40)
    dataset[cells] <- rep_len(limits[[scalar]], 40)
    queries <- rbind(diag(6), rnorm(6), -rnorm(6))
    metric <- if (scalar == "b1") "hamming" else "ip"
    index <- index_open(scratch_directory(), 6, metric = metric, scalar = scalar)
    index_add(index, seq_len(150), dataset, threads = 1)
    stored <- davururorir:::stored_exact_search(davururorir:::handle_of(index), queries, 150L, 2L)
    direct <- exact_search(dataset, queries, k = 150, metric = metric, scalar = scalar, threads = 3)
    expect_identical(direct$distances, stored$distances, info = scalar)
    expect_identical(direct$ids, stored$ids, info = scalar)
    index_close(index)
  }
})

test_that("exact search gives one answer on every thread count, over few and many queries", {
  set.seed(5)
  dataset <- matrix(rnorm(6000 * 20), ncol = 20)
  dataset[4000, ] <- dataset[10, ]
  for (rows in c(3L, 70L)) {
    queries <- rbind(dataset[10, ], matrix(rnorm((rows - 1L) * 20), ncol = 20))
    one <- exact_search(dataset, queries, k = 12, metric = "l2sq", threads = 1)
    expect_identical(one$ids[1, 1:2], c(10L, 4000L))
    for (threads in c(2L, 7L)) {
      expect_identical(exact_search(dataset, queries, k = 12, metric = "l2sq", threads = threads), one)
    }
  }
})

test_that("an aborted exact search stops its workers and gives no result", {
  set.seed(9)
  dataset <- matrix(runif(100000 * 64), ncol = 64)
  queries <- matrix(runif(20000 * 64), ncol = 64)
  call <- function(name, ...) .Call(getFromNamespace(paste0("_davururorir_cpp_", name), "davururorir"), ...)
  job <- call("exact_search", dataset, queries, 10L, FALSE, 0, 3L, 1L, 1L)
  expect_lt(call("job_wait", job, 0L)[1], nrow(queries))
  call("job_abort", job)
  done <- call("job_wait", job, 0L)[1]
  expect_lt(done, nrow(queries))
  expect_error(call("job_finish", job), "already ended")
  expect_error(call("job_finish", job), "already ended")
})

test_that("the exact search over shards measures the vectors as the shards store them", {
  skip_if_not_installed("future")
  skip_if_not_installed("future.apply")
  previous <- future::plan(future::sequential)
  withr::defer(future::plan(previous))
  set.seed(12)
  vectors <- matrix(rnorm(300 * 7), ncol = 7)
  queries <- matrix(rnorm(9 * 7), ncol = 7)
  for (scalar in c("i8", "f16")) {
    sharded <- shards_open(scratch_directory(), shards = 2, dimension = 7, metric = "l2sq", scalar = scalar)
    shards_add(sharded, seq_len(300), vectors)
    exact <- shards_exact_search(sharded, queries, k = 5)
    # The graph of so few vectors is searched exhaustively at this expansion,
    # and it measures the stored bytes as they are.
    graph <- shards_search(sharded, queries, k = 5, expansion = 400)
    expect_identical(exact$distances, graph$distances, info = scalar)
    expect_identical(exact$ids, graph$ids, info = scalar)
  }
})

test_that("exact search over an empty dataset or index ends at once with no neighbours", {
  expect_warning(
    empty <- exact_search(matrix(double(), 0, 3), rbind(c(1, 2, 3), c(0, 0, 1)), k = 4, metric = "l2sq"),
    "larger than the dataset's 0 vectors"
  )
  expect_identical(dim(empty$ids), c(2L, 0L))
  expect_identical(dim(empty$distances), c(2L, 0L))
  index <- index_open(scratch_directory(), 3, metric = "l2sq")
  stored <- davururorir:::stored_exact_search(davururorir:::handle_of(index), rbind(c(1, 2, 3)), 4L, 2L)
  expect_identical(dim(stored$ids), c(1L, 0L))
  index_close(index)
})

test_that("an interrupt stops a long exact search and reaches R's handlers", {
  skip_on_os("windows")
  skip_on_cran()
  # Half a minute of work on one thread; the interrupt comes a second after
  # the child is ready, and a search that noticed it only once finished would
  # end late. The parent sends it, as in the other interrupt tests.
  child <- spawn_child(c(
    "set.seed(2)",
    "x <- matrix(runif(40000 * 512), ncol = 512)",
    "ready()",
    "started <- Sys.time()",
    "r <- tryCatch(exact_search(x, x, k = 10, metric = 'l2sq', threads = 1), interrupt = function(e) 'interrupted')",
    "cat(if (identical(r, 'interrupted')) 'interrupted' else 'finished',",
    "    if (difftime(Sys.time(), started, units = 'secs') < 10) 'early' else 'late', '\\n')"
  ))
  Sys.sleep(1)
  tools::pskill(child$pid, tools::SIGINT)
  expect_identical(await_line(child, "^(interrupted|finished)", 60), "interrupted early")
})

test_that("an interrupt stops a long exact radius search, of a data set or of an index", {
  skip_on_os("windows")
  skip_on_cran()
  # Each would run for half a minute or more on one thread; an interrupt
  # noticed only at the end would come late.
  calls <- c(dataset = "exact_search(x, x, radius = 2, metric = 'l2sq', threads = 1)",
             index = "index_search_radius(index, x, radius = 2, exact = TRUE, threads = 1)")
  for (name in names(calls)) {
    child <- spawn_child(c(
      "set.seed(3)",
      "x <- matrix(runif(40000 * 256), ncol = 256)",
      "index <- index_open(NULL, 256, metric = 'l2sq', connectivity = 4, expansion_add = 8)",
      if (name == "index") "index_add(index, seq_len(nrow(x)), x, threads = 4)",
      "ready()",
      "started <- Sys.time()",
      sprintf("r <- tryCatch(%s, interrupt = function(e) 'interrupted')", calls[[name]]),
      "cat(if (identical(r, 'interrupted')) 'interrupted' else 'finished',",
      "    if (difftime(Sys.time(), started, units = 'secs') < 10) 'early' else 'late', '\\n')"
    ))
    Sys.sleep(1)
    tools::pskill(child$pid, tools::SIGINT)
    expect_identical(await_line(child, "^(interrupted|finished)", 120), "interrupted early", label = name)
  }
})

test_that("long searches draw a progress bar when asked, and none otherwise", {
  # cli's logging handler writes a line as each bar is made, whatever the
  # terminal; every call here runs for several polls of its job.
  withr::local_options(cli.progress_show_after = 0, cli.progress_handlers_only = "logger")
  set.seed(4)
  x <- matrix(runif(14000 * 64), ncol = 64)
  index <- index_open(NULL, 64, metric = "l2sq")
  index_add(index, seq_len(nrow(x)), x, progress = FALSE)
  calls <- list(
    search = function(progress) index_search(index, x, k = 5, expansion = 400, threads = 1, progress = progress),
    exact = function(progress) exact_search(x, x, k = 5, threads = 1, progress = progress),
    exact_radius = function(progress) exact_search(x, x, radius = 1, threads = 1, progress = progress),
    index_radius = function(progress) index_search_radius(index, x, 1, exact = TRUE, threads = 1,
                                                          progress = progress),
    knn_graph = function(progress) knn_graph(x, k = 5, exact = TRUE, threads = 1, progress = progress)
  )
  for (name in names(calls)) {
    shown <- utils::capture.output(with_bar <- calls[[name]](TRUE))
    expect_match(shown, "/14000 created", all = FALSE, label = name)
    expect_length(utils::capture.output(without <- calls[[name]](FALSE)), 0L)
    expect_identical(with_bar, without, label = name)
  }
  expect_error(index_search(index, x[1:2, ], progress = NA), "`progress`")
})
