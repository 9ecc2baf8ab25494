# One large writer, for the 100-million-vector plan of docs/scale-out.md: a
# new index built by matrix index_add() calls of CHUNK rows each, on THREADS
# native threads, until it holds COUNT vectors of DIMENSION components (f32,
# cos). The rows are embedding-like: 64 latent components drawn around 1,000
# centres, mapped to DIMENSION components by one fixed random matrix, plus
# noise, so that the graph meets the low intrinsic dimension of real
# embeddings rather than uniform noise, its worst case.
#   Rscript bench/shards_large_build.R [RESULTS_DIRECTORY]
# Environment: LARGE_COUNT (1000000), LARGE_DIMENSION (768), LARGE_CHUNK
# (100000), LARGE_THREADS (every processor), LARGE_QUERIES (200). The index
# is saved once, after the last call, and that save is timed on its own.
# Per chunk it records the seconds, the process's resident memory, what the
# addition held only while it ran, and the vectors so far; at the end the file's bytes and the recall@10 of 200 held-out
# rows against the exact neighbours among the stored vectors. Writes
# shards-large-build.{md,csv}.

library(davururorir)
arguments <- commandArgs(trailingOnly = TRUE)
results_directory <- if (length(arguments) > 0) arguments[1] else "bench/results"
count <- as.integer(Sys.getenv("LARGE_COUNT", "1000000"))
dimension <- as.integer(Sys.getenv("LARGE_DIMENSION", "768"))
chunk <- as.integer(Sys.getenv("LARGE_CHUNK", "100000"))
threads <- as.integer(Sys.getenv("LARGE_THREADS", as.character(parallel::detectCores())))
query_count <- as.integer(Sys.getenv("LARGE_QUERIES", "200"))
dir.create(results_directory, recursive = TRUE, showWarnings = FALSE)

status <- function(field) {
  line <- grep(sprintf("^%s:", field), readLines("/proc/self/status"), value = TRUE)
  as.numeric(sub("^[^0-9]*([0-9]+).*", "\\1", line)) * 1024
}
load_average <- function() as.numeric(strsplit(readLines("/proc/loadavg"), " ")[[1]][1])

set.seed(768)
latent <- 64L
centres <- matrix(rnorm(1000 * latent, sd = 3), ncol = latent)
projection <- matrix(rnorm(latent * dimension), ncol = dimension) / sqrt(latent)
embedding_rows <- function(rows) {
  near <- centres[sample.int(nrow(centres), rows, replace = TRUE), , drop = FALSE]
  (near + matrix(rnorm(rows * latent), ncol = latent)) %*% projection +
    matrix(rnorm(rows * dimension, sd = 0.1), ncol = dimension)
}
queries <- embedding_rows(query_count)
# A first chunk made and dropped before the start, so that the buffers the
# matrix product keeps for the rest of the process are not counted as the
# writer's.
invisible(embedding_rows(chunk))

directory <- tempfile("large-build")
# Saved once at the end, so that the calls' times are the build's and the
# save's is its own.
index <- index_open(directory, dimension, metric = "cos", scalar = "f32", autosave = FALSE)
invisible(gc())
start_rss <- status("VmRSS")
started <- Sys.time()
steps <- list()
added <- 0L
load_before <- load_average()
while (added < count) {
  rows <- min(chunk, count - added)
  vectors <- embedding_rows(rows)
  invisible(gc())
  # Writing 5 resets the peak resident size (VmHWM) to the current one.
  writeLines("5", "/proc/self/clear_refs")
  seconds <- system.time(index_add(index, added + seq_len(rows), vectors, threads = threads,
                                   progress = FALSE))[["elapsed"]]
  transient <- status("VmHWM") - status("VmRSS")
  rm(vectors)
  invisible(gc())
  added <- added + rows
  steps[[length(steps) + 1L]] <- data.frame(vectors = added, chunk_seconds = seconds,
                                            microseconds_per_vector = 1e6 * seconds / rows,
                                            rss_mb = status("VmRSS") / 2^20, transient_mb = transient / 2^20,
                                            load = load_average())
  message(sprintf("%d vectors: %.1f s for the chunk, RSS %.0f MB", added, seconds, status("VmRSS") / 2^20))
}
steps <- do.call(rbind, steps)
save_seconds <- system.time(index_save(index))[["elapsed"]]
total_seconds <- sum(steps$chunk_seconds)
transient <- max(steps$transient_mb) * 2^20
grown <- status("VmRSS") - start_rss
file_bytes <- file.size(file.path(directory, "index.quorvex"))

