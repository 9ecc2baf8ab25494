# Inputs a careless or hostile caller can give: each is refused with a
# message that names the argument, and none reaches the engine or aborts R.

test_that("queries are held to the storage kind's range in every function that takes them", {
  skip_if_not_installed("future.apply")
  f32 <- index_open(scratch_directory(), 2, metric = "l2sq")
  index_add(f32, 1:3, rbind(c(1, 0), c(0, 1), c(1, 1)))
  view <- index_view(f32$directory)
  f16 <- index_open(scratch_directory(), 2, metric = "l2sq", scalar = "f16")
  index_add(f16, 1:3, rbind(c(1, 0), c(0, 1), c(1, 1)))
  sharded <- shards_open(scratch_directory(), shards = 2, dimension = 2, metric = "l2sq")
  shards_add(sharded, 1:3, rbind(c(1, 0), c(0, 1), c(1, 1)))
  beyond_f32 <- "`query`: row 1 cannot be searched: 1e+39 is beyond the finite range of f32 storage"
  cases <- list(
    list(quote(index_search(f32, c(1e39, 0))), beyond_f32),
    list(quote(index_search(f32, rbind(c(1, 0), c(0, -1e39)))), "`query`: row 2 cannot be searched"),
    list(quote(index_search(view, c(1e39, 0))), beyond_f32),
    list(quote(index_search(f16, c(70000, 0))), "70000 is beyond the finite range of f16 storage"),
    list(quote(index_search(f32, c(NA, 0))), "`query`: row 1 cannot be searched: it holds NA"),
    list(quote(index_search(f32, c(NaN, 0))), "`query`: row 1 cannot be searched: it holds NaN"),
    list(quote(index_search(f32, c(-Inf, 0))), "`query`: row 1 cannot be searched: it holds -Inf"),
    list(quote(index_tune(f32, c(0, 1e39))), "`queries`: row 1 cannot be searched: 1e+39 is beyond"),
    list(quote(exact_search(rbind(c(1, 0)), c(1e39, 0), k = 1, scalar = "f32")), beyond_f32),
    list(quote(exact_search(rbind(c(1, 0)), c(1e5, 0), k = 1, scalar = "f16")), "beyond the finite range of f16"),
    list(quote(shards_search(sharded, c(1e39, 0))), beyond_f32),
    list(quote(shards_exact_search(sharded, c(1e39, 0))), beyond_f32),
    list(quote(shards_search(sharded, c(NaN, 0))), "it holds NaN")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, info = deparse(case[[1]]))
  }
  # i8 scales each vector to unit length and b1 keeps signs: any finite query fits.
  for (scalar in c("i8", "b1")) {
    metric <- if (scalar == "b1") "hamming" else "cos"
    index <- index_open(scratch_directory(), 2, metric = metric, scalar = scalar)
    index_add(index, 1:2, rbind(c(1, 0), c(0, 1)))
    expect_identical(index_search(index, c(1e100, 0), k = 1)$ids, 1L, label = scalar)
  }
})

test_that("damaged objects are refused naming the argument", {
  skip_if_not_installed("future.apply")
  index <- index_open(scratch_directory(), 2)
  sharded <- shards_open(scratch_directory(), shards = 2, dimension = 2)
  damaged_index <- function(field, value) {
    copy <- index
    copy[field] <- list(value)
    copy
  }
  damaged_shards <- function(field, value) {
    copy <- sharded
    copy[field] <- list(value)
    copy
  }
  index_message <- "`index` is a damaged quorvex_index object"
  cases <- list(
    list(quote(index_size(structure(list(), class = "quorvex_index"))), index_message),
    list(quote(index_search(damaged_index("state", NULL), c(1, 2))), index_message),
    list(quote(index_add(damaged_index("dimension", "2"), 1, c(1, 2))), index_message),
    list(quote(index_get(damaged_index("scalar", "f8"), 1)), index_message),
    list(quote(index_close(damaged_index("directory", c("a", "b")))), index_message),
    list(quote(shards_add(structure(list(), class = "quorvex_shards"), 1, c(1, 2))),
         "`index` is a damaged sharded index: its field `directory`"),
    list(quote(shards_size(damaged_shards("shards", NULL))), "its field `shards` is missing or invalid"),
    list(quote(shards_search(damaged_shards("directories", "one"), c(1, 2))), "its field `directories`"),
    list(quote(shards_add(damaged_shards("dimension", 0), 1, c(1, 2))), "its field `dimension`"),
    list(quote(shards_search(damaged_shards("metric", NA_character_), c(1, 2))), "its field `metric`"),
    list(quote(shards_remove(damaged_shards("expansion_add", -1), 1)), "its field `expansion_add`"),
    list(quote(exact_search(matrix(numeric(), 3, 0), numeric(), k = 1)), "`dataset` must have at least one column"),
    list(quote(exact_search(data.frame(row.names = 1:3), numeric(), k = 1)), "`dataset` must have at least one column")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, info = deparse(case[[1]]))
  }
  expect_identical(index_size(index), 0L)
})

