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

# ---- writing: the shard's lock is held only while a task changes it -------

shard_add_task <- function(work, settings, threads, keep = 0L) {
  shard_outcome({
    check_shard_present(work$directory)
    # The rows are read before the shard is opened, so that a reader that
    # fails leaves the shard as it was and its lock untaken.
    vectors <- if (is.null(work$source)) work$vectors else read_source_rows(work$source, work$rows, settings)
    with_shard_writer(work$directory, settings, keep, function(index) {
      index_add(index, work$ids, vectors, threads = threads, progress = FALSE)
      try(write_stamp(work$directory), silent = TRUE)
      index_size(index)
    })
  })
}

shard_remove_task <- function(work, settings, keep = 0L) {
  shard_outcome({
    check_shard_present(work$directory)
    with_shard_writer(work$directory, settings, keep, function(index) {
      removed <- index_remove(index, work$ids)
      if (removed > 0) {
        try(write_stamp(work$directory), silent = TRUE)
      }
      removed
    })
  })
}

# The writers this process keeps between tasks, by directory, oldest first,
# each with the settings it was opened with and the process that opened it.
# A kept writer holds its index in memory but not the shard's lock, since
# the next task for that shard may run on another worker; it is used again
# only when it takes the lock back and finds the file it saved last still
# in place, unwritten, so that no change made elsewhere meanwhile is lost.
writers <- new.env(parent = emptyenv())
writers$kept <- list()

# Runs `change(index)` on the writer of the shard in `directory`, then keeps
# the writer for the next task unless `keep` writers are kept already (the
# oldest goes) or `keep` is 0. A change that fails closes the writer.
with_shard_writer <- function(directory, settings, keep, change) {
  index <- take_shard_writer(directory, settings, keep)
  done <- FALSE
  on.exit(if (!done) index_close(index), add = TRUE)
  value <- change(index)
  done <- TRUE
  keep_shard_writer(directory, index, settings, keep)
  value
}

take_shard_writer <- function(directory, settings, keep) {
  kept <- writers$kept[[directory]]
  writers$kept[[directory]] <- NULL
  if (!is.null(kept)) {
    current <- identical(kept$settings, settings) && kept$process == Sys.getpid() &&
      tryCatch(.Call(`_davururorir_cpp_index_reclaim`, handle_of(kept$index)), error = function(condition) {
        index_close(kept$index)
        stop(condition)
      })
    if (current) {
      return(kept$index)
    }
    index_close(kept$index)
  }
  # Room is made before the shard is read, so that this process never
  # holds more than `keep` writers' indexes at once.
  drop_kept_writers(max(0L, keep - 1L))
  open_shard_writer(directory, settings)
}

keep_shard_writer <- function(directory, index, settings, keep) {
  released <- keep > 0L &&
    !inherits(try(.Call(`_davururorir_cpp_index_release_claim`, handle_of(index)), silent = TRUE), "try-error")
  if (!released) {
    index_close(index)
    return(invisible())
  }
  writers$kept[[directory]] <- list(index = index, settings = settings, process = Sys.getpid())
  drop_kept_writers(keep)
}

# Closes the oldest kept writers until at most `most` remain.
drop_kept_writers <- function(most) {
  while (length(writers$kept) > most) {
    oldest <- writers$kept[[1L]]
    writers$kept[[1L]] <- NULL
    try(index_close(oldest$index), silent = TRUE)
  }
}

open_shard_writer <- function(directory, settings) {
  tryCatch(index_open(directory, settings$dimension, metric = settings$metric, scalar = settings$scalar,
                      connectivity = settings$connectivity, expansion_add = settings$expansion_add,
                      expansion_search = settings$expansion_search),
           error = function(condition) stop(unusable_shard_message(directory, condition), call. = FALSE))
}

# A shard the manifest names must be there as it was left: a lost directory,
# or a lost file of a shard that held vectors, would otherwise be taken for
# an empty shard, and its vectors would silently drop out of every answer.
check_shard_present <- function(directory) {
  if (!dir.exists(directory)) {
    stop(sprintf(paste("its directory is missing. Restore it, with its files, from a copy of the sharded",
                       "index; or, to give up the shard's vectors, create the empty directory '%s' and add",
                       "them again."), directory), call. = FALSE)
  }
  if (file.exists(file.path(directory, stamp_name)) && !file.exists(file.path(directory, "index.quorvex"))) {
    stop(sprintf(paste("its index file index.quorvex is missing, although vectors were added to it. Restore",
                       "the file from a copy; or, to give up the shard's vectors, delete '%s' and add them",
                       "again."), file.path(directory, stamp_name)), call. = FALSE)
  }
}

