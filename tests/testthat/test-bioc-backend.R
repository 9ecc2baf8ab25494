skip_if_not_installed("BiocNeighbors")
skip_if_not_installed("BiocParallel")

# The backend is defined when BiocNeighbors loads, before or after this
# package, so its cases run in a session of their own for each order.
test_that("the BiocNeighbors backend agrees with BiocNeighbors' own searches, whichever package loads first", {
  cases <- normalizePath(test_path("bioc", "backend-cases.R"))
  helper <- normalizePath(test_path("helper-index.R"))
  orders <- list(c("BiocNeighbors", "davururorir"), c("davururorir", "BiocNeighbors"))
  for (order in orders) {
    output <- in_fresh_r(c(
      sprintf("suppressPackageStartupMessages(library(%s))", order),
      "library(testthat)",
      sprintf("source(%s)", deparse(helper)),
      sprintf("results <- as.data.frame(test_file(%s, reporter = 'summary', package = 'davururorir'))",
              deparse(cases)),
      "cat('\\ncounts', sum(results$passed), sum(results$failed) + sum(results$error) + sum(results$skipped), '\\n')"
    ))
    counts <- as.integer(strsplit(sub(".*counts ", "", grep("^counts ", output, value = TRUE)), " ")[[1]])
    label <- paste(c(paste(order, collapse = " then "), output), collapse = "\n")
    expect_gt(counts[1], 40, label = label)
    expect_identical(counts[2], 0L, label = label)
  }
})

test_that("loading this package leaves BiocNeighbors unloaded, and QuorvexParam() loads it and searches", {
  output <- in_fresh_r(c(
    "library(davururorir)",
    "cat('loaded', isNamespaceLoaded('BiocNeighbors'), '\\n')",
    "points <- matrix(c(0, 1, 3, 7, 0, 0, 0, 0), ncol = 2)",
    "found <- BiocNeighbors::findKNN(points, k = 1, BNPARAM = QuorvexParam())",
    "cat('nearest', found$index, '\\n')"
  ))
  expect_true("loaded FALSE " %in% output, label = paste(output, collapse = "\n"))
  expect_true("nearest 2 1 2 3 " %in% output, label = paste(output, collapse = "\n"))
})
