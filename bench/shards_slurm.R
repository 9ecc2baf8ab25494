# Builds and searches a sharded index through Slurm jobs (future.batchtools,
# with the package's template) and through a multisession plan, checks that
# both give the same shard files and answers, and writes their times.
#   Rscript bench/shards_slurm.R [RESULTS_DIRECTORY]
# Run by bench/slurm_bench.sh, which starts the cluster and sets
# SLURM_CONF, USER, SLURM_BENCH_REGISTRY (a directory every node sees) and
# SLURM_BENCH_CPUS. SLURM_BENCH_ROWS (40000) random 64-dimension rows, in 4
# shards, read by the jobs from a .npy file. Writes shards-slurm.md.

library(davururorir)
library(future)

arguments <- commandArgs(trailingOnly = TRUE)
results_directory <- if (length(arguments) > 0) arguments[1] else "bench/results"
registry <- Sys.getenv("SLURM_BENCH_REGISTRY")
stopifnot(nzchar(registry), nzchar(Sys.getenv("USER")), nzchar(Sys.getenv("SLURM_CONF")))
rows <- as.integer(Sys.getenv("SLURM_BENCH_ROWS", "40000"))
cpus <- as.integer(Sys.getenv("SLURM_BENCH_CPUS", "4"))
shards <- 4L
dimension <- 64L
dir.create(results_directory, recursive = TRUE, showWarnings = FALSE)

set.seed(64)
path <- file.path(registry, "rows.npy")
write_row_file(matrix(rnorm(rows * dimension), ncol = dimension), path)
queries <- matrix(rnorm(100 * dimension), ncol = dimension)
ids <- seq_len(rows)

build <- function(directory) {
  sharded <- shards_open(directory, shards = shards, dimension = dimension, metric = "l2sq")
  seconds <- system.time(shards_add(sharded, ids, row_file(path), threads = 1))[["elapsed"]]
  list(sharded = sharded, seconds = seconds)
}
one_query_ms <- function(sharded, repeats) {
  1000 * median(vapply(seq_len(repeats), function(i) {
    system.time(shards_search(sharded, queries[i, ], k = 10, threads = 1))[["elapsed"]]
  }, numeric(1)))
}
shard_bytes <- function(sharded) lapply(file.path(sharded$directories, "index.quorvex"), function(file) {
  readBin(file, "raw", file.size(file))
})

plan(multisession, workers = shards)
local <- build(file.path(registry, "multisession"))
local_found <- shards_search(local$sharded, queries, k = 10, threads = 1)
local_ms <- one_query_ms(local$sharded, 20)

options(future.cache.path = file.path(registry, "future"))
plan(future.batchtools::batchtools_slurm,
     template = system.file("templates", "slurm.tmpl", package = "davururorir"),
     resources = list(ncpus = 1, walltime = 600, memory = 1024))
slurm <- build(file.path(registry, "slurm"))
slurm_found <- shards_search(slurm$sharded, queries, k = 10, threads = 1)
slurm_ms <- one_query_ms(slurm$sharded, 3)
plan(sequential)

same_files <- identical(shard_bytes(local$sharded), shard_bytes(slurm$sharded))
same_answers <- identical(local_found, slurm_found)
lines <- c(
  "# Sharded index on a single-node Slurm cluster",
  "",
  sprintf("%s; Slurm %s on this machine (one node of %d processors) started by `make bench-slurm`, on %s; the machine was shared with other builds. %s rows of %d random normal components in %d shards, read by each job from a .npy file (`row_file()`), one native thread per shard; 100 queries, k = 10.",
          R.version.string, system2("sinfo", "--version", stdout = TRUE), cpus,
          format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC"), format(rows, big.mark = ","), dimension, shards),
  "",
  "| plan | build (s) | one call of 1 query (ms) |",
  "|---|---|---|",
  sprintf("| multisession, %d workers | %.2f | %.1f |", shards, local$seconds, local_ms),
  sprintf("| batchtools_slurm, one job per shard | %.2f | %.1f |", slurm$seconds, slurm_ms),
  "",
  sprintf("Shard files identical between the plans: %s. Answers identical: %s.",
          if (same_files) "yes" else "NO", if (same_answers) "yes" else "NO")
)
writeLines(lines, file.path(results_directory, "shards-slurm.md"))
writeLines(lines)
if (!same_files || !same_answers) quit(status = 1)
