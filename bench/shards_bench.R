# Measures sharded indexes against one index, and the figures a sizing plan
# needs.
#   Rscript bench/shards_bench.R [RESULTS_DIRECTORY]
# Part 1, Fashion-MNIST (60,000 training images as the data, 10,000 test
# images as queries, l2sq, f32): one index built and searched on WORKERS
# native threads, against WORKERS shards built and searched on a
# multisession plan of WORKERS worker processes (one native thread each), and
# the same shards on the sequential plan: build time, queries per second,
# recall@10 against exact_search(). Then the cost of one call of one query
# beside a trivial future_lapply() on the same plan (sequential,
# multisession of 4 and 8 workers, PSOCK cluster of 4), and the build's
# speed-up by workers at 784 (Fashion-MNIST) and 64 dimensions.
# Part 2, per-vector memory of a writer after one matrix addition (each in a
# fresh R process: its growth against its file) and the build rate, at 64
# and 784 dimensions in f32, f16 and i8, for the sizing table of
# docs/scale-out.md.
# Part 3, the main process's peak memory when shards_add() gets MAIN_ROWS
# (2,000,000) rows of 64 dimensions as a matrix and as row_file().
# Environment: FASHION_MNIST (the data's directory), WORKERS (4),
# SHARDS_BASE and SHARDS_QUERIES (how many training and test images),
# SIZING_COUNT_64 (100000) and SIZING_COUNT_784 (30000) vectors per sizing
# index, SIZING_THREADS (4), MAIN_ROWS.
# Writes shards-fashion-mnist.{md,csv}, shards-calls.{md,csv},
# shards-sizing.{md,csv} and shards-main-memory.md.

library(davururorir)
library(future)

arguments <- commandArgs(trailingOnly = TRUE)
results_directory <- if (length(arguments) > 0) arguments[1] else "bench/results"
bench_directory <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1]))
source(file.path(bench_directory, "fashion_mnist.R"))
source(file.path(bench_directory, "measures.R"))
workers <- as.integer(Sys.getenv("WORKERS", "4"))
base_count <- as.integer(Sys.getenv("SHARDS_BASE", "60000"))
query_count <- as.integer(Sys.getenv("SHARDS_QUERIES", "10000"))
sizing_counts <- c(`64` = as.integer(Sys.getenv("SIZING_COUNT_64", "100000")),
                   `784` = as.integer(Sys.getenv("SIZING_COUNT_784", "30000")))
main_rows <- as.integer(Sys.getenv("MAIN_ROWS", "2000000"))
sizing_threads <- as.integer(Sys.getenv("SIZING_THREADS", "4"))
k <- 10L
expansion <- 64L
dir.create(results_directory, recursive = TRUE, showWarnings = FALSE)

# Median seconds of `repeats` runs of `run()`.
median_seconds <- function(run, repeats) {
  median(vapply(seq_len(repeats), function(repeat_number) seconds(run()), numeric(1)))
}

load_average <- function() as.numeric(strsplit(readLines("/proc/loadavg"), " ")[[1]][1])

machine <- sprintf("%s, %d processors, load average %.1f at the start", R.version.string,
                   parallel::detectCores(), load_average())

# ---- Part 1: one index against shards on Fashion-MNIST ----------------------

base <- read_idx("train-images-idx3-ubyte.gz", base_count)
queries <- read_idx("t10k-images-idx3-ubyte.gz", query_count)
ids <- seq_len(nrow(base))
message(sprintf("Fashion-MNIST: %d vectors, %d queries, %d dimensions", nrow(base), nrow(queries), ncol(base)))

truth <- exact_search(base, queries, k = k, metric = "l2sq", threads = workers)$ids

one_directory <- tempfile("bench-one")
one <- index_open(one_directory, ncol(base), metric = "l2sq")
one_build <- seconds(index_add(one, ids, base, threads = workers, progress = FALSE))
one_search <- seconds(found <- index_search(one, queries, k = k, expansion = expansion, threads = workers))
one_recall <- recall_at_k(found$ids, truth)
one_batch <- c(`1` = median_seconds(function() index_search(one, queries[1, ], k = k, threads = 1), 50),
               `100` = median_seconds(function() index_search(one, queries[1:100, ], k = k, threads = workers), 20))
index_close(one)

shard_directory <- tempfile("bench-shards")
sharded <- shards_open(shard_directory, shards = workers, dimension = ncol(base), metric = "l2sq")

