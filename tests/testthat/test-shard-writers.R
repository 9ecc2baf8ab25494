skip_if_not_installed("future")

settings_of <- function(sharded) davururorir:::shard_settings(sharded)

# Runs one shard task in `session` (a cluster node, or NULL for this
# process) and returns its outcome with the address of the writer that
# session keeps afterwards.
run_task <- function(session, task, work, settings, keep = 1L) {
  body <- function(task, work, settings, keep) {
    run <- get(task, envir = asNamespace("davururorir"))
    outcome <- if (task == "shard_add_task") run(work, settings, threads = 1L, keep = keep)
               else run(work, settings, keep = keep)
    kept <- get("writers", envir = asNamespace("davururorir"))$kept[[work$directory]]
    outcome$kept <- if (is.null(kept)) NA_character_ else utils::capture.output(print(kept$index$state$handle))
    outcome
  }
  if (is.null(session)) body(task, work, settings, keep)
  else parallel::clusterCall(session, body, task, work, settings, keep)[[1]]
}

# The additions and removals of the alternation test, as (session, task, ids).
alternation <- list(
  list("a", "shard_add_task", 1:30), list("b", "shard_add_task", 31:60),
  list("a", "shard_remove_task", c(2L, 40L)), list("b", "shard_add_task", 61:90),
  list("a", "shard_add_task", 91:120), list("a", "shard_add_task", 121:130),
  list("b", "shard_remove_task", c(95L, 125L)), list("a", "shard_add_task", 131:140)
)

test_that("two sessions taking turns on one shard get what one session would, and a session's own writer is reused", {
  skip_on_cran()
  sessions <- local_localhost_workers(2L)
  parallel::clusterEvalQ(sessions, library(davururorir))
  withr::local_seed(7)
  vectors <- matrix(rnorm(140 * 6), ncol = 6)
  turns <- shards_open(scratch_directory(), shards = 1, dimension = 6, metric = "l2sq")
  alone <- shards_open(scratch_directory(), shards = 1, dimension = 6, metric = "l2sq")
  kept <- character()
  for (step in alternation) {
    work_of <- function(sharded) {
      work <- list(directory = sharded$directories, ids = step[[3]])
      if (step[[2]] == "shard_add_task") work$vectors <- vectors[step[[3]], , drop = FALSE]
      work
    }
    session <- sessions[if (step[[1]] == "a") 1L else 2L]
    shared <- run_task(session, step[[2]], work_of(turns), settings_of(turns))
    single <- run_task(NULL, step[[2]], work_of(alone), settings_of(alone), keep = 0L)
    expect_true(shared$ok, info = shared$message)
    expect_identical(shared$value, single$value)
    kept <- c(kept, shared$kept)
    # The shard's lock is free between tasks, whoever keeps a writer.
    expect_no_error(index_close(index_open(turns$directories)))
  }
  expect_identical(file_bytes(turns$directories), file_bytes(alone$directories))
  expect_identical(shards_size(turns), 136)
  # Session a was handed the shard twice running (steps 5 and 6): the same
  # writer served both.
  expect_false(anyNA(kept))
  expect_identical(kept[5], kept[6])
})

test_that("a kept writer whose shard changed elsewhere is never used", {
  local_plan <- future::plan(future::sequential)
  withr::defer(future::plan(local_plan))
  withr::local_seed(8)
  vectors <- matrix(rnorm(60 * 4), ncol = 4)
  sharded <- shards_open(scratch_directory(), shards = 1, dimension = 4, metric = "l2sq")
  shard <- sharded$directories
  path <- file.path(shard, "index.quorvex")
  digest <- file.path(shard, "index.quorvex.digest")
  shards_add(sharded, 1:10, vectors[1:10, ])
  backup <- list(index = file_bytes(shard), digest = readBin(digest, "raw", file.size(digest)))
  changes <- list(
    # Another writer saves a new file over the kept writer's.
    written_elsewhere = function() {
      other <- index_open(shard)
      index_add(other, 41:45, vectors[41:45, ])
      index_close(other)
    },
    # A copy is written back in place: the inode stays, the contents go back.
    restored_in_place = function() {
      writeBin(backup$digest, digest)
      writeBin(backup$index, path)
    },
    # The shard is given up and made afresh, as its failure message tells.
    emptied = function() {
      unlink(shard, recursive = TRUE)
      dir.create(shard)
    }
  )
  for (change in names(changes)) {
    if (file.exists(path)) shards_remove(sharded, setdiff(seq_len(60), 1:10))
    shards_add(sharded, 11:20, vectors[11:20, ])
    changes[[change]]()
    before <- if (file.exists(path)) index_ids(index_view(shard)) else integer()
    shards_add(sharded, 21:25, vectors[21:25, ])
    view <- index_view(shard)
    expect_setequal(index_ids(view), c(before, 21:25))
    index_close(view)
  }
})

test_that("a worker keeps at most the writers its option allows", {
  local_plan <- future::plan(future::sequential)
  withr::defer(future::plan(local_plan))
  writers <- get("writers", envir = asNamespace("davururorir"))
  sharded <- shards_open(scratch_directory(), shards = 3, dimension = 2)
  ids <- 0:2
  for (keep in c(0L, 1L, 2L, 5L)) {
    withr::local_options(davururorir.kept_writers = keep)
    shards_add(sharded, ids, matrix(runif(6), ncol = 2))
    expect_identical(sum(startsWith(names(writers$kept), sharded$directory)), min(keep, 3L), info = keep)
    ids <- ids + 3L
  }
  withr::local_options(davururorir.kept_writers = -1)
  expect_error(shards_add(sharded, 100, c(1, 2)), "`options\\(davururorir.kept_writers\\)` must be")
  expect_identical(shards_size(sharded), 12)
})

test_that("a handle that gave up its claim refuses changes and saves until it takes the claim back", {
  directory <- scratch_directory()
  index <- index_open(directory, dimension = 2)
  index_add(index, 1:2, rbind(c(1, 0), c(0, 1)))
  handle <- davururorir:::handle_of(index)
  routine("release_claim")(handle)
  expect_error(index_add(index, 3, c(1, 1)), "gave up its claim")
  expect_error(index_save(index), "gave up its claim")
  other <- index_open(directory)
  expect_error(routine("reclaim")(handle), "open for writing elsewhere")
  index_close(other)
  expect_true(routine("reclaim")(handle))
  index_add(index, 3, c(1, 1))
  expect_identical(index_size(index), 3L)
  expect_error(routine("release_claim")(davururorir:::handle_of(index_view(directory))), "opened for writing")
  index_close(index)
})
