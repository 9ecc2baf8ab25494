# The work done for one shard, in a future on whatever worker the user's plan
# picks (this process under plan(sequential)). A task touches nothing but its
# shard's directory, and it returns failures as values, so that one failing
# shard cannot hide what the others did.
#
# Besides its index, a shard's directory holds one file of this layer,
# "stamp". It is rewritten after every change, so that a worker notices a new
# file even when its size and time stamp look unchanged. It is first written
# once the shard's first addition has saved its index file, so that it marks
# a shard whose file exists: a marked shard without an index file has lost
# its file, while an unmarked one holds no vector yet, also when a crash
# ended its first addition before the file was saved. Everything else about
# a shard, its ids included, is read from its index file.

stamp_name <- "stamp"

# Runs `task` for every element of `work` (one per shard), one future each,
# on the current plan, and returns the list of their results.
run_on_shards <- function(work, task, ...) {
  if (!requireNamespace("future", quietly = TRUE) || !requireNamespace("future.apply", quietly = TRUE)) {
    stop(paste("Sharded indexes run their work through the future framework:",
               "install the packages 'future' and 'future.apply'."), call. = FALSE)
  }
  # A task is a function of this package and everything it needs comes as an
  # argument, so the search for globals is skipped: it finds nothing to send,
  # yet makes every call several times slower on worker processes.
  future.apply::future_lapply(work, task, ..., future.chunk.size = 1, future.seed = NULL,
                              future.globals = FALSE, future.packages = "davururorir",
                              future.label = "shard-%d")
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
  messages <- vapply(outcomes[!ok], `[[`, character(1), "message")
  stop(shard_error(failed, directories[failed], messages, doing))
}

shard_error <- function(failed, directories, messages, doing) {
  details <- sprintf("shard %d ('%s'): %s", failed, directories, messages)
  message <- sprintf("%s failed in %s %s.\n%s", doing,
                     if (length(failed) == 1L) "shard" else "shards",
                     paste(failed, collapse = ", "), paste(details, collapse = "\n"))
  structure(class = c("quorvex_shard_error", "error", "condition"),
            list(message = message, call = NULL, failed = failed, directories = directories,
                 messages = messages))
}

# ---- writing: the shard's lock is held from index_open() to index_close() --

shard_add_task <- function(work, settings, threads) {
  shard_outcome({
    index <- open_shard_writer(work$directory, settings)
    on.exit(index_close(index), add = TRUE)
    index_add(index, work$ids, work$vectors, threads = threads, progress = FALSE)
    try(write_stamp(work$directory), silent = TRUE)
    index_size(index)
  })
}

shard_remove_task <- function(work, settings) {
  shard_outcome({
    index <- open_shard_writer(work$directory, settings)
    on.exit(index_close(index), add = TRUE)
    removed <- index_remove(index, work$ids)
    if (removed > 0) {
      try(write_stamp(work$directory), silent = TRUE)
    }
    removed
  })
}

open_shard_writer <- function(directory, settings) {
  index_open(directory, settings$dimension, metric = settings$metric, scalar = settings$scalar,
             connectivity = settings$connectivity, expansion_add = settings$expansion_add,
             expansion_search = settings$expansion_search)
}

write_stamp <- function(directory) {
  views$changes <- views$changes + 1
  token <- sprintf("%.6f %d %.0f", as.numeric(Sys.time()), Sys.getpid(), views$changes)
  write_atomically(file.path(directory, stamp_name), function(path) writeLines(token, path))
}

# ---- reading: through memory-mapped views that a worker keeps -------------

# The views this process opened, by directory, with the file signature each
# was opened at. A view maps the file it opened; a writer replaces the file
# by renaming a new one over it, so an old view stays readable until it is
# dropped here.
views <- new.env(parent = emptyenv())
views$open <- list()
views$changes <- 0

file_signature <- function(directory) {
  path <- file.path(directory, "index.quorvex")
  info <- file.info(path, extra_cols = FALSE)
  if (is.na(info$size)) {
    return(NULL)
  }
  stamp <- file.path(directory, stamp_name)
  paste(info$size, format(as.numeric(info$mtime), digits = 17), format(as.numeric(info$ctime), digits = 17),
        if (file.exists(stamp)) paste(readLines(stamp, warn = FALSE), collapse = "") else "")
}