plan(multisession, workers = workers)
# Starting the workers is paid once per plan, not per call; a first small
# call pays it here so that the build time is the build's.
startup <- seconds(shards_size(sharded))
shards_build <- seconds(shards_add(sharded, ids, base, threads = 1))
# The first search opens the views in the workers.
first_search <- seconds(shards_search(sharded, queries[1:10, ], k = k, threads = 1))
shards_search_time <- seconds(found <- shards_search(sharded, queries, k = k, expansion = expansion, threads = 1))
shards_recall <- recall_at_k(found$ids, truth)
shards_batch <- c(`1` = median_seconds(function() shards_search(sharded, queries[1, ], k = k, threads = 1), 50),
                  `100` = median_seconds(function() shards_search(sharded, queries[1:100, ], k = k, threads = 1), 20))
exact_rows <- seq_len(min(1000L, nrow(queries)))
exact_time <- seconds(exact <- shards_exact_search(sharded, queries[exact_rows, , drop = FALSE], k = k, threads = 1))
exact_agrees <- identical(exact$ids, truth[exact_rows, , drop = FALSE])

plan(sequential)
sequential_search <- seconds(sequential_found <- shards_search(sharded, queries, k = k, expansion = expansion, threads = 1))
sequential_batch <- median_seconds(function() shards_search(sharded, queries[1, ], k = k, threads = 1), 50)
stopifnot(identical(sequential_found, found))

table <- data.frame(
  setup = c("one index", sprintf("%d shards, multisession, %d workers", workers, workers),
            sprintf("%d shards, sequential", workers)),
  native_threads = c(workers, 1L, 1L),
  build_seconds = c(one_build, shards_build, NA),
  search_seconds = c(one_search, shards_search_time, sequential_search),
  queries_per_second = nrow(queries) / c(one_search, shards_search_time, sequential_search),
  recall_at_10 = c(one_recall, shards_recall, recall_at_k(sequential_found$ids, truth)),
  batch_1_ms = 1000 * c(one_batch[["1"]], shards_batch[["1"]], sequential_batch),
  batch_100_ms = 1000 * c(one_batch[["100"]], shards_batch[["100"]], NA)
)
write.csv(table, file.path(results_directory, "shards-fashion-mnist.csv"), row.names = FALSE)

format_table <- function(table, digits) {
  cells <- as.data.frame(lapply(names(table), function(name) {
    column <- table[[name]]
    if (is.numeric(column)) ifelse(is.na(column), "", formatC(column, format = "f", digits = digits[[name]],
                                                              big.mark = ",")) else column
  }), stringsAsFactors = FALSE)
  c(paste0("| ", paste(names(table), collapse = " | "), " |"),
    paste0("|", paste(rep("---", ncol(table)), collapse = "|"), "|"),
    apply(cells, 1, function(row) paste0("| ", paste(row, collapse = " | "), " |")))
}