test_that("an index object holding another external pointer is refused, not followed", {
  # Followed, such a pointer aborts R, so the calls run in a child process.
  output <- in_fresh_r(c(
    "library(davururorir)",
    "index <- index_open(tempfile(), 2)",
    "closed <- index_open(tempfile(), 2)",
    "index_close(closed)",
    "pointers <- list(routine = davururorir:::`_davururorir_cpp_index_size`$address,",
    "                 closed = closed$state$closed)",
    "for (name in names(pointers)) {",
    "  forged <- index",
    "  forged$state <- new.env()",
    "  forged$state$handle <- pointers[[name]]",
    "  for (call in list(quote(index_size(forged)), quote(index_search(forged, c(1, 2))),",
    "                    quote(index_add(forged, 1, c(1, 2))), quote(index_close(forged)))) {",
    "    cat(name, tryCatch({ eval(call); 'accepted' }, error = conditionMessage), '\\n')",
    "  }",
    "}",
    "cat('alive', index_size(index), '\\n')"
  ))
  refused <- grep("^(routine|closed) ", output, value = TRUE)
  expect_length(refused, 8L)
  expect_match(refused, "`index` holds an external pointer that is not an index handle", fixed = TRUE)
  expect_identical(trimws(tail(output, 1)), "alive 0")
})

test_that("the manifest's fields are range-checked when a sharded index is reopened", {
  skip_if_not_installed("future.apply")
  directory <- scratch_directory()
  sharded <- shards_open(directory, shards = 2, dimension = 2)
  shards_add(sharded, 1:4, rbind(c(1, 0), c(0, 1), c(1, 1), c(2, 1)))
  manifest <- file.path(directory, "shards.dcf")
  original <- readLines(manifest)
  cases <- list(
    list("Shards", "0", "has Shards: 0, which must be from 1 to 65536"),
    list("Shards", "70000", "has Shards: 70000, which must be from 1 to 65536"),
    list("Dimension", "-3", "has Dimension: -3, which must be from 1 to 2147483647"),
    list("Connectivity", "1", "has Connectivity: 1, which must be from 2 to 65535"),
    list("ExpansionSearch", "0", "has ExpansionSearch: 0"),
    list("Format", "0", "has Format: 0"),
    list("Metric", "euclid", "has Metric: euclid and Scalar: f32; one of them names no known metric"),
    list("Scalar", "f8", "has Metric: euclidean and Scalar: f8"),
    # Held against the shard directories and files.
    list("Shards", "1", "has Shards: 1, but '"),
    list("Shards", "1.9", "has Shards: 1.9, which is not a whole number"),
    list("Dimension", "5", "has Dimension: 5, but the index file of shard 1 ("),
    list("Metric", "cos", "has Metric: cos, but the index file of shard 1 ("),
    list("Scalar", "f16", "has Scalar: f16, but the index file of shard 1 (")
  )
  for (case in cases) {
    writeLines(sub(sprintf("^%s: .*", case[[1]]), sprintf("%s: %s", case[[1]], case[[2]]), original), manifest)
    expect_error(shards_open(directory), case[[3]], fixed = TRUE, info = paste(case[[1]], case[[2]]))
  }
  writeLines(original, manifest)
  expect_identical(shards_size(shards_open(directory)), 4)
})

