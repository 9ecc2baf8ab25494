skip_if_not_installed("BiocNeighbors")
skip_if_not_installed("BiocParallel")

# The backend exists in sessions that load BiocNeighbors before this package,
# so its cases run in such a session of their own.
test_that("the BiocNeighbors backend agrees with BiocNeighbors' own searches", {
  cases <- normalizePath(test_path("bioc", "backend-cases.R"))
  helper <- normalizePath(test_path("helper-index.R"))
  output <- in_fresh_r(c(
    "library(BiocNeighbors)",
    "library(davururorir)",
    "library(testthat)",
    sprintf("source(%s)", deparse(helper)),
    sprintf("results <- as.data.frame(test_file(%s, reporter = 'summary', package = 'davururorir'))",
            deparse(cases)),
    "cat('\\ncounts', sum(results$passed), sum(results$failed) + sum(results$error) + sum(results$skipped), '\\n')"
  ))
  counts <- as.integer(strsplit(sub(".*counts ", "", grep("^counts ", output, value = TRUE)), " ")[[1]])
  expect_gt(counts[1], 40, label = paste(output, collapse = "\n"))
  expect_identical(counts[2], 0L, label = paste(output, collapse = "\n"))
})

test_that("QuorvexParam() says how to load the packages when BiocNeighbors came second", {
  output <- in_fresh_r(c("library(davururorir)", "invisible(requireNamespace('BiocNeighbors'))",
                         "cat(tryCatch(QuorvexParam(), error = conditionMessage))"))
  expect_match(paste(output, collapse = "\n"), "library(BiocNeighbors) before library(davururorir)", fixed = TRUE)
})