wanted <- 10L
exact <- davururorir:::stored_exact_search(davururorir:::handle_of(index), queries, wanted, threads)
found <- index_search(index, queries, k = wanted, threads = threads)
recall <- mean(vapply(seq_len(query_count), function(row) mean(found$ids[row, ] %in% exact$ids[row, ]),
                      numeric(1)))
index_close(index)
unlink(directory, recursive = TRUE)

summary_row <- data.frame(vectors = count, dimension = dimension, chunk = chunk, threads = threads,
                          build_seconds = total_seconds, save_seconds = save_seconds,
                          microseconds_per_vector = 1e6 * total_seconds / count,
                          vectors_per_second_per_thread = count / total_seconds / threads,
                          writer_bytes_per_vector = grown / count, file_bytes_per_vector = file_bytes / count,
                          writer_over_file = grown / file_bytes,
                          most_transient_mb = transient / 2^20,
                          recall_at_10 = recall)
write.csv(summary_row, file.path(results_directory, "shards-large-build.csv"), row.names = FALSE)
cells <- function(table, digits) {
  formatted <- as.data.frame(lapply(names(table), function(name) {
    formatC(table[[name]], format = "f", digits = digits[[name]], big.mark = ",")
  }))
  c(paste0("| ", paste(names(table), collapse = " | "), " |"),
    paste0("|", paste(rep("---", ncol(table)), collapse = "|"), "|"),
    apply(formatted, 1, function(row) paste0("| ", paste(row, collapse = " | "), " |")))
}
writeLines(c(
  sprintf("# One writer of %s vectors of %d dimensions", format(count, big.mark = ","), dimension),
  "",
  sprintf("%s, %d processors, load average %.1f at the start and %.1f at the end (the machine was shared with other engineers' builds and tests). Embedding-like rows (64 latent components around 1,000 centres, mapped to %d components, plus noise), metric cos, storage f32, connectivity 16, expansion 128 (add); matrix `index_add()` calls of %s rows on %d native threads into one new index, each call a batch build, the file saved once at the end. Writer bytes are the process's resident growth after the last call, after `gc()`; the transient is the most any call held only while it ran (its peak resident size over what stayed after it, the rows' matrix excluded); recall@10 of %d held-out rows at expansion 64 against the exact neighbours among the stored vectors. Started by `bench/shards_large_build.R` on %s.",
          R.version.string, parallel::detectCores(), load_before, load_average(), dimension,
          format(chunk, big.mark = ","), threads, query_count, format(started, "%Y-%m-%d %H:%M UTC", tz = "UTC")),
  "",
  cells(summary_row, c(vectors = 0, dimension = 0, chunk = 0, threads = 0, build_seconds = 1, save_seconds = 1,
                       microseconds_per_vector = 1, vectors_per_second_per_thread = 0,
                       writer_bytes_per_vector = 0, file_bytes_per_vector = 0, writer_over_file = 3,
                       most_transient_mb = 0, recall_at_10 = 4)),
  "",
  "Each call, as the index grows (the file is saved once, after the last call):",
  "",
  cells(steps, c(vectors = 0, chunk_seconds = 1, microseconds_per_vector = 1, rss_mb = 0, transient_mb = 0,
                 load = 1))
), file.path(results_directory, "shards-large-build.md"))
message("wrote ", file.path(results_directory, "shards-large-build.{md,csv}"))
