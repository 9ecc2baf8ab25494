skip_if_not_installed("future")
skip_if_not_installed("future.apply")

# Sets a future plan for the calling test and puts the previous one back
# when the test ends (which also stops the plan's workers).
local_plan <- function(..., env = parent.frame()) {
  previous <- future::plan(...)
  withr::defer(future::plan(previous), envir = env)
}

shard_data <- function() {
  withr::local_seed(16)
  list(ids = sort(sample.int(1000000L, 2000L)), vectors = matrix(rnorm(2000 * 12), ncol = 12),
       queries = matrix(rnorm(60 * 12), ncol = 12))
}

build_shards <- function(directory, data) {
  sharded <- shards_open(directory, shards = 4, dimension = 12, metric = "l2sq")
  # One thread per shard builds the same graph on every plan.
  shards_add(sharded, data$ids, data$vectors, threads = 1)
  sharded
}

test_that("sharded search agrees under sequential and multisession plans, finds the exact neighbours and sees removals", {
  skip_on_cran()
  data <- shard_data()
  sequential_directory <- scratch_directory()
  parallel_directory <- scratch_directory()

  local_plan(future::sequential)
  built_in_sequence <- build_shards(sequential_directory, data)
  approximate <- shards_search(built_in_sequence, data$queries, k = 10)
  exact <- shards_exact_search(built_in_sequence, data$queries, k = 10)

  # The exact search over the shards is the exact search over all the data.
  whole <- exact_search(data$vectors, data$queries, k = 10, metric = "l2sq", threads = 1)
  expect_identical(exact$ids, matrix(data$ids[whole$ids], nrow = nrow(data$queries)))
  expect_identical(exact$distances, whole$distances)
  expect_gte(recall(approximate$ids, exact$ids), 0.95)

  local_plan(future::multisession, workers = 2)
  built_in_parallel <- build_shards(parallel_directory, data)
  expect_identical(shards_search(built_in_parallel, data$queries, k = 10), approximate)
  expect_identical(shards_search(built_in_sequence, data$queries, k = 10), approximate)
  expect_identical(shards_exact_search(built_in_parallel, data$queries, k = 10), exact)
  # Queries this large reach the workers through a file in the directory,
  # which goes once the call ends.
  expect_identical(list.files(built_in_parallel$directory, pattern = "^queries"), character())
  expect_identical(shards_size(built_in_parallel, per_shard = TRUE),
                   as.double(tabulate(data$ids %% 4 + 1, nbins = 4)))

  # Every id is in the shard the rule names and in no other.
  route <- shards_route(built_in_parallel, data$ids)
  expect_identical(route, as.integer(data$ids %% 4) + 1L)
  for (shard in 1:4) {
    view <- index_view(built_in_parallel$directories[shard])
    expect_true(all(index_contains(view, data$ids[route == shard])))
    expect_false(any(index_contains(view, data$ids[route != shard])))
    index_close(view)
  }
  absent <- setdiff(0:50, data$ids)
  expect_identical(shards_contains(built_in_parallel, c(absent, data$ids)),
                   rep(c(FALSE, TRUE), c(length(absent), length(data$ids))))

  # The workers hold views from the searches above; a removal replaces the
  # files, and the next search must see it.
  nearest <- unique(approximate$ids[, 1])
  expect_identical(shards_remove(built_in_parallel, nearest), as.double(length(nearest)))
  after <- shards_search(built_in_parallel, data$queries, k = 10)
  expect_false(any(after$ids %in% nearest))
  expect_false(any(shards_contains(built_in_parallel, nearest)))
  expect_identical(shards_size(built_in_parallel), 2000 - length(nearest))
  expect_false(any(shards_exact_search(built_in_parallel, data$queries, k = 10)$ids %in% nearest))
})

