# One memory measurement in a fresh R process, for bench/shards_bench.R,
# which runs it once per row of its tables and reads the line it prints.
#   Rscript bench/shards_memory.R writer DIMENSION COUNT SCALAR THREADS
#     one matrix index_add() of COUNT random rows into a new index: the
#     process's growth (resident memory after the addition, after gc(),
#     minus before it), its peak during the addition (the kernel's peak
#     counter is reset once the matrix is made, so that the matrix's own
#     making, which briefly holds it twice, does not count), the file's
#     bytes and the build's seconds.
#   Rscript bench/shards_memory.R main-matrix|main-file ROW_FILE WORKERS
#     shards_add() of every row of the .npy ROW_FILE into WORKERS shards on
#     a multisession plan of WORKERS workers, the rows given as a matrix read
#     by this process or as row_file(): this process's peak resident memory.
# Prints one line of "name=value" pairs.

library(davururorir)
arguments <- commandArgs(trailingOnly = TRUE)
status <- function(field) {
  line <- grep(sprintf("^%s:", field), readLines("/proc/self/status"), value = TRUE)
  as.numeric(sub("^[^0-9]*([0-9]+).*", "\\1", line)) * 1024
}

if (arguments[1] == "writer") {
  dimension <- as.integer(arguments[2])
  count <- as.integer(arguments[3])
  set.seed(dimension)
  vectors <- matrix(rnorm(count * dimension), ncol = dimension)
  directory <- tempfile("writer")
  index <- index_open(directory, dimension, metric = "cos", scalar = arguments[4])
  invisible(gc())
  before <- status("VmRSS")
  # Writing 5 resets the peak resident size (VmHWM) to the current one.
  writeLines("5", "/proc/self/clear_refs")
  seconds <- system.time(index_add(index, seq_len(count), vectors, threads = as.integer(arguments[5]),
                                   progress = FALSE))[["elapsed"]]
  peak <- status("VmHWM") - before
  invisible(gc())
  grown <- status("VmRSS") - before
  file_bytes <- file.size(file.path(directory, "index.quorvex"))
  cat(sprintf("grown=%.0f peak=%.0f file=%.0f seconds=%.3f\n", grown, peak, file_bytes, seconds))
  index_close(index)
  unlink(directory, recursive = TRUE)
} else {
  library(future)
  path <- arguments[2]
  workers <- as.integer(arguments[3])
  plan(multisession, workers = workers)
  header <- davururorir:::read_row_file_header(path)
  sharded <- shards_open(tempfile("main"), shards = workers, dimension = header$columns)
  ids <- seq_len(header$count)
  seconds <- system.time({
    if (arguments[1] == "main-matrix") {
      connection <- file(path, "rb")
      seek(connection, header$offset)
      vectors <- matrix(readBin(connection, "double", header$count * header$columns, size = 4), ncol = header$columns,
                        byrow = TRUE)
      close(connection)
      shards_add(sharded, ids, vectors, threads = 1)
    } else {
      shards_add(sharded, ids, row_file(path), threads = 1)
    }
  })[["elapsed"]]
  cat(sprintf("peak=%.0f seconds=%.3f size=%.0f\n", status("VmHWM"), seconds, shards_size(sharded)))
  plan(sequential)
  unlink(sharded$directory, recursive = TRUE)
}
