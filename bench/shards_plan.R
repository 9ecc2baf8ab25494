# Works out shards, machines and build hours for 10 million, 100 million and
# 1 billion vectors from the measured build of one large writer
# (shards-large-build.csv, written by bench/shards_large_build.R: f32, its
# dimension, bytes and rate per vector at its size) and the per-kind figures
# of shards-sizing.csv (written by bench/shards_bench.R), for the sizing
# table of docs/scale-out.md.
#   Rscript bench/shards_plan.R [RESULTS_DIRECTORY]
# The machine it plans for is set by MACHINE_GIB (memory, 256), MACHINE_THREADS
# (hardware threads, 32) and SHARD_GIB (the most memory one shard's writer
# may take while it builds, 48, so that four shards build at once on a machine
# and leave room for R itself) and ROWS_PER_CALL (the rows each shard gets in
# one shards_add() call, 1,000,000: its worker holds them as doubles beside
# the writer while it adds them). Writes shards-plan.md.
#
# f32 takes the large writer's bytes per vector as measured. f16 and i8 take
# them with the vector's own bytes exchanged for the kind's (the graph, the
# key table and the rounding do not depend on the kind), and the f32 rate
# scaled by the kind's rate over f32's in shards-sizing.csv at 784
# dimensions. A graph search costs about the logarithm of the graph's size,
# so the rate at a shard of n vectors is taken as the measured rate times
# log(measured size) / log(n).

arguments <- commandArgs(trailingOnly = TRUE)
results_directory <- if (length(arguments) > 0) arguments[1] else "bench/results"
machine_gib <- as.numeric(Sys.getenv("MACHINE_GIB", "256"))
machine_threads <- as.numeric(Sys.getenv("MACHINE_THREADS", "32"))
shard_gib <- as.numeric(Sys.getenv("SHARD_GIB", "48"))
rows_per_call <- as.numeric(Sys.getenv("ROWS_PER_CALL", "1000000"))
gib <- 2^30
slot_limit <- 2^32 - 1
id_limit <- 2^31

large <- read.csv(file.path(results_directory, "shards-large-build.csv"))[1, ]
sizing <- read.csv(file.path(results_directory, "shards-sizing.csv"))
sizing <- sizing[sizing$dimension == 784, ]
rate_of <- function(scalar) sizing$vectors_per_second_per_thread[sizing$scalar == scalar]
bytes_of <- c(f32 = 4, f16 = 2, i8 = 1)
kinds <- do.call(rbind, lapply(c("f32", "f16", "i8"), function(scalar) {
  exchanged <- large$dimension * (bytes_of[[scalar]] - bytes_of[["f32"]])
  # While it adds, a writer also holds the batch's working lists, which
  # grow with the graph: the large build's most, per vector stored.
  data.frame(scalar = scalar, writer_bytes_per_vector = large$writer_bytes_per_vector + exchanged,
             building_bytes_per_vector = large$writer_bytes_per_vector + exchanged +
               large$most_transient_mb * 2^20 / large$vectors,
             file_bytes_per_vector = large$file_bytes_per_vector + exchanged,
             rate = large$vectors_per_second_per_thread * rate_of(scalar) / rate_of("f32"))
}))

plans <- do.call(rbind, lapply(c(1e7, 1e8, 1e9), function(count) {
  do.call(rbind, lapply(seq_len(nrow(kinds)), function(row) {
    figures <- kinds[row, ]
    stopifnot(count <= id_limit)
    files <- count * figures$file_bytes_per_vector
    writers <- count * figures$writer_bytes_per_vector
    call_rows <- rows_per_call * 8 * large$dimension
    stopifnot(call_rows < shard_gib * gib)
    # Enough shards that one writer, while it adds a call's rows, fits in its
    # share of memory and no shard passes the slot limit; enough machines
    # that every shard's file stays in the page cache of the machines that
    # search it (three quarters of their memory), and that all shards can
    # build at once.
    shards <- max(ceiling(count * figures$building_bytes_per_vector / (shard_gib * gib - call_rows)),
                  ceiling(count / slot_limit))
    machines <- max(ceiling(files / (0.75 * machine_gib * gib)),
                    ceiling(shards / floor(machine_gib / shard_gib)))
    shards <- max(shards, machines)
    per_shard <- ceiling(count / shards)
    rate <- figures$rate * log(large$vectors) / log(max(per_shard, large$vectors))
    hours <- count / (rate * machine_threads * machines) / 3600
    data.frame(vectors = format(count, big.mark = ",", scientific = FALSE), scalar = figures$scalar,
               files_gib = files / gib, writers_gib = writers / gib, shards = shards,
               vectors_per_shard = format(per_shard, big.mark = ",", scientific = FALSE),
               machines = machines, build_hours = hours)
  }))
}))

cells <- plans
cells$files_gib <- formatC(cells$files_gib, format = "f", digits = 0, big.mark = ",")
cells$writers_gib <- formatC(cells$writers_gib, format = "f", digits = 0, big.mark = ",")
cells$build_hours <- formatC(cells$build_hours, format = "f", digits = 1)
lines <- c(
  sprintf("# Shards and machines for %d-dimension vectors", large$dimension),
  "",
  sprintf("From the measured build of one writer of %s vectors (shards-large-build.md: %.0f writer and %.0f file bytes per vector in f32, %.0f vectors per second per thread) and the per-kind rates of shards-sizing.md, for machines of %g GiB and %g hardware threads; a shard's writer takes at most %g GiB while it builds, with the %s rows of one call as doubles (%.1f GiB) and the batch's working lists; every shard's file fits in three quarters of the searching machines' memory; build hours assume the rate on every thread of every machine, lowered by the logarithm of the shard's size over the measured one's.",
          format(large$vectors, big.mark = ","), large$writer_bytes_per_vector, large$file_bytes_per_vector,
          large$vectors_per_second_per_thread, machine_gib, machine_threads, shard_gib, format(rows_per_call, big.mark = ","),
          rows_per_call * 8 * large$dimension / gib),
  "",
  paste0("| ", paste(names(cells), collapse = " | "), " |"),
  paste0("|", paste(rep("---", ncol(cells)), collapse = "|"), "|"),
  apply(cells, 1, function(row) paste0("| ", paste(trimws(row), collapse = " | "), " |"))
)
writeLines(lines, file.path(results_directory, "shards-plan.md"))
writeLines(lines)
