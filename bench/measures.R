# The timing and recall measures the R benchmarks source.

# Elapsed seconds of evaluating `expression`.
seconds <- function(expression) {
  started <- proc.time()[["elapsed"]]
  force(expression)
  proc.time()[["elapsed"]] - started
}

# The share of the true neighbours (rows of `truth`) found in the same rows of `found`.
recall_at_k <- function(found, truth) {
  hits <- vapply(seq_len(nrow(truth)), function(row) length(intersect(found[row, ], truth[row, ])), numeric(1))
  sum(hits) / length(truth)
}

# Peak and current resident memory of this process, in bytes.
memory_of_process <- function() {
  status <- readLines("/proc/self/status")
  field <- function(name) as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", grep(name, status, value = TRUE))) * 1024
  c(peak = field("^VmHWM:"), current = field("^VmRSS:"))
}

# Forgets the peak so far, so that the peak measured later is that of the
# work and not of reading the data (the reader holds three copies at once).
reset_peak <- function() {
  try(writeLines("5", "/proc/self/clear_refs"), silent = TRUE)
}

# Runs the script being run once more, in an R process of its own, with
# "--child" and the arguments `...`: a step whose memory is its own.
run_child <- function(...) {
  script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])
  status <- system2(file.path(R.home("bin"), "Rscript"), c(shQuote(script), "--child", ...))
  if (status != 0) stop("the benchmark step ", paste(...), " failed")
}