test_that("anything but a regular file named index.quorvex is refused without waiting", {
  skip_on_os("windows")
  skip_if(!nzchar(Sys.which("timeout")) || !nzchar(Sys.which("mkfifo")), "needs timeout and mkfifo")
  # A FIFO opened for reading waits for a writer; the child process is
  # bounded in time so that a wait fails the test instead of hanging it.
  fifo <- scratch_directory()
  expect_identical(system2("mkfifo", file.path(fifo, "index.quorvex")), 0L)
  nested <- scratch_directory()
  dir.create(file.path(nested, "index.quorvex"))
  output <- system2("timeout", c("60", rscript(), child_script(c(
    sprintf("for (directory in c(%s, %s)) {", deparse(fifo), deparse(nested)),
    "  for (call in list(quote(index_view(directory)), quote(index_open(directory, 2)))) {",
    "    cat(tryCatch({ eval(call); 'opened' }, error = conditionMessage), '\\n')",
    "  }",
    "}"
  ))), stdout = TRUE, stderr = TRUE)
  expect_null(attr(output, "status"))
  expect_length(output, 4L)
  expect_match(output, "^`directory`: '.*/index.quorvex' is not a regular file")
})

test_that("vectors whose distances would overflow 32-bit floats, bit metrics over numbers and needless options are refused", {
  far <- rbind(c(0, 0), c(3e19, 0), c(1e20, 0))
  euclidean <- index_open(NULL, 2)
  index_add(euclidean, 1:2, rbind(c(0, 0), c(1e18, 0)))
  sq8 <- index_open(NULL, 2, metric = "l2sq", traversal = "sq8")
  index_add(sq8, 1:2, rbind(c(0, 0), c(1, 0)))
  pearson <- index_open(NULL, 4, metric = "pearson", scalar = "f64")
  overflow <- "the largest for which `metric`"
  x <- matrix(runif(200), ncol = 4)
  cases <- list(
    list(quote(exact_search(far, c(2e20, 0), k = 3)), "`dataset`: row 2 cannot be stored: its Euclidean norm 3e+19"),
    list(quote(exact_search(far, c(2e20, 0), k = 3, scalar = "f64")), "`dataset`: row 2 cannot be stored"),
    list(quote(exact_search(far[1, , drop = FALSE], c(2e20, 0), k = 1, metric = "ip")),
         "`query`: row 1 cannot be searched: its Euclidean norm 2e+20"),
    list(quote(index_add(euclidean, 3, c(2e19, 0))), "`vectors`: row 1 cannot be stored"),
    list(quote(index_search(euclidean, c(0, 5e18))), "`query`: row 1 cannot be searched"),
    list(quote(index_search(sq8, c(5e18, 0))), overflow),
    list(quote(index_search_radius(euclidean, c(0, 5e18), radius = 1)), overflow),
    list(quote(index_add(pearson, 1, c(1e9, 0, 0, 0))), "`metric` \"pearson\""),
    list(quote(index_open(NULL, 3, metric = "hamming", scalar = "f32")),
         '`scalar` must be "b1" for `metric` "hamming", which compares bits, not "f32".'),
    list(quote(exact_search(x, x, metric = "tanimoto", scalar = "f64")), '`scalar` must be "b1" for `metric` "tanimoto"'),
    list(quote(knn_graph(x, metric = "jaccard", scalar = "i8")), '`scalar` must be "b1" for `metric` "jaccard"'),
    list(quote(knn_graph(matrix(numeric(0), 5, 0))), "`x` must have at least one column"),
    list(quote(knn_graph(data.frame(row.names = 1:5))), "`x` must have at least one column")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, info = deparse(case[[1]]))
  }
  # Norms up to the limit still measure, finitely and in order.
  near <- rbind(c(0, 0), c(3e17, 0), c(1e18, 0))
  found <- exact_search(near, c(1e18, 0), k = 3, threads = 1)
  expect_identical(found$ids, c(3L, 2L, 1L))
  expect_true(all(is.finite(found$distances)))

  # Bit metrics choose bit storage, and take logical matrices for it.
  bits <- index_open(NULL, 3, metric = "hamming")
  expect_identical(bits$scalar, "b1")
  logical_rows <- matrix(runif(60) > 0.5, ncol = 6)
  graph <- knn_graph(logical_rows, k = 3, metric = "hamming", threads = 1)
  exact <- knn_graph(logical_rows, k = 3, metric = "hamming", scalar = "b1", threads = 1, exact = TRUE)
  expect_identical(dim(graph$idx), c(10L, 3L))
  expect_identical(graph$dist[, 1], rep(0, 10))
  expect_equal(sort(graph$dist[, 3]), sort(exact$dist[, 3]))

  # `k` capped at the rows sets the default breadth, never the `k` asked for.
  expect_warning(capped <- knn_graph(x, k = 1e9, threads = 1), "`k` (1,000,000,000) is larger", fixed = TRUE)
  expect_identical(dim(capped$idx), c(50L, 50L))
  # BiocNeighbors' own backends answer points without columns, all at
  # distance 0 from one another, and so does its backend here.
  if (requireNamespace("BiocNeighbors", quietly = TRUE)) {
    found <- BiocNeighbors::findKNN(matrix(numeric(0), 5, 0), k = 2, BNPARAM = QuorvexParam())
    expect_identical(found$distance, matrix(0, 5, 2))
    expect_false(any(found$index == seq_len(5)))
  }
})

