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

# Starts `code` in a child R process without waiting for it; `code` calls
# ready() when the parent may act on it. Returns the child's process id,
# once it is ready, and the file that collects its output.
spawn_child <- function(code, env = parent.frame()) {
  marker <- withr::local_tempfile(.local_envir = env)
  output <- withr::local_tempfile(.local_envir = env)
  script <- child_script(c(sprintf("ready <- function() writeLines(as.character(Sys.getpid()), %s)",
                                   deparse(marker)), code), env = env)
  system2(rscript(), script, stdout = output, stderr = output, wait = FALSE)
  deadline <- Sys.time() + 120
  while (!file.exists(marker) || length(readLines(marker, warn = FALSE)) == 0L) {
    if (Sys.time() > deadline) {
      stop("the child R process did not get ready:\n", paste(readLines(output, warn = FALSE), collapse = "\n"))
    }
    Sys.sleep(0.05)
  }
  list(pid = as.integer(readLines(marker)), output = output)
}

# The first line of the child's output that matches `pattern`, waiting up to
# `seconds` for it; NA when none came, after which the child is killed.
await_line <- function(child, pattern, seconds) {
  deadline <- Sys.time() + seconds
  repeat {
    lines <- grep(pattern, readLines(child$output, warn = FALSE), value = TRUE)
    if (length(lines) > 0L) return(trimws(lines[1]))
    if (Sys.time() > deadline) {
      tools::pskill(child$pid, tools::SIGKILL)
      return(NA_character_)
    }
    Sys.sleep(0.05)
  }
}

# `count` R processes on this machine with this package's library path, as
# a PSOCK cluster stopped when the calling test ends; the test is skipped
# when they cannot be started.
local_localhost_workers <- function(count, env = parent.frame()) {
  skip_if_not_installed("parallelly")
  workers <- tryCatch(parallelly::makeClusterPSOCK(count, rscript_libs = .libPaths(), verbose = FALSE),
                      error = function(condition) NULL)
  skip_if(is.null(workers), "no localhost workers could be started")
  withr::defer(parallel::stopCluster(workers), envir = env)
  workers
}