test_that("one query vector gives vectors, and shards without vectors give no neighbours", {
  local_plan(future::sequential)
  sharded <- shards_open(scratch_directory(), shards = 3, dimension = 2, metric = "l2sq")
  expect_warning(none <- shards_search(sharded, c(1, 1), k = 4), "larger than the shards' 0 vectors", fixed = TRUE)
  expect_identical(none, list(ids = integer(), distances = double()))
  expect_identical(shards_size(sharded), 0)
  shards_add(sharded, c(3L, 7L), rbind(c(1, 1), c(2, 2)))
  expect_warning(found <- shards_search(sharded, c(1.1, 1), k = 4), "2 neighbours per query", fixed = TRUE)
  expect_identical(found$ids, c(3L, 7L))
  expect_equal(found$distances, c(0.01, 1.81), tolerance = 1e-6)
  expect_identical(dim(shards_search(sharded, rbind(c(1, 1)), k = 1)$ids), c(1L, 1L))
  two <- shards_search(sharded, rbind(c(2, 2), c(1, 1)), k = 2)
  expect_identical(two$ids, rbind(c(7L, 3L), c(3L, 7L)))
  expect_output(print(sharded), "3 shards of 2-dimension vectors.*2 of 3 shards saved")
  overview <- summary(sharded)
  expect_identical(overview$sizes, c(1, 1, 0))
  expect_identical(overview$size, 2)
  expect_identical(overview$saved, 2L)
  expect_output(print(overview), "size +2\nper_shard +0 to 1 \\(median 1\\).*saved +2 of 3 shards")
})

test_that("equal distances from different shards are ordered by id", {
  local_plan(future::sequential)
  sharded <- shards_open(scratch_directory(), shards = 4, dimension = 2, metric = "l2sq")
  shards_add(sharded, c(13L, 2L, 7L, 4L, 20L), rbind(c(1, 0), c(0, 1), c(-1, 0), c(0, -1), c(5, 5)))
  expect_identical(shards_search(sharded, c(0, 0), k = 5)$ids, c(2L, 4L, 7L, 13L, 20L))
})

test_that("a failed shard keeps its file and names itself, while the other shards keep their additions", {
  local_plan(future::sequential)
  sharded <- shards_open(scratch_directory(), shards = 4, dimension = 2)
  shards_add(sharded, 1:8, matrix(seq_len(16), ncol = 2))
  before <- lapply(sharded$directories, file_bytes)

  # Id 5 is stored in shard 2 already, and another writer holds shard 3.
  writer <- index_open(sharded$directories[3])
  on.exit(index_close(writer), add = TRUE)
  failure <- expect_error(shards_add(sharded, c(9L, 5L, 10L, 11L, 12L), matrix(1:10, ncol = 2)),
                          class = "quorvex_shard_error")
  expect_identical(failure$failed, 2:3)
  expect_identical(failure$directories, sharded$directories[2:3])
  expect_match(conditionMessage(failure), "Adding vectors failed in shards 2, 3.", fixed = TRUE)
  expect_match(failure$messages[1], "id 5")
  expect_match(failure$messages[2], "open for writing elsewhere|lock")
  expect_identical(file_bytes(sharded$directories[2]), before[[2]])
  expect_identical(file_bytes(sharded$directories[3]), before[[3]])
  expect_identical(shards_contains(sharded, 9:12), c(FALSE, FALSE, TRUE, TRUE))

  index_close(writer)
  shards_add(sharded, c(9L, 10L), matrix(1:4, ncol = 2))
  expect_identical(shards_size(sharded), 12)
  expect_identical(shards_remove(sharded, c(2, 3, 99)), 2)
  expect_identical(shards_size(sharded, per_shard = TRUE), c(3, 3, 2, 2))
})

