skip_if_not_installed("future")

local_plan <- function(..., env = parent.frame()) {
  previous <- future::plan(...)
  withr::defer(future::plan(previous), envir = env)
}

# Four shards of 4-dimension vectors, ids 0 to 399, 100 per shard.
filled_shards <- function(directory = scratch_directory(env = parent.frame())) {
  sharded <- shards_open(directory, shards = 4, dimension = 4, metric = "l2sq")
  withr::with_seed(3, shards_add(sharded, 0:399, matrix(runif(1600), ncol = 4), threads = 1))
  sharded
}

test_that("a shard whose directory or file is gone, or whose file is damaged, is refused for additions and searches", {
  local_plan(future::sequential)
  damages <- list(
    "file lost" = function(shard) unlink(file.path(shard, "index.quorvex")),
    "directory lost" = function(shard) unlink(shard, recursive = TRUE),
    "file damaged" = function(shard) {
      path <- file.path(shard, "index.quorvex")
      bytes <- readBin(path, "raw", file.size(path))
      bytes[seq(9, length(bytes), by = 7)] <- as.raw(0xA5)
      writeBin(bytes, path)
    }
  )
  advice <- c("file lost" = "Restore the file from a copy", "directory lost" = "Restore it, with its files",
              "file damaged" = "restore the file from a copy")
  for (damage in names(damages)) {
    sharded <- filled_shards()
    shard <- sharded$directories[2]
    damages[[damage]](shard)
    left <- if (file.exists(file.path(shard, "index.quorvex"))) file_bytes(shard)

    # Ids 401, 405 go to shard 2, ids 400 and 402 to shards 1 and 3.
    failure <- expect_error(shards_add(sharded, 400:402, matrix(0.5, 3, 4)), class = "quorvex_shard_error")
    expect_identical(failure$failed, 2L, label = damage)
    expect_match(failure$messages, advice[[damage]], fixed = TRUE, label = damage)
    expect_identical(dir.exists(shard), damage != "directory lost", label = damage)
    expect_identical(if (file.exists(file.path(shard, "index.quorvex"))) file_bytes(shard), left, label = damage)

    for (call in list(quote(shards_search(sharded, rep(0.5, 4), k = 3)), quote(shards_size(sharded)),
                      quote(shards_contains(sharded, 401L)), quote(shards_exact_search(sharded, rep(0.5, 4))))) {
      failure <- expect_error(eval(call), class = "quorvex_shard_error")
      expect_identical(failure$failed, 2L, label = paste(damage, deparse(call)))
    }
  }

  # Following the advice for a lost file gives the shard up and lets it start
  # afresh.
  sharded <- filled_shards()
  unlink(file.path(sharded$directories[2], "index.quorvex"))
  unlink(file.path(sharded$directories[2], "stamp"))
  shards_add(sharded, 401L, rep(0.5, 4))
  expect_identical(shards_size(sharded, per_shard = TRUE), c(100, 1, 100, 100))
})

test_that("a handle whose shape contradicts the shard files is refused by the workers", {
  local_plan(future::sequential)
  sharded <- filled_shards()
  # A handle travels as a plain list and can be altered on the way.
  altered <- sharded
  altered$metric <- "cos"
  failure <- expect_error(shards_search(altered, rep(0.5, 4), k = 3), class = "quorvex_shard_error")
  expect_identical(failure$failed, 1:4)
  expect_match(failure$messages[1], "measured by l2sq, but the sharded index was opened with .* Metric: cos")
})

# Sets the current plan again, which replaces its workers, a dead one too.
restart_plan <- function() {
  current <- future::plan()
  future::plan(current)
}

# The process ids of the plan's `count` workers, asked at once so that each
# answers for itself.
worker_pids <- function(count) {
  asked <- lapply(seq_len(count), function(i) future::future({ Sys.sleep(1); Sys.getpid() }, seed = NULL))
  unique(vapply(asked, future::value, numeric(1)))
}

# Kills process `pid` once every file of `files` exists, from a shell of its
# own, while this process waits in a sharded call.
kill_when_present <- function(pid, files, delay = 0.3) {
  tests <- paste(sprintf("[ -e '%s' ]", files), collapse = " && ")
  system2("sh", c("-c", shQuote(sprintf("for i in $(seq 1 1200); do if %s; then sleep %s; kill -9 %d; exit; fi; sleep 0.05; done",
                                        tests, delay, pid))), wait = FALSE)
}

test_that("a worker killed during an addition fails its shard only, after the others finished, and the retry succeeds", {
  skip_on_os("windows")
  skip_on_cran()
  local_plan(future::multisession, workers = 2)
  pids <- worker_pids(2)
  skip_if(length(pids) != 2L, "the plan's two workers could not be told apart")
  sharded <- shards_open(scratch_directory(), shards = 2, dimension = 16)
  count <- 60000
  vectors <- withr::with_seed(5, matrix(runif(count * 16), ncol = 16))
  ids <- seq_len(count)
  kill_when_present(pids[1], file.path(sharded$directories, "index.lock"))
  failure <- expect_error(shards_add(sharded, ids, vectors, threads = 1), class = "quorvex_shard_error")
  expect_length(failure$failed, 1L)
  expect_identical(failure$lost, failure$failed)
  expect_match(failure$messages, "worker process dies")
  # The other shard took its rows before the error was raised; the killed
  # one kept its (absent) file. A plan with a dead worker is set again, as
  # the documented recipe does.
  restart_plan()
  survivor <- setdiff(1:2, failure$failed)
  sizes <- shards_size(sharded, per_shard = TRUE)
  expect_identical(sizes[survivor], count / 2)
  expect_identical(sizes[failure$failed], 0)

  # The rest of the documented recipe.
  again <- shards_route(sharded, ids) %in% failure$failed
  shards_add(sharded, ids[again], vectors[again, , drop = FALSE], threads = 1)
  expect_identical(shards_size(sharded, per_shard = TRUE), c(count / 2, count / 2))
  expect_identical(shards_search(sharded, vectors[7, ], k = 1)$ids, 7L)
})

test_that("a dead worker fails a search with the shards' error rather than a bare future error", {
  skip_on_os("windows")
  skip_on_cran()
  local_plan(future::multisession, workers = 2)
  sharded <- shards_open(scratch_directory(), shards = 2, dimension = 4, metric = "l2sq")
  withr::with_seed(6, shards_add(sharded, 1:200, matrix(runif(800), ncol = 4), threads = 1))
  pids <- worker_pids(2)
  skip_if(length(pids) != 2L, "the plan's two workers could not be told apart")
  tools::pskill(pids[1], tools::SIGKILL)
  Sys.sleep(0.5)
  failure <- expect_error(shards_search(sharded, rep(0.5, 4), k = 3), class = "quorvex_shard_error")
  expect_identical(failure$lost, failure$failed)
  expect_match(conditionMessage(failure), "must be set again with plan()", fixed = TRUE)
  # Once the plan is set again, the same call answers.
  restart_plan()
  expect_identical(dim(shards_search(sharded, rbind(rep(0.5, 4)), k = 3)$ids), c(1L, 3L))
})