# The message of a shard whose file exists but cannot be used.
unusable_shard_message <- function(directory, condition) {
  message <- conditionMessage(condition)
  if (!file.exists(file.path(directory, "index.quorvex")) || grepl("open for writing elsewhere", message)) {
    return(message)
  }
  sprintf("%s. If its index.quorvex is damaged, restore the file from a copy.", sub("[.]$", "", message))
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
shard_view <- function(directory, settings = NULL) {
  check_shard_present(directory)
  signature <- file_signature(directory)
  cached <- views$open[[directory]]
  if (!is.null(cached) && identical(cached$signature, signature)) {
    refusal <- shard_shape_refusal(cached$view, settings)
    if (!is.null(refusal)) stop(refusal, call. = FALSE)
    return(cached$view)
  }
  if (!is.null(cached)) {
    index_close(cached$view)
    views$open[[directory]] <- NULL
  }
  forget_removed_views()
  if (is.null(signature)) {
    return(NULL)
  }
  view <- tryCatch(index_view(directory),
                   error = function(condition) stop(unusable_shard_message(directory, condition), call. = FALSE))
  refusal <- shard_shape_refusal(view, settings)
  if (!is.null(refusal)) {
    index_close(view)
    stop(refusal, call. = FALSE)
  }
  views$open[[directory]] <- list(view = view, signature = signature)
  view
}

# Why the shard's file cannot belong to an index of `settings` (NULL when
# it can): the manifest and the file must agree on the shape of the vectors.
shard_shape_refusal <- function(view, settings) {
  if (is.null(settings)) {
    return(NULL)
  }
  if (view$dimension != settings$dimension || !identical(view$scalar, settings$scalar) ||
      !same_engine_metric(view$metric, settings$metric)) {
    return(sprintf(paste("its index file holds %d-dimension vectors of %s measured by %s, but the sharded index",
                         "was opened with Dimension: %d, Scalar: %s, Metric: %s. Open it again with",
                         "shards_open(); if its manifest shards.dcf was edited, restore it from a copy."),
                   view$dimension, view$scalar, view$metric, settings$dimension, settings$scalar,
                   settings$metric))
  }
  NULL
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

shard_search_task <- function(directory, query, k, expansion, threads, settings = NULL) {
  shard_outcome({
    query <- received_queries(query)
    view <- shard_view(directory, settings)
    if (is.null(view) || index_size(view) == 0L) {
      empty_result(nrow(query))
    } else {
      index_search(view, query, k = min(k, index_size(view)), expansion = expansion, threads = threads,
                   progress = FALSE)
    }
  })
}

shard_contains_task <- function(work, settings = NULL) {
  shard_outcome({
    view <- shard_view(work$directory, settings)
    if (is.null(view)) logical(length(work$ids)) else index_contains(view, work$ids)
  })
}

shard_size_task <- function(directory, settings = NULL) {
  shard_outcome({
    view <- shard_view(directory, settings)
    if (is.null(view)) 0 else as.double(index_size(view))
  })
}

# The exact neighbours among the shard's vectors as its file stores them.
shard_exact_task <- function(directory, query, k, threads, settings = NULL) {
  shard_outcome({
    query <- received_queries(query)
    view <- shard_view(directory, settings)
    if (is.null(view)) {
      empty_result(nrow(query))
    } else {
      result_with_ids(view, stored_exact_search(handle_of(view), query, k, threads))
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
  # Shards with no neighbours give integer columns, which would make the
  # others' character or integer64 ids lose their kind.
  found <- Filter(function(part) ncol(part$ids) > 0L, parts)
  if (length(found) > 0L) parts <- found
  ids <- do.call(cbind, lapply(parts, `[[`, "ids"))
  distances <- do.call(cbind, lapply(parts, `[[`, "distances"))
  rows <- nrow(ids)
  columns <- ncol(ids)
  width <- min(k, columns)
  if (rows == 0L || width == 0L) {
    return(list(ids = matrix(integer(), rows, width), distances = matrix(double(), rows, width)))
  }
  order_in_rows <- order(rep(seq_len(rows), times = columns), distances, id_order_key(ids))
  # A plain vector of positions: a two-column matrix would index by (row, column).
  chosen <- as.vector(matrix(order_in_rows, nrow = columns)[seq_len(width), , drop = FALSE])
  picked <- t(matrix(chosen, nrow = width))
  chosen_ids <- ids[as.vector(picked)]
  dim(chosen_ids) <- dim(picked)
  list(ids = chosen_ids, distances = matrix(distances[as.vector(picked)], nrow = rows))
}

shard_radius_task <- function(directory, query, radius, exact, expansion, threads, settings = NULL) {
  shard_outcome({
    query <- received_queries(query)
    view <- shard_view(directory, settings)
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
    row_ids <- do.call(c, Filter(length, lapply(parts, function(part) part$ids[[row]])))
    row_distances <- unlist(lapply(parts, function(part) part$distances[[row]]), use.names = FALSE)
    order_in_row <- order(row_distances, id_order_key(row_ids))
    ids[[row]] <- if (is.null(row_ids)) integer() else row_ids[order_in_row]
    distances[[row]] <- as.double(row_distances[order_in_row])
  }
  list(ids = ids, distances = distances)
}

# What orders ids between equal distances: the ids themselves, or for
# integer64 ids (doubles to base R) their ranks by value.
id_order_key <- function(ids) {
  if (inherits(ids, "integer64")) bit64::rank.integer64(ids) else ids
}