test_that("shards read their ids from their index files, and a failed first addition leaves a shard empty", {
  local_plan(future::sequential)
  sharded <- shards_open(scratch_directory(), shards = 2, dimension = 2, metric = "l2sq")

  # The addition fails inside index_add(), after the shard was marked as
  # written to; the mark goes with it, so the shard reads as empty, not lost.
  outcome <- davururorir:::shard_add_task(list(directory = sharded$directories[1], ids = 2L,
                                               vectors = matrix(1, 1, 3)),
                                          davururorir:::shard_settings(sharded), threads = 1L)
  expect_false(outcome$ok)
  expect_false(file.exists(file.path(sharded$directories[1], "stamp")))
  expect_identical(shards_size(sharded, per_shard = TRUE), c(0, 0))

  # Vectors added to a shard as an ordinary index are seen by every reader,
  # the exact search included.
  index <- index_open(sharded$directories[2], dimension = 2, metric = "l2sq")
  index_add(index, c(1L, 5L, 3L), rbind(c(0, 0), c(2, 2), c(1, 1)))
  index_close(index)
  shards_add(sharded, c(4L, 7L), rbind(c(0.5, 0.5), c(3, 3)))
  expect_identical(shards_exact_search(sharded, c(0, 0), k = 5)$ids, c(1L, 4L, 3L, 5L, 7L))
  expect_identical(shards_search(sharded, c(0, 0), k = 5)$ids, c(1L, 4L, 3L, 5L, 7L))
  expect_identical(shards_size(sharded, per_shard = TRUE), c(1, 4))
  expect_identical(list.files(sharded$directories[2]),
                   c("index.lock", "index.quorvex", "index.quorvex.digest", "stamp"))
})

test_that("a damaged or lost shard file makes searches fail naming that shard", {
  damages <- list(
    "cut short" = function(path) writeBin(readBin(path, "raw", file.size(path) %/% 2), path),
    "removed" = function(path) unlink(path)
  )
  local_plan(future::sequential)
  for (damage in names(damages)) {
    sharded <- shards_open(scratch_directory(), shards = 3, dimension = 4, metric = "l2sq")
    withr::with_seed(1, shards_add(sharded, 0:299, matrix(runif(1200), ncol = 4)))
    shards_search(sharded, rep(0.5, 4), k = 5)
    damages[[damage]](file.path(sharded$directories[2], "index.quorvex"))
    failure <- expect_error(shards_search(sharded, rep(0.5, 4), k = 5), class = "quorvex_shard_error")
    expect_identical(failure$failed, 2L, label = damage)
    expect_match(conditionMessage(failure), "Searching failed in shard 2.", fixed = TRUE)
    expect_error(shards_size(sharded), class = "quorvex_shard_error")
    # print() reads no shard, so a damaged one does not stop it.
    expect_output(print(sharded), "shards_size() counts the vectors", fixed = TRUE)
  }
})

test_that("a cut-short shard fails on worker processes too", {
  skip_on_cran()
  sharded <- shards_open(scratch_directory(), shards = 2, dimension = 3)
  local_plan(future::multisession, workers = 2)
  withr::with_seed(2, shards_add(sharded, 0:199, matrix(runif(600), ncol = 3)))
  shards_search(sharded, c(1, 2, 3), k = 3)
  path <- file.path(sharded$directories[1], "index.quorvex")
  writeBin(readBin(path, "raw", file.size(path) - 100), path)
  failure <- expect_error(shards_search(sharded, c(1, 2, 3), k = 3), class = "quorvex_shard_error")
  expect_identical(failure$failed, 1L)
})

test_that("reopening reads the manifest and refuses contradicting arguments", {
  local_plan(future::sequential)
  directory <- scratch_directory()
  sharded <- shards_open(directory, shards = 3, dimension = 5, metric = "ip", scalar = "f16",
                         connectivity = 8, expansion_search = 40)
  expect_true(file.exists(file.path(directory, "shards.dcf")))
  expect_identical(basename(sharded$directories), sprintf("shard-%04d", 1:3))
  expect_identical(shards_open(directory), sharded)
  expect_identical(shards_open(directory, expansion_search = 90)$expansion_search, 90L)

  contradictions <- list(list(shards = 4, message = "`shards` is 4, but .* shards = 3"),
                         list(dimension = 6, message = "`dimension` is 6, but .* dimension = 5"),
                         list(metric = "cos", message = '`metric` is "cos", but .* metric = "ip"'),
                         list(scalar = "f32", message = '`scalar` is "f32", but .* scalar = "f16"'),
                         list(connectivity = 16, message = "`connectivity` is 16, but .* connectivity = 8"))
  for (case in contradictions) {
    arguments <- case[names(case) != "message"]
    expect_error(do.call(shards_open, c(list(directory), arguments)), case$message)
  }

  unlink(sharded$directories[2], recursive = TRUE)
  expect_error(shards_open(directory), "lacks its shard directory 'shard-0002'")
  manifest <- file.path(directory, "shards.dcf")
  writeLines(sub("Routing: modulo", "Routing: hash", readLines(manifest)), manifest)
  expect_error(shards_open(directory), 'routing "hash"')
})