# The view of the shard in `directory`, or NULL for a shard that holds no
# vector yet. A shard without an index file that was written to has lost its
# file, which is an error rather than an empty answer.
shard_view <- function(directory) {
  signature <- file_signature(directory)
  cached <- views$open[[directory]]
  if (!is.null(cached) && identical(cached$signature, signature)) {
    return(cached$view)
  }
  if (!is.null(cached)) {
    index_close(cached$view)
    views$open[[directory]] <- NULL
  }
  forget_removed_views()
  if (is.null(signature)) {
    if (file.exists(file.path(directory, stamp_name))) {
      stop("its index file index.quorvex is missing, although vectors were added to it.", call. = FALSE)
    }
    return(NULL)
  }
  view <- index_view(directory)
  views$open[[directory]] <- list(view = view, signature = signature)
  view
}

# Drops the views of directories whose index file is gone (a deleted
# index), so that a long-lived worker does not keep their mappings.
forget_removed_views <- function() {
  for (directory in names(views$open)) {
    if (!file.exists(file.path(directory, "index.quorvex"))) {
      index_close(views$open[[directory]]$view)
      views$open[[directory]] <- NULL
    }
  }
}

shard_search_task <- function(directory, query, k, expansion, threads) {
  shard_outcome({
    view <- shard_view(directory)
    if (is.null(view) || index_size(view) == 0L) {
      empty_result(nrow(query))
    } else {
      index_search(view, query, k = min(k, index_size(view)), expansion = expansion, threads = threads,
                   progress = FALSE)
    }
  })
}

shard_contains_task <- function(work) {
  shard_outcome({
    view <- shard_view(work$directory)
    if (is.null(view)) logical(length(work$ids)) else index_contains(view, work$ids)
  })
}

shard_size_task <- function(directory) {
  shard_outcome({
    view <- shard_view(directory)
    if (is.null(view)) 0 else as.double(index_size(view))
  })
}

# The exact neighbours among the shard's vectors as its file stores them.
shard_exact_task <- function(directory, query, k, threads) {
  shard_outcome({
    view <- shard_view(directory)
    if (is.null(view)) {
      empty_result(nrow(query))
    } else {
      stored_exact_search(handle_of(view), query, k, threads)
    }
  })
}

empty_result <- function(rows) {
  list(ids = matrix(integer(), rows, 0L), distances = matrix(double(), rows, 0L))
}

# Puts the per-shard neighbour lists of every query row together and keeps
# the k nearest, ordered by distance and, between equal distances, by id;
# missing neighbours go last.
merge_neighbours <- function(parts, k) {
  ids <- do.call(cbind, lapply(parts, `[[`, "ids"))
  distances <- do.call(cbind, lapply(parts, `[[`, "distances"))
  rows <- nrow(ids)
  columns <- ncol(ids)
  width <- min(k, columns)
  if (rows == 0L || width == 0L) {
    return(list(ids = matrix(integer(), rows, width), distances = matrix(double(), rows, width)))
  }
  order_in_rows <- order(rep(seq_len(rows), times = columns), distances, ids)
  # A plain vector of positions: a two-column matrix would index by (row, column).
  chosen <- as.vector(matrix(order_in_rows, nrow = columns)[seq_len(width), , drop = FALSE])
  list(ids = t(matrix(ids[chosen], nrow = width)),
       distances = t(matrix(distances[chosen], nrow = width)))
}

shard_radius_task <- function(directory, query, radius, exact, expansion, threads) {
  shard_outcome({
    view <- shard_view(directory)
    if (is.null(view)) {
      rows <- row_count(query)
      list(ids = rep(list(integer()), rows), distances = rep(list(double()), rows))
    } else {
      index_search_radius(view, query, radius, exact = exact, expansion = expansion, threads = threads)
    }
  })
}

# Puts the per-shard radius answers of every query together, ordered by
# distance and, between equal distances, by id.
merge_within <- function(parts) {
  rows <- length(parts[[1]]$ids)
  ids <- vector("list", rows)
  distances <- vector("list", rows)
  for (row in seq_len(rows)) {
    row_ids <- unlist(lapply(parts, function(part) part$ids[[row]]), use.names = FALSE)
    row_distances <- unlist(lapply(parts, function(part) part$distances[[row]]), use.names = FALSE)
    order_in_row <- order(row_distances, row_ids)
    ids[[row]] <- as.integer(row_ids[order_in_row])
    distances[[row]] <- as.double(row_distances[order_in_row])
  }
  list(ids = ids, distances = distances)
}
