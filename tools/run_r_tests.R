# Runs the package's testthat suite against the installed package and ends
# with a plain "N passed, N failed" line.
# The tests that CRAN's machines skip (more than 2 threads, child processes
# interrupted by signals) run here.
if (!nzchar(Sys.getenv("NOT_CRAN"))) Sys.setenv(NOT_CRAN = "true")
library(testthat)
library(davururorir)

results <- as.data.frame(test_dir("tests/testthat", package = "davururorir", load_package = "installed",
                                  reporter = "summary", stop_on_failure = FALSE))
# Under CI testthat sets up a snapshot directory even when no test takes a
# snapshot; an empty one is not left in the source tree.
snapshots <- file.path("tests", "testthat", "_snaps")
if (dir.exists(snapshots) && length(list.files(snapshots, all.files = TRUE, no.. = TRUE)) == 0)
  unlink(snapshots, recursive = TRUE)
passed <- sum(results$passed)
failed <- sum(results$failed) + sum(results$error)
cat(sprintf("%d passed, %d failed\n", passed, failed))
quit(status = if (failed > 0) 1 else 0)