test_that("bad arguments are refused with a message naming them", {
  local_plan(future::sequential)
  fresh <- scratch_directory()
  ordinary <- scratch_directory()
  index <- index_open(ordinary, dimension = 2)
  index_add(index, 1, c(1, 2))
  index_close(index)
  cases <- list(
    list(quote(shards_open(fresh, dimension = 2)), "`shards` and `dimension` are needed"),
    list(quote(shards_open(fresh, shards = 0, dimension = 2)), "`shards` must be a single whole number"),
    list(quote(shards_open(fresh, shards = 2.5, dimension = 2)), "`shards` must be a single whole number"),
    list(quote(shards_open(fresh, shards = 2, dimension = 2, metric = "haversine", scalar = "f16")), "`metric`"),
    list(quote(shards_open(fresh, shards = 2, dimension = 2, scalar = "f8")), "`scalar` must be one of"),
    list(quote(shards_open(ordinary, shards = 2, dimension = 2)), "holds an ordinary index")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]])
  expect_false(file.exists(file.path(fresh, "shards.dcf")))

  sharded <- shards_open(fresh, shards = 2, dimension = 2)
  cases <- list(
    list(quote(shards_add(sharded, 1:2, c(1, 2))), "one id per row"),
    list(quote(shards_add(sharded, c(1, 1), rbind(c(1, 2), c(3, 4)))), "holds 1 twice"),
    list(quote(shards_add(sharded, -1, c(1, 2))), "`ids` must hold whole numbers"),
    list(quote(shards_add(sharded, 1)), "`vectors` is missing"),
    list(quote(shards_add(sharded, 1, c(1, 2, 3))), "`vectors` must have length 2"),
    list(quote(shards_add(sharded, 1, c(1, 2), threads = 0)), "`threads`"),
    list(quote(shards_search(sharded, c(1, 2), k = 0)), "`k` must be"),
    list(quote(shards_search(sharded, "a")), "`query` must be a numeric"),
    list(quote(shards_search(sharded, c(1, 2), expansion = -1)), "`expansion`"),
    list(quote(shards_remove(sharded, 2.5)), "`ids` must hold whole numbers"),
    list(quote(shards_size(sharded, per_shard = NA)), "`per_shard`"),
    list(quote(shards_size(list())), "`index` must be a sharded index")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]])
  expect_identical(shards_size(sharded), 0)
})

test_that("a cluster plan over localhost workers builds and searches the same shards", {
  skip_on_cran()
  workers <- local_localhost_workers(2L)
  data <- shard_data()

  local_plan(future::sequential)
  expected <- shards_search(build_shards(scratch_directory(), data), data$queries, k = 10)
  local_plan(future::cluster, workers = workers)
  expect_identical(shards_search(build_shards(scratch_directory(), data), data$queries, k = 10), expected)
})

test_that("exact search over shards measures the stored vectors, so i8 distances match the graph's", {
  local_plan(future::sequential)
  withr::local_seed(21)
  vectors <- matrix(rnorm(120 * 5), ncol = 5)
  queries <- matrix(rnorm(8 * 5), ncol = 5)
  for (scalar in c("i8", "f16")) {
    sharded <- shards_open(scratch_directory(), shards = 2, dimension = 5, metric = "cos", scalar = scalar,
                           expansion_search = 200)
    shards_add(sharded, 1:120, vectors, threads = 1)
    exact <- shards_exact_search(sharded, queries, k = 4, threads = 1)
    graph <- shards_search(sharded, queries, k = 4, threads = 1)
    expect_identical(exact$distances, graph$distances, info = scalar)
  }
})

