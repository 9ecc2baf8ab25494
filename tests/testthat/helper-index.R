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