test_that("an index kept in memory and restored by readRDS() says why it is empty", {
  index <- index_open(NULL, 2)
  index_add(index, 1, c(1, 0))
  path <- withr::local_tempfile(fileext = ".rds")
  saveRDS(index, path)
  restored <- readRDS(path)
  expect_error(index_size(restored), "`index` was kept in memory only, and a copy of it made by saveRDS()",
               fixed = TRUE)
  expect_error(index_size(restored), "index_save(index, directory)", fixed = TRUE)
  expect_identical(index_size(index), 1L)
})

test_that("breadths and re-rank depths beyond the index take no more than the index holds", {
  skip_if_not(file.exists("/proc/self/status"))
  resident_mib <- function() {
    status <- readLines("/proc/self/status")
    as.numeric(gsub("[^0-9]", "", grep("^VmRSS:", status, value = TRUE))) / 1024
  }
  withr::local_seed(30)
  vectors <- matrix(rnorm(100 * 8), ncol = 8)
  queries <- matrix(rnorm(5 * 8), ncol = 8)
  index <- index_open(scratch_directory(), 8, metric = "l2sq")
  index_add(index, 1:100, vectors)
  largest <- .Machine$integer.max
  cases <- list(
    list(traversal = "exact", depth = 0, expansion = largest),
    list(traversal = "sq8", depth = largest, expansion = NULL),
    list(traversal = "sq8", depth = largest, expansion = largest)
  )
  before <- resident_mib()
  for (case in cases) {
    index_traversal(index, case$traversal, rerank_depth = 0)
    as_wide <- index_search(index, queries, k = 10, expansion = 100, threads = 2)
    index_traversal(index, rerank_depth = case$depth)
    label <- paste(case$traversal, case$depth, format(case$expansion))
    expect_identical(index_search(index, queries, k = 10, expansion = case$expansion, threads = 2), as_wide,
                     label = label)
    expect_identical(index_search_radius(index, queries[1, ], radius = 1e30, expansion = largest),
                     index_search_radius(index, queries[1, ], radius = 1e30, exact = TRUE), label = label)
  }
  # A beam as wide as the 100 vectors already builds what any wider one does.
  wide <- index_open(scratch_directory(), 8, metric = "l2sq", expansion_add = largest)
  index_add(wide, 1:100, vectors)
  index_traversal(index, "exact", rerank_depth = 0)
  expect_identical(index_search(wide, queries, k = 10, threads = 2), index_search(index, queries, k = 10, threads = 2))
  expect_lt(resident_mib() - before, 200)
})
