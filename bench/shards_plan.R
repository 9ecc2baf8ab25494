# Works out shards, machines and build hours for 10 million, 100 million and
# 1 billion vectors of 784 dimensions from the measured figures in
# shards-sizing.csv
# (written by bench/shards_bench.R), for the sizing table of
# docs/scale-out.md.
#   Rscript bench/shards_plan.R [RESULTS_DIRECTORY]
# The machine it plans for is set by MACHINE_GIB (memory, 256), MACHINE_THREADS
# (hardware threads, 32) and SHARD_GIB (the most memory one shard's writer
# may take while it builds, 48, so that four shards build at once on a machine
# and leave room for R itself). Writes shards-plan.md.

arguments <- commandArgs(trailingOnly = TRUE)
results_directory <- if (length(arguments) > 0) arguments[1] else "bench/results"
machine_gib <- as.numeric(Sys.getenv("MACHINE_GIB", "256"))
machine_threads <- as.numeric(Sys.getenv("MACHINE_THREADS", "32"))
shard_gib <- as.numeric(Sys.getenv("SHARD_GIB", "48"))
gib <- 2^30
slot_limit <- 2^32 - 1
id_limit <- 2^31

measured <- read.csv(file.path(results_directory, "shards-sizing.csv"))
measured <- measured[measured$dimension == 784, ]
plans <- do.call(rbind, lapply(c(1e7, 1e8, 1e9), function(count) {
  do.call(rbind, lapply(seq_len(nrow(measured)), function(row) {
    figures <- measured[row, ]
    stopifnot(count <= id_limit)
    files <- count * figures$file_bytes_per_vector
    building <- count * figures$writer_bytes_per_vector
    # Enough shards that one writer fits in its share of memory and no shard
    # passes the slot limit; enough machines that every shard's file stays
    # in the page cache of the machines that search it (three quarters of
    # their memory), and that the writers of all shards fit at once.
    shards <- max(ceiling(building / (shard_gib * gib)), ceiling(count / slot_limit))
    machines <- max(ceiling(files / (0.75 * machine_gib * gib)),
                    ceiling(shards / floor(machine_gib / shard_gib)))
    shards <- max(shards, machines)
    hours <- count / (figures$vectors_per_second_per_thread * machine_threads * machines) / 3600
    data.frame(vectors = format(count, big.mark = ",", scientific = FALSE), scalar = figures$scalar,
               files_gib = files / gib, writers_gib = building / gib, shards = shards,
               vectors_per_shard = format(ceiling(count / shards), big.mark = ",", scientific = FALSE),
               machines = machines, build_hours = hours)
  }))
}))

cells <- plans
cells$files_gib <- formatC(cells$files_gib, format = "f", digits = 0, big.mark = ",")
cells$writers_gib <- formatC(cells$writers_gib, format = "f", digits = 0, big.mark = ",")
cells$build_hours <- formatC(cells$build_hours, format = "f", digits = 1)
lines <- c(
  "# Shards and machines for 784-dimension vectors",
  "",
  sprintf("From the measured figures of shards-sizing.md, for machines of %g GiB and %g hardware threads; a shard's writer takes at most %g GiB while it builds; every shard's file fits in three quarters of the searching machines' memory; build hours assume the measured per-thread rate on every thread of every machine.",
          machine_gib, machine_threads, shard_gib),
  "",
  paste0("| ", paste(names(cells), collapse = " | "), " |"),
  paste0("|", paste(rep("---", ncol(cells)), collapse = "|"), "|"),
  apply(cells, 1, function(row) paste0("| ", paste(trimws(row), collapse = " | "), " |"))
)
writeLines(lines, file.path(results_directory, "shards-plan.md"))
writeLines(lines)