overhead <- shards_batch[["1"]] - one_batch[["1"]]
writeLines(c(
  "# Sharded search on Fashion-MNIST",
  "",
  sprintf("%s. %d training images as the data, %d test images as the queries, metric l2sq, storage f32, connectivity 16, expansion 128 (add) and %d (search), k = %d; ids 1 to %d, so shard s holds the ids i with i %%%% %d = s - 1.",
          machine, nrow(base), nrow(queries), expansion, k, nrow(base), workers),
  sprintf("Started by `make bench-shards` on %s.", format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC")),
  "",
  format_table(table, c(native_threads = 0, build_seconds = 2, search_seconds = 2, queries_per_second = 0,
                        recall_at_10 = 4, batch_1_ms = 2, batch_100_ms = 2)),
  "",
  sprintf("Starting the %d workers of the multisession plan took %.2f s, paid once per plan; the first search, which opens the views in the workers, took %.2f s for 10 queries.",
          workers, startup, first_search),
  sprintf("The exact search over the shards (`shards_exact_search()`, %d queries) took %.2f s and %s the exact neighbours of `exact_search()` over the whole data.",
          length(exact_rows), exact_time, if (exact_agrees) "returned exactly" else "did NOT return"),
  "",
  "## What the futures cost",
  "",
  sprintf("A batch of one query costs %.1f ms through the shards on the multisession plan against %.2f ms on one index: about %.0f ms per call go to the futures (sending the query and the function to %d workers, waiting for the slowest, collecting and merging), whatever the batch's size. The per-query work itself is split %d ways, so the sharded search catches up only with large batches; give `shards_search()` every query at once rather than one at a time.",
          1000 * shards_batch[["1"]], 1000 * one_batch[["1"]], 1000 * overhead, workers, workers),
  sprintf("On the sequential plan, where no future leaves this process, the same shards answer one query in %.2f ms: %d searches one after another, each over 1/%d of the data.",
          1000 * sequential_batch, workers, workers)
), file.path(results_directory, "shards-fashion-mnist.md"))
message("wrote ", file.path(results_directory, "shards-fashion-mnist.{md,csv}"))

# ---- The cost of one call beside the futures' own --------------------------

# Functions of the global environment, which a future carries by reference:
# the futures' cost without data, and with a query's bytes.
trivial_task <- function(i) i
carrying_task <- function(i, query) length(query)

# Medians of alternating runs of a one-query shards_search() of `index` and
# of a trivial future_lapply() of one element per shard on the plan set now,
# without data and carrying the same query as a global (the futures' own
# cost of moving those bytes).
call_costs <- function(index, query_rows, plan_name, repeats = 40) {
  query <- query_rows[1, ]
  trivial <- function() future.apply::future_lapply(seq_len(index$shards), trivial_task)
  carrying <- function() future.apply::future_lapply(seq_len(index$shards), carrying_task, query = query)
  shards_search(index, query, k = k, threads = 1)
  trivial()
  carrying()
  times <- t(vapply(seq_len(repeats), function(i) {
    c(search = seconds(shards_search(index, query_rows[i, ], k = k, threads = 1)), trivial = seconds(trivial()),
      carrying = seconds(carrying()))
  }, numeric(3)))
  data.frame(data = sprintf("%d dimensions", index$dimension), plan = plan_name,
             search_ms = 1000 * median(times[, "search"]),
             trivial_future_lapply_ms = 1000 * median(times[, "trivial"]),
             ratio = median(times[, "search"]) / median(times[, "trivial"]),
             future_lapply_carrying_the_query_ms = 1000 * median(times[, "carrying"]))
}
plans <- list(
  sequential = function() plan(sequential),
  "multisession, 4 workers" = function() plan(multisession, workers = 4),
  "multisession, 8 workers" = function() plan(multisession, workers = 8),
  "PSOCK cluster, 4 workers" = function() plan(cluster, workers = parallelly::makeClusterPSOCK(4, verbose = FALSE))
)
set.seed(64)
random_64 <- matrix(rnorm(200000 * 64), ncol = 64)
narrow_directory <- tempfile("bench-narrow")
narrow <- shards_open(narrow_directory, shards = workers, dimension = 64, metric = "l2sq")
plan(multisession, workers = workers)
shards_add(narrow, seq_len(nrow(random_64)), random_64, threads = 1)
calls <- do.call(rbind, lapply(names(plans), function(name) {
  plans[[name]]()
  on.exit(plan(sequential))
  rbind(call_costs(narrow, random_64[seq_len(50), ], name), call_costs(sharded, queries, name))
}))

# Repeated small additions to the shards above: each call adds 100
# new rows (25 a shard) on a multisession plan of `workers` workers, with the
# writers kept by the workers between calls (the default) and with none kept
# (`davururorir.kept_writers = 0`, every call reading each shard's file
# again); medians of `repeats` timed calls of each. A call with none kept
# still uses a writer that the call before it kept, so each mode runs twice
# running and only its second call is timed.
small_additions <- function(index, repeats = 20) {
  plan(multisession, workers = workers)
  on.exit(plan(sequential))
  set.seed(100)
  next_id <- 1000000L
  add_small <- function(keep) {
    options(davururorir.kept_writers = keep)
    rows <- matrix(rnorm(100 * index$dimension), ncol = index$dimension)
    ids <- next_id + seq_len(100)
    next_id <<- next_id + 100L
    seconds(shards_add(index, ids, rows, threads = 1))
  }
  second_of_two <- function(keep) {
    add_small(keep)
    add_small(keep)
  }
  times <- t(vapply(seq_len(repeats), function(i) c(kept = second_of_two(1L), reopened = second_of_two(0L)),
                    numeric(2)))
  options(davururorir.kept_writers = NULL)
  data.frame(data = sprintf("%d shards of %s x %d", index$shards, format(shards_size(index) / index$shards,
                                                                            big.mark = ","), index$dimension),
             plan = sprintf("multisession, %d workers", workers),
             writers_kept_ms = 1000 * median(times[, "kept"]), writers_reopened_ms = 1000 * median(times[, "reopened"]),
             ratio = median(times[, "kept"]) / median(times[, "reopened"]))
}
small <- rbind(small_additions(narrow), small_additions(sharded))
unlink(narrow_directory, recursive = TRUE)
write.csv(calls, file.path(results_directory, "shards-calls.csv"), row.names = FALSE)

# Builds of the same rows into `workers` shards on plans of 1, 2 and 4
# workers, one native thread per shard.
speed_up <- function(data, label) {
  do.call(rbind, lapply(c(1L, 2L, 4L), function(count) {
    plan(multisession, workers = count)
    on.exit(plan(sequential))
    directory <- tempfile("bench-speed")
    on.exit(unlink(directory, recursive = TRUE), add = TRUE)
    built <- shards_open(directory, shards = workers, dimension = ncol(data), metric = "l2sq")
    shards_size(built)
    data.frame(data = label, plan_workers = count,
               build_seconds = seconds(shards_add(built, seq_len(nrow(data)), data, threads = 1)))
  }))
}
speeds <- rbind(speed_up(base, sprintf("Fashion-MNIST, %d x 784", nrow(base))),
                speed_up(random_64, "random normal, 200,000 x 64"))
speeds$speed_up <- ave(speeds$build_seconds, speeds$data, FUN = function(times) times[1] / times)
rm(random_64)
writeLines(c(
  "# The cost of one sharded call, and build speed-up by workers",
  "",
  sprintf("%s. %d shards of 200,000 random normal vectors of 64 dimensions, and the %d shards of Fashion-MNIST above; one call of `shards_search()` with one query against a trivial `future_lapply()` of one element per shard on the same plan, and against the same `future_lapply()` carrying the query as a global; medians of 40 alternating runs. Started by `make bench-shards` on %s; the machine was shared with other builds, so compare ratios within one run.",
          machine, workers, workers, format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC")),
  "",
  format_table(calls, c(search_ms = 1, trivial_future_lapply_ms = 1, ratio = 2,
                        future_lapply_carrying_the_query_ms = 1)),
  "",
  "One call of `shards_add()` with 100 new rows (25 a shard) into those shards, with the workers' writers kept between calls and, as before writers were kept, each shard's file read again at every call; medians of 20 timed calls of each (each the second of two calls in that mode, so that the first settles what the workers keep):",
  "",
  format_table(small, c(writers_kept_ms = 1, writers_reopened_ms = 1, ratio = 2)),
  "",
  sprintf("Builds of the same rows into %d shards (one native thread each) on multisession plans of 1, 2 and 4 workers; speed-up against 1 worker:", workers),
  "",
  format_table(speeds, c(plan_workers = 0, build_seconds = 2, speed_up = 2))
), file.path(results_directory, "shards-calls.md"))
message("wrote ", file.path(results_directory, "shards-calls.{md,csv}"))
unlink(c(one_directory, shard_directory), recursive = TRUE)

# ---- Part 2: a writer's memory per vector at 64 and 784 dimensions ----------

rscript <- file.path(R.home("bin"), "Rscript")
measure <- function(...) {
  line <- system2(rscript, c(file.path(bench_directory, "shards_memory.R"), ...), stdout = TRUE)
  line <- tail(line, 1)
  pairs <- strsplit(strsplit(line, " ")[[1]], "=")
  stats::setNames(as.numeric(vapply(pairs, `[`, "", 2)), vapply(pairs, `[`, "", 1))
}
# What a writer holds beyond its file, per vector, by the engine's rules for
# n vectors of `dimension` components of `scalar` under cos, connectivity
# 16: each stored vector carries its sum of squares (8 bytes, in 8-byte
# blocks); each node record is rounded up to 64 bytes (a level-l node holds
# 10 + (4 + 32 x 4) + l x (4 + 16 x 4) bytes, and a node reaches level l with
# probability 16^-l); the key table has max(64, a power of two not below
# 1.5 n) positions of 16 bytes; the slot tables of vectors and nodes take 8
# bytes each per slot, and the node locks one bit.
writer_overheads <- function(dimension, scalar, count) {
  vector <- dimension * c(f32 = 4, f16 = 2, i8 = 1)[[scalar]]
  levels <- 0:12
  share <- (1 - 1 / 16) * 16^-levels
  record <- 10 + (4 + 32 * 4) + levels * (4 + 16 * 4)
  c(squares = 8 * ceiling((vector + 8) / 8) - vector,
    node_rounding = sum(share * (64 * ceiling(record / 64) - record)),
    key_table = 16 * max(64, 2^ceiling(log2(floor(1.5 * count)))) / count,
    slot_tables = 8 + 8 + 1 / 8)
}
sizing <- do.call(rbind, lapply(c(64L, 784L), function(dimension) {
  do.call(rbind, lapply(c("f32", "f16", "i8"), function(scalar) {
    count <- sizing_counts[[as.character(dimension)]]
    figures <- measure("writer", dimension, count, scalar, sizing_threads)
    overheads <- writer_overheads(dimension, scalar, count)
    writer <- figures[["grown"]] / count
    file <- figures[["file"]] / count
    data.frame(dimension = dimension, scalar = scalar, vectors = count, threads = sizing_threads,
               build_seconds = figures[["seconds"]],
               vectors_per_second_per_thread = count / figures[["seconds"]] / sizing_threads,
               writer_bytes_per_vector = writer, file_bytes_per_vector = file,
               writer_over_file = figures[["grown"]] / figures[["file"]],
               peak_over_file = figures[["peak"]] / figures[["file"]],
               node_rounding = overheads[["node_rounding"]], key_table = overheads[["key_table"]],
               slot_tables = overheads[["slot_tables"]], squares = overheads[["squares"]],
               rest = writer - file - sum(overheads),
               batch_scratch = (figures[["peak"]] - figures[["grown"]]) / count)
  }))
}))
write.csv(sizing, file.path(results_directory, "shards-sizing.csv"), row.names = FALSE)
writeLines(c(
  "# A writer's memory per vector and the build rate",
  "",
  sprintf("%s. Random normal vectors, metric cos, connectivity 16, expansion 128 (add), %d native threads; each row is one matrix `index_add()` into a new index in a fresh R process. Writer bytes are that process's growth in resident memory over the addition (after `gc()`, the matrix itself made before), file bytes those of index.quorvex, which is what a view maps; the peak is the process's highest resident size during the addition over the same start. The machine was shared with other builds.",
          machine, sizing_threads),
  "",
  "Where the writer's bytes beyond the file go, per vector, by the engine's rules: `node_rounding` (node records rounded up to 64 bytes), `key_table` (16 bytes a position, a power of two of at least 1.5 positions a vector), `slot_tables` (the vector and node address tables and the node locks), `squares` (each vector's sum of squares under cos); `rest` is what the measurement leaves over (thread contexts, scratch, allocator pages). `batch_scratch` is what the addition held only while it ran (peak minus what stayed).",
  "",
  format_table(sizing, c(dimension = 0, vectors = 0, threads = 0, build_seconds = 2,
                         vectors_per_second_per_thread = 0, writer_bytes_per_vector = 0,
                         file_bytes_per_vector = 0, writer_over_file = 3, peak_over_file = 3, node_rounding = 1,
                         key_table = 1, slot_tables = 1, squares = 0, rest = 0, batch_scratch = 0))
), file.path(results_directory, "shards-sizing.md"))
message("wrote ", file.path(results_directory, "shards-sizing.{md,csv}"))

# ---- Part 3: the main process's peak memory, rows as a matrix or a file -----

row_path <- tempfile("bench-rows", fileext = ".npy")
local({
  set.seed(2)
  write_row_file(matrix(rnorm(main_rows * 64), ncol = 64), row_path)
})
invisible(gc())
main <- rbind(
  c(rows = "matrix", measure("main-matrix", row_path, workers)),
  c(rows = "row_file()", measure("main-file", row_path, workers))
)
unlink(row_path)
writeLines(c(
  "# The main process's memory while shards_add() sends rows to the workers",
  "",
  sprintf("%s. %s rows of 64 random normal components in a .npy file of 32-bit floats, added to %d shards on a multisession plan of %d workers, one native thread each; each row of the table is a fresh R process, whose peak resident memory (VmHWM) is given. With a matrix the main process reads the file into a double matrix and ships each shard's rows; with `row_file()` it sends ids and row numbers, and the workers read the file. The machine was shared with other builds.",
          machine, format(main_rows, big.mark = ","), workers, workers),
  "",
  "| rows given as | main process peak (MB) | build (s) | vectors stored |",
  "|---|---|---|---|",
  sprintf("| %s | %.0f | %.1f | %s |", main[, "rows"], as.numeric(main[, "peak"]) / 2^20,
          as.numeric(main[, "seconds"]), format(as.numeric(main[, "size"]), big.mark = ",", scientific = FALSE))
), file.path(results_directory, "shards-main-memory.md"))
message("wrote ", file.path(results_directory, "shards-main-memory.md"))
