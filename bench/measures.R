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