test_that("a kill during a shard's first addition leaves the sharded index readable", {
  skip_on_os("windows")
  skip_on_cran()
  local_plan(future::sequential)
  directory <- scratch_directory()
  sharded <- shards_open(directory, shards = 2, dimension = 16)
  shards_add(sharded, 1, rep(1, 16))
  shard <- sharded$directories[1]
  # Shard 1 gets its first vectors (even ids) in one long addition, which is
  # killed while it runs: its lock file is there, its index file is not.
  child <- spawn_child(c(
    sprintf("sharded <- shards_open(%s)", deparse(directory)),
    "vectors <- matrix(runif(300000 * 16), ncol = 16)",
    "ready()",
    "shards_add(sharded, seq(0, by = 2, length.out = 300000), vectors)"
  ))
  deadline <- Sys.time() + 60
  while (!file.exists(file.path(shard, "index.lock")) && Sys.time() < deadline) Sys.sleep(0.02)
  Sys.sleep(0.5)
  tools::pskill(child$pid, tools::SIGKILL)
  Sys.sleep(0.5)
  expect_false(file.exists(file.path(shard, "index.quorvex")))
  expect_identical(shards_size(sharded, per_shard = TRUE), c(0, 1))
  expect_warning(found <- shards_search(sharded, rep(1, 16), k = 2), "larger than the shards' 1 vector")
  expect_identical(found$ids, 1L)
  shards_add(sharded, c(2, 4), rbind(rep(1, 16), rep(2, 16)))
  expect_identical(shards_size(sharded, per_shard = TRUE), c(2, 1))
})

test_that("sharded searches give Euclidean distances in the scale of exact_search", {
  local_plan(future::sequential)
  points <- rbind(c(0, 0), c(3, 4), c(1, 0), c(0, 2), c(5, 5))
  sharded <- shards_open(scratch_directory(), shards = 2, dimension = 2)
  shards_add(sharded, seq_len(nrow(points)), points)
  expected <- exact_search(points, c(0, 0), k = 4, threads = 1)
  expect_identical(shards_search(sharded, c(0, 0), k = 4, threads = 1), expected)
  expect_identical(shards_exact_search(sharded, c(0, 0), k = 4, threads = 1), expected)
  expect_identical(shards_search_radius(sharded, c(0, 0), radius = 2, threads = 1),
                   exact_search(points, c(0, 0), radius = 2, threads = 1))
})

test_that("each shard's default thread count shares the processors among the workers that run at once", {
  withr::local_options(davururorir.threads = NULL)
  cases <- list(
    # workers, tasks, processors, threads per shard
    list(1, 4, 16, 16L),
    list(4, 4, 16, 4L),
    list(3, 4, 16, 5L),
    list(8, 2, 16, 8L),
    list(32, 64, 16, 1L),
    list(Inf, 4, 16, 4L),
    list(2, 0, 16, 16L),
    list(4, 4, 2, 1L)
  )
  for (case in cases) {
    expect_identical(davururorir:::shard_threads(NULL, case[[2]], workers = case[[1]], processors = case[[3]]),
                     case[[4]], info = paste(case[1:3], collapse = ", "))
  }
  # An explicit count and the option are taken as they are.
  expect_identical(davururorir:::shard_threads(3, 4, workers = 4, processors = 16), 3L)
  withr::with_options(list(davururorir.threads = 6),
                      expect_identical(davururorir:::shard_threads(NULL, 4, workers = 4, processors = 16), 6L))

  local_plan(future::sequential)
  expect_identical(davururorir:::shard_threads(NULL, 4), davururorir:::resolve_threads(NULL))
  skip_on_cran()
  local_plan(future::multisession, workers = 2)
  expect_identical(davururorir:::plan_workers(), 2)
  expect_identical(davururorir:::shard_threads(NULL, 4, processors = 16), 8L)
})
