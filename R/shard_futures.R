# How shard tasks travel: one future per shard on the caller's plan, each
# carrying the name of a task of this package and only its own arguments.
# A task function taken from the namespace would drag the namespace's
# environment chain into the future's globals, and a closure made here the
# calling frames; a name and plain values serialise to a few hundred bytes
# plus the data the shard needs.

# The expression every shard future evaluates on its worker.
shard_call <- quote(
  do.call(get(...shard_task, envir = asNamespace("davururorir"), inherits = FALSE),
          c(list(...shard_work), ...shard_shared))
)

# The globals of the future that runs `task` (a name) on `work` with the
# arguments every shard shares.
shard_globals <- function(task, work, shared) {
  list(...shard_task = task, ...shard_work = work, ...shard_shared = shared)
}

# Runs the task named `task` for every element of `work` (one per shard), one
# future each, on the current plan, and returns their outcomes. Every future
# is waited for before this returns, also when some failed, so that no shard
# is still being written in the background when the caller sees the failure.
run_on_shards <- function(work, task, ...) {
  if (requireNamespace("future", quietly = TRUE) && inherits(future::plan(), "sequential")) {
    # A sequential future runs here, at once; without its machinery, a call
    # costs what its tasks cost.
    run <- get(task, mode = "function")
    return(lapply(work, function(element) run(element, ...)))
  }
  lapply(shard_futures(work, task, ...), shard_future_outcome)
}

# The futures of run_on_shards(), started; a future that cannot be started is
# its error.
shard_futures <- function(work, task, ...) {
  if (!requireNamespace("future", quietly = TRUE)) {
    stop("Sharded indexes run their work through the future framework: install the package 'future'.",
         call. = FALSE)
  }
  shared <- list(...)
  lapply(seq_along(work), function(shard) {
    tryCatch(future::future(shard_call, substitute = FALSE, globals = shard_globals(task, work[[shard]], shared),
                            packages = NULL, seed = NULL, label = sprintf("shard-%d", shard)),
             error = function(condition) condition)
  })
}

# The outcome of one shard's future. A future that fails as a future (its
# worker process died, or could not run the task) is a failure of its shard
# like any other.
shard_future_outcome <- function(future) {
  if (inherits(future, "error")) {
    return(lost_worker_outcome(future))
  }
  tryCatch(future::value(future), error = lost_worker_outcome)
}

lost_worker_outcome <- function(condition) {
  reason <- sub("[.]$", "", trimws(conditionMessage(condition)))
  if (!inherits(condition, "FutureError")) {
    return(list(ok = FALSE, message = sprintf("its future could not run (%s)", reason)))
  }
  list(ok = FALSE, lost = TRUE,
       message = sprintf(paste("its future ended without a result, as when its worker process dies (%s).",
                               "A plan whose worker died must be set again with plan() before the call is",
                               "repeated"), reason))
}

# The value of a task: `value` when it succeeded, else the error's message.
shard_outcome <- function(expression) {
  tryCatch(list(ok = TRUE, value = expression),
           error = function(condition) list(ok = FALSE, message = conditionMessage(condition)))
}

# Raises one error for every failed outcome, naming the shards; otherwise
# returns the values.
shard_values <- function(outcomes, shards, directories, doing) {
  ok <- vapply(outcomes, function(outcome) isTRUE(outcome$ok), logical(1))
  if (all(ok)) {
    return(lapply(outcomes, `[[`, "value"))
  }
  failed <- shards[!ok]
  messages <- vapply(outcomes[!ok], function(outcome) as.character(outcome$message)[1], character(1))
  lost <- shards[!ok & vapply(outcomes, function(outcome) isTRUE(outcome$lost), logical(1))]
  stop(shard_error(failed, directories[failed], messages, doing, lost))
}

shard_error <- function(failed, directories, messages, doing, lost = integer()) {
  details <- sprintf("shard %d ('%s'): %s", failed, directories, messages)
  message <- sprintf("%s failed in %s %s.\n%s", doing,
                     if (length(failed) == 1L) "shard" else "shards",
                     paste(failed, collapse = ", "), paste(details, collapse = "\n"))
  structure(class = c("quorvex_shard_error", "error", "condition"),
            list(message = message, call = NULL, failed = failed, directories = directories,
                 messages = messages, lost = lost))
}

# The native threads of each shard's task: `threads` when given, else the
# option, else this process's processors divided among the tasks that run at
# once, so that the workers of a local plan do not oversubscribe them.
shard_threads <- function(threads, tasks, workers = plan_workers(), processors = default_threads()) {
  if (!is.null(threads) || !is.null(getOption("davururorir.threads"))) {
    return(resolve_threads(threads))
  }
  at_once <- min(workers, max(1, tasks))
  as.integer(max(1, min(1024, processors %/% at_once)))
}

# How many futures the current plan runs at once (1 without the framework).
plan_workers <- function() {
  if (!requireNamespace("future", quietly = TRUE)) {
    return(1)
  }
  workers <- suppressWarnings(as.numeric(future::nbrOfWorkers()))
  if (length(workers) != 1L || is.na(workers) || workers < 1) 1 else workers
}

# A future's message is written to its worker's socket in pieces of 4 KiB;
# one that needs a second piece waits for the first one's acknowledgement,
# which the worker's system delays, by up to a fifth of a second. Queries
# that would pass that size go through the shared directory instead: written
# once here, read by every shard's task.
query_bytes_in_futures <- 1536

# Runs `task` on every shard of `index` with `queries` shipped to it and the
# further task arguments; the shards' values, in order, or the error naming
# `doing` for the shards that failed.
queries_on_shards <- function(index, queries, task, doing, ...) {
  shipped <- shipped_queries(index, queries)
  on.exit(shipped$remove(), add = TRUE)
  outcomes <- run_on_shards(as.list(index$directories), task, settings = shard_settings(index),
                            query = shipped$queries, ...)
  shard_values(outcomes, seq_len(index$shards), index$directories, doing)
}

# `queries` as the shard tasks receive it, with the function that removes
# its file once every task has read it.
shipped_queries <- function(index, queries) {
  nothing <- function() invisible(NULL)
  if (!is.matrix(queries) || !is.double(queries) || 8 * length(queries) <= query_bytes_in_futures ||
      inherits(future::plan(), "sequential")) {
    return(list(queries = queries, remove = nothing))
  }
  # tempfile() names without touching the caller's random numbers.
  path <- file.path(index$directory, sprintf("queries.tmp-%d-%s", Sys.getpid(), basename(tempfile(""))))
  written <- tryCatch({
    writeBin(as.vector(queries), path)
    TRUE
  }, error = function(condition) FALSE, warning = function(condition) FALSE)
  if (!written) {
    unlink(path)
    return(list(queries = queries, remove = nothing))
  }
  list(queries = structure(list(path = path, rows = nrow(queries), columns = ncol(queries)),
                           class = "quorvex_query_file"),
       remove = function() unlink(path))
}

# The queries a shard task was given, read from their file when they came
# through the shared directory.
received_queries <- function(queries) {
  if (!inherits(queries, "quorvex_query_file")) {
    return(queries)
  }
  count <- queries$rows * queries$columns
  values <- readBin(queries$path, "double", n = count)
  if (length(values) != count) {
    stop(sprintf("the queries' file '%s' is shorter than the %d x %d queries written to it.", queries$path,
                 queries$rows, queries$columns), call. = FALSE)
  }
  matrix(values, queries$rows, queries$columns)
}
