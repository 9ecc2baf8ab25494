# Measures sharded indexes against one index, and the figures a sizing plan
# needs.
#   Rscript bench/shards_bench.R [RESULTS_DIRECTORY]
# Part 1, Fashion-MNIST (60,000 training images as the data, 10,000 test
# images as queries, l2sq, f32): one index built and searched on WORKERS
# native threads, against WORKERS shards built and searched on a
# multisession plan of WORKERS worker processes (one native thread each), and
# the same shards on the sequential plan: build time, queries per second,
# recall@10 against exact_search(), and the time of small query batches,
# which is mostly the futures' own cost.
# Part 2, random 768-dimension vectors in f32, f16 and i8: memory and file
# bytes per vector and the build rate per native thread, for the sizing table
# of docs/scale-out.md.
# Environment: FASHION_MNIST (the data's directory), WORKERS (4),
# SHARDS_BASE and SHARDS_QUERIES (how many training and test images),
# SIZING_COUNT (vectors per sizing index, 50000), SIZING_THREADS (4).
# Writes shards-fashion-mnist.{md,csv} and shards-sizing.{md,csv}.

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
sizing_count <- as.integer(Sys.getenv("SIZING_COUNT", "50000"))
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
unlink(c(one_directory, shard_directory), recursive = TRUE)

# ---- Part 2: per-vector memory and build rate at 768 dimensions ------------

set.seed(768)
dimension <- 768L
vectors <- matrix(rnorm(sizing_count * dimension), ncol = dimension)
# The index is built in four equal batches. Its memory grows by doubling
# its reserved capacity, so memory per vector is taken at its largest after
# a batch; the file holds the vectors and the graph without slack.
sizing <- do.call(rbind, lapply(c("f32", "f16", "i8"), function(scalar) {
  directory <- tempfile(paste0("bench-sizing-", scalar))
  on.exit(unlink(directory, recursive = TRUE))
  index <- index_open(directory, dimension, metric = "cos", scalar = scalar)
  on.exit(index_close(index), add = TRUE, after = FALSE)
  batches <- split(seq_len(sizing_count), rep(1:4, each = ceiling(sizing_count / 4))[seq_len(sizing_count)])
  build <- 0
  memory_per_vector <- 0
  for (rows in batches) {
    build <- build + seconds(index_add(index, rows, vectors[rows, , drop = FALSE], threads = sizing_threads,
                                       progress = FALSE))
    memory_per_vector <- max(memory_per_vector, davururorir:::index_info(index)$memory / max(rows))
  }
  file_bytes <- file.size(file.path(directory, "index.quorvex"))
  data.frame(scalar = scalar, vectors = sizing_count, dimension = dimension, threads = sizing_threads,
             build_seconds = build, vectors_per_second_per_thread = sizing_count / build / sizing_threads,
             peak_memory_bytes_per_vector = memory_per_vector, file_bytes_per_vector = file_bytes / sizing_count)
}))
write.csv(sizing, file.path(results_directory, "shards-sizing.csv"), row.names = FALSE)
writeLines(c(
  "# Per-vector memory and build rate at 768 dimensions",
  "",
  sprintf("%s. %d random normal vectors of %d dimensions per index, added in four equal batches, metric cos, connectivity 16, expansion 128 (add), %d native threads. Build seconds include the save after each batch. Peak memory is the largest, over the four batches, of the index's own memory count (as `print()` shows it) divided by the vectors stored: it includes the capacity reserved ahead, up to twice what is used. File bytes are those of index.quorvex, the vectors and the graph without slack, which is what a view maps.",
          machine, sizing_count, dimension, sizing_threads),
  "",
  format_table(sizing, c(vectors = 0, dimension = 0, threads = 0, build_seconds = 2,
                         vectors_per_second_per_thread = 0, peak_memory_bytes_per_vector = 0,
                         file_bytes_per_vector = 0))
), file.path(results_directory, "shards-sizing.md"))
message("wrote ", file.path(results_directory, "shards-sizing.{md,csv}"))
