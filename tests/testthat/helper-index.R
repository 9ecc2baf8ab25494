# A fresh directory for one test, removed when the test ends.
scratch_directory <- function(env = parent.frame()) {
  directory <- withr::local_tempfile(pattern = "index", .local_envir = env)
  dir.create(directory)
  directory
}

# A registered routine, callable with its arguments.
routine <- function(name) {
  symbol <- getFromNamespace(paste0("_davururorir_cpp_index_", name), "davururorir")
  function(...) .Call(symbol, ...)
}

# Runs `code` in a fresh R process with this package's library path.
in_fresh_r <- function(code) {
  script <- withr::local_tempfile(fileext = ".R")
  writeLines(c(sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")), code), script)
  output <- system2(file.path(R.home("bin"), "Rscript"), script, stdout = TRUE, stderr = TRUE)
  status <- attr(output, "status")
  if (!is.null(status) && status != 0) {
    stop(paste(output, collapse = "\n"))
  }
  output
}

# Mean share of the exact `truth` neighbours that `found` holds, per row.
recall <- function(found, truth) {
  mean(vapply(seq_len(nrow(truth)), function(row) {
    length(intersect(found[row, ], truth[row, ])) / ncol(truth)
  }, numeric(1)))
}

# The bytes of the index file of `directory`.
file_bytes <- function(directory) {
  path <- file.path(directory, "index.quorvex")
  readBin(path, "raw", n = file.size(path))
}

# Writes `code` to a script that a child R process with this package's
# library path can run; returns the script's path.
child_script <- function(code, env = parent.frame()) {
  script <- withr::local_tempfile(fileext = ".R", .local_envir = env)
  writeLines(c(sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
               "library(davururorir)", code), script)
  script
}

rscript <- function() file.path(R.home("bin"), "Rscript")
