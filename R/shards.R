#' Open or create a sharded index
#'
#' A sharded index splits its vectors over `shards` ordinary indexes, each in
#' a directory of its own under `directory`, so that several R processes, on
#' one machine or on several, build and search the shards at once. The work
#' runs through the future framework on the plan the caller chose with
#' [future::plan()]: sequentially in this process by default, on local worker
#' processes with `plan(multisession)`, or on other machines with
#' `plan(cluster)`. This package never sets a plan itself. Every worker must
#' see `directory` under the same path, with permission to write.
#'
#' The id decides the shard: id `i` lives in shard `i %% shards + 1`
#' ([shards_route()]), always, so it is found and removed there. Ids may be
#' whole numbers, names or `bit64::integer64` ids, as for [index_add()]; a
#' name counts as the 64-bit FNV-1a hash of its UTF-8 bytes. Each shard keeps
#' one kind of ids, so a sharded index should be given one kind throughout. The rule,
#' the shard count and the shape every shard shares are kept in a manifest,
#' the file `shards.dcf` in `directory`, written whole when the sharded
#' index is created. Each shard directory is an ordinary index: it opens with
#' [index_open()] or [index_view()], and its writer's lock keeps a second
#' writer out.
#'
#' Reopening reads the manifest; an argument given explicitly that
#' contradicts it is an error naming both values. The expansions are
#' settings of the handle: those in the manifest are the defaults.
#'
#' Each shard holds at most 4294967295 vectors, and all shards together at
#' most 2147483648, the count of ids from 0 to 2147483647. A sharded index
#' keeps one vector per id.
#'
#' @param directory A single string: the directory that holds the shards. It
#'   is created (with its parents) when it does not exist, and kept as an
#'   absolute path.
#' @param shards A whole number from 1 to 65536: how many shards. It may be
#'   left out when the sharded index exists.
#' @inheritParams index_open
#' @param dimension A whole number from 1: the length of every vector. It may
#'   be left out when the sharded index exists.
#' @return An object of class `quorvex_shards`, a plain list that can be sent
#'   to other processes: it holds paths and settings, no native handle.
#' @seealso [shards_add()], [shards_search()], `vignette("future-1-overview",
#'   package = "future")` for the plans.
#' @examplesIf requireNamespace("future", quietly = TRUE)
#' directory <- tempfile("shards")
#' sharded <- shards_open(directory, shards = 2, dimension = 3, metric = "l2sq")
#' shards_add(sharded, 1:4, rbind(c(1, 0, 0), c(0, 1, 0), c(0, 0, 1), c(1, 1, 0)))
#' sharded
#' shards_search(sharded, c(1, 0.9, 0), k = 2)
#' unlink(directory, recursive = TRUE)
#' @export
shards_open <- function(directory, shards, dimension, metric = "euclidean", scalar = "f32",
                        connectivity = 16, expansion_add = 128, expansion_search = 64) {
  check_string(directory, "directory")
  if (!missing(shards)) check_whole(shards, "shards", minimum = 1, maximum = 65536)
  if (!missing(dimension)) check_whole(dimension, "dimension", minimum = 1)
  metric_given <- !missing(metric)
  metric <- check_graph_options(metric, scalar, connectivity, expansion_add, expansion_search)
  directory <- path.expand(directory)
  given <- list(shards = if (!missing(shards)) as.integer(shards),
                dimension = if (!missing(dimension)) as.integer(dimension),
                metric = if (metric_given) metric, scalar = if (!missing(scalar)) scalar,
                connectivity = if (!missing(connectivity)) as.integer(connectivity))
  scalar <- storage_for_metric(metric, scalar, !is.null(given$scalar))
  handle <- list(expansion_add = as.integer(expansion_add), expansion_search = as.integer(expansion_search))
  if (file.exists(file.path(directory, manifest_name))) {
    settings <- check_manifest_against_shards(directory, read_manifest(directory))
    for (name in names(given)) {
      if (!is.null(given[[name]]) && !identical(given[[name]], settings[[name]])) {
        stop(sprintf("`%s` is %s, but the sharded index in '%s' was made with %s = %s.",
                     name, format_setting(given[[name]]), directory, name,
                     format_setting(settings[[name]])), call. = FALSE)
      }
    }
    if (!missing(expansion_add)) settings$expansion_add <- handle$expansion_add
    if (!missing(expansion_search)) settings$expansion_search <- handle$expansion_search
  } else {
    settings <- create_shards(directory, given, metric, scalar, connectivity, handle)
  }
  directory <- normalizePath(directory, mustWork = TRUE)
  subdirectories <- shard_directory_names(settings$shards)
  missing_shards <- subdirectories[!dir.exists(file.path(directory, subdirectories))]
  if (length(missing_shards) > 0L) {
    stop(sprintf("`directory`: the sharded index in '%s' lacks its shard directory '%s'.",
                 directory, missing_shards[1]), call. = FALSE)
  }
  structure(
    list(directory = directory, shards = settings$shards, directories = file.path(directory, subdirectories),
         dimension = settings$dimension, metric = settings$metric, scalar = settings$scalar,
         connectivity = settings$connectivity, expansion_add = settings$expansion_add,
         expansion_search = settings$expansion_search),
    class = "quorvex_shards"
  )
}

create_shards <- function(directory, given, metric, scalar, connectivity, handle) {
  if (is.null(given$shards) || is.null(given$dimension)) {
    stop(sprintf("`directory`: '%s' holds no sharded index yet: `shards` and `dimension` are needed to create one.",
                 directory), call. = FALSE)
  }
  if (file.exists(file.path(directory, "index.quorvex"))) {
    stop(sprintf("`directory`: '%s' holds an ordinary index; give a sharded index a directory of its own.",
                 directory), call. = FALSE)
  }
  settings <- c(list(format = manifest_format, shards = given$shards, dimension = given$dimension,
                     metric = metric, scalar = scalar, connectivity = as.integer(connectivity)),
                handle, list(routing = routing_rule))
  # A trial index refuses a metric that cannot measure the storage kind now,
  # rather than in every worker at the first addition.
  trial <- tempfile("shard-trial")
  on.exit(unlink(trial, recursive = TRUE), add = TRUE)
  index_close(open_shard_writer(trial, settings))
  make_directory(directory)
  for (name in shard_directory_names(settings$shards)) {
    shard <- file.path(directory, name)
    if (!dir.exists(shard) && !dir.create(shard, showWarnings = FALSE)) {
      stop(sprintf("`directory`: cannot create the shard directory '%s'.", shard), call. = FALSE)
    }
  }
  write_manifest(directory, settings)
  settings
}

#' Add vectors to a sharded index
#'
#' Sends each row of `vectors` to the shard its id routes to
#' ([shards_route()]) and adds every shard's rows with one [index_add()] call
#' in a future of its own, all shards at once on the current plan. Each
#' future takes the shard's lock for the time of its addition and gives it
#' up before it returns, so no worker keeps a lock between calls.
#'
#' A worker keeps the writer it last used, with its index in memory, so
#' that many small additions do not each read the shard's whole file again:
#' when it is handed that shard again, it takes the lock back and uses the
#' kept index only if the shard's file is still the one it saved, unwritten
#' since; when another worker or process wrote the shard meanwhile, it
#' reads the file anew. `options(davururorir.kept_writers = n)` keeps up to
#' `n` writers per worker (1 by default; 0 keeps none). Each kept writer
#' holds its shard's index in that worker's memory until the worker ends or
#' needs the room for another shard, which matters when every worker may
#' get every shard: give workers room for `n` shards' writers. On the
#' sequential plan this R process is the worker and keeps the writer itself.
#'
#' Each shard's addition is all or nothing. When a shard fails, the call
#' raises an error of class `quorvex_shard_error` whose field `failed` holds
#' the numbers of the failed shards (with `directories` and `messages`);
#' every failed shard keeps the file it had, while the shards that succeeded
#' keep their additions, so the same call can be repeated for the failed
#' shards' rows. The error is raised once every shard's future has ended, so
#' no shard is still being written when it is caught. A shard whose worker
#' process died counts as failed (its number is also in the field `lost`);
#' its file is as it was before the call.
#'
#' A shard that the manifest names but whose directory is gone, or whose
#' index file is gone although vectors were added to it, or whose file is
#' damaged, fails rather than start afresh; its message says how to restore
#' it.
#'
#' @param index A sharded index made by [shards_open()].
#' @param ids One id per row of `vectors`, different from one another and
#'   from the ids stored: whole numbers from 0 to 2147483647, names or
#'   `bit64::integer64` ids, as for [index_add()].
#' @param vectors A numeric matrix (or data frame) with one vector per row,
#'   or a single vector; see [index_add()]. Or rows that every worker reads
#'   itself, made by [row_file()] or [row_reader()]: then only the ids and
#'   the row numbers of each shard leave this process.
#' @param threads A whole number from 1: the native threads each shard's
#'   addition uses in its worker. By default
#'   `getOption("davururorir.threads")`, else the processors this process may
#'   run on shared out among the shards that run at once: divided by the
#'   smaller of the plan's workers ([future::nbrOfWorkers()]) and the shards
#'   with work, rounded down, and at least 1. So a sequential plan gives each
#'   shard every processor, and a plan of four local workers a quarter each.
#'   On a cluster plan of other machines, whose processors this process
#'   cannot see, give the count explicitly.
#' @return `index`, invisibly.
#' @seealso [shards_remove()]
#' @examplesIf requireNamespace("future", quietly = TRUE)
#' directory <- tempfile("shards")
#' sharded <- shards_open(directory, shards = 2, dimension = 2)
#' shards_add(sharded, 1:3, rbind(c(1, 0), c(0, 1), c(1, 1)))
#' shards_size(sharded, per_shard = TRUE)
#' unlink(directory, recursive = TRUE)
#' @export
shards_add <- function(index, ids, vectors, threads = NULL) {
  check_shards(index)
  if (!missing(vectors) && inherits(vectors, "quorvex_rows")) {
    return(invisible(shards_add_rows(index, ids, vectors, threads)))
  }
  if (!missing(vectors) && is.character(vectors) && length(vectors) == 1L) {
    stop(sprintf("`vectors` is a string; for the rows of a file give row_file(%s).", deparse(vectors)),
         call. = FALSE)
  }
  batch <- check_batch(ids, vectors, index$dimension, index$scalar, "shards_add(index, ids, vectors)",
                       metric = index$metric)
  ids <- routable_ids(ids, "ids")
  vectors <- batch$vectors
  check_distinct_ids(ids)
  groups <- rows_by_shard(index, ids)
  work <- lapply(names(groups), function(shard) {
    rows <- groups[[shard]]
    list(directory = index$directories[as.integer(shard)], ids = ids[rows],
         vectors = vectors[rows, , drop = FALSE])
  })
  add_on_shards(index, work, names(groups), threads)
  invisible(index)
}

# shards_add() of rows that each worker reads itself: only the ids and the
# row numbers of every shard leave this process.
shards_add_rows <- function(index, ids, source, threads) {
  ids <- routable_ids(ids, "ids")
  rows <- source$rows %||% seq_along(ids)
  if (source$kind == "file") {
    if (source$columns != index$dimension) {
      stop(sprintf("`vectors`: the rows of '%s' have %d columns, but the index's dimension is %d.",
                   source$path, source$columns, index$dimension), call. = FALSE)
    }
    if (is.null(source$rows) && length(ids) != source$count) {
      stop(sprintf("`ids` must hold one id per row of '%s': %d ids for %s rows; give `rows` to row_file() to add some rows.",
                   source$path, length(ids), format_count(source$count)), call. = FALSE)
    }
  }
  if (length(rows) != length(ids)) {
    stop(sprintf("`ids` must hold one id per row to add: %d ids for %d rows.", length(ids), length(rows)),
         call. = FALSE)
  }
  check_distinct_ids(ids)
  source$rows <- NULL
  groups <- rows_by_shard(index, ids)
  work <- lapply(names(groups), function(shard) {
    positions <- groups[[shard]]
    list(directory = index$directories[as.integer(shard)], ids = ids[positions], rows = rows[positions],
         source = source)
  })
  add_on_shards(index, work, names(groups), threads)
  index
}

check_distinct_ids <- function(ids) {
  repeated <- anyDuplicated(ids)
  if (repeated > 0L) {
    stop(sprintf("`ids` holds %s twice (rows %d and %d); a sharded index keeps one vector per id.",
                 format_id(ids[repeated]), match(ids[repeated], ids), repeated), call. = FALSE)
  }
}

add_on_shards <- function(index, work, shards, threads) {
  threads <- shard_threads(threads, length(work))
  keep <- kept_writers()
  outcomes <- run_on_shards(work, "shard_add_task", settings = shard_settings(index), threads = as.integer(threads),
                            keep = keep)
  shard_values(outcomes, as.integer(shards), index$directories, "Adding vectors")
}

#' Search a sharded index
#'
#' Every shard searches all the queries in a future of its own, through a
#' memory-mapped view of its file ([index_view()]): nothing is copied, and a
#' worker keeps the views it opened for later calls, opening a shard again
#' once its file was replaced. The `k` nearest of each shard are merged by
#' distance, and between equal distances by id.
#'
#' A shard that cannot be read (a damaged or cut-short file, a lost file or
#' directory, a file whose shape contradicts the manifest) makes the call
#' fail with an error of class `quorvex_shard_error` naming it, rather than
#' answer from the other shards alone.
#'
#' Queries of more than 1.5 KiB reach worker processes through a file that
#' this process writes in the sharded index's directory and removes when the
#' call ends, instead of in every future: a future's message beyond one
#' socket piece costs a delayed acknowledgement, about 0.2 s.
#'
#' @inheritParams shards_add
#' @inheritParams index_search
#' @param expansion `NULL` (the handle's search expansion) or a whole number
#'   from 1: the breadth of each shard's graph search.
#' @param threads A whole number from 1: the native threads each shard's
#'   search uses in its worker, by default as for [shards_add()].
#' @return As [index_search()]: a list of `ids` and `distances`, vectors for
#'   a vector query and matrices with one row per query otherwise, with
#'   `min(k, shards_size(x))` columns.
#' @seealso [shards_exact_search()]
#' @examplesIf requireNamespace("future", quietly = TRUE)
#' directory <- tempfile("shards")
#' sharded <- shards_open(directory, shards = 2, dimension = 2, metric = "l2sq")
#' shards_add(sharded, 1:4, rbind(c(1, 0), c(0, 1), c(1, 1), c(2, 2)))
#' shards_search(sharded, rbind(c(1, 0.1), c(2, 1.9)), k = 2)
#' unlink(directory, recursive = TRUE)
#' @export
shards_search <- function(index, query, k = 10, expansion = NULL, threads = NULL) {
  check_shards(index)
  check_given(query, "query", "one query vector, or a matrix with one query per row")
  check_whole(k, "k", minimum = 1)
  if (!is.null(expansion)) check_whole(expansion, "expansion", minimum = 1)
  threads <- shard_threads(threads, index$shards)
  single <- is_single_query(query)
  queries <- check_matrix(query, "query", index$dimension, index$scalar, use = "searched", metric = index$metric)
  parts <- queries_on_shards(index, queries, "shard_search_task", "Searching",
                             k = as.integer(k),
                             expansion = as.integer(if (is.null(expansion)) index$expansion_search else expansion),
                             threads = as.integer(threads))
  warn_capped_k(k, sum(vapply(parts, ncol_of_ids, numeric(1))), "the shards'")
  # Each shard's view measures in the index's metric and scale already.
  neighbours_result(merge_neighbours(parts, k), single)
}

#' Exact nearest neighbours over every shard
#'
#' The ground truth for [shards_search()]: every shard, in a future, measures
#' the queries against all its vectors by brute force, on the vectors as its
#' file stores them and in its metric, as [index_tune()] does, so that the
#' distances are the ones a graph search returns, to the bit, for every
#' storage kind. The results are merged as in [shards_search()]. The cost
#' grows with the shard's size times the number of queries.
#'
#' @inheritParams shards_search
#' @param threads A whole number from 1: the native threads each shard's
#'   exact search uses in its worker, by default as for [shards_add()].
#' @return As [shards_search()], with the ids of the exact neighbours.
#' @examplesIf requireNamespace("future", quietly = TRUE)
#' directory <- tempfile("shards")
#' sharded <- shards_open(directory, shards = 2, dimension = 2, metric = "l2sq")
#' shards_add(sharded, 1:4, rbind(c(1, 0), c(0, 1), c(1, 1), c(2, 2)))
#' shards_exact_search(sharded, c(1, 0.1), k = 2)
#' unlink(directory, recursive = TRUE)
#' @export
shards_exact_search <- function(index, query, k = 10, threads = NULL) {
  check_shards(index)
  check_given(query, "query", "one query vector, or a matrix with one query per row")
  check_whole(k, "k", minimum = 1)
  threads <- shard_threads(threads, index$shards)
  single <- is_single_query(query)
  queries <- check_matrix(query, "query", index$dimension, index$scalar, use = "searched", metric = index$metric)
  parts <- queries_on_shards(index, queries, "shard_exact_task", "Exact search",
                             k = as.integer(k), threads = as.integer(threads))
  warn_capped_k(k, sum(vapply(parts, ncol_of_ids, numeric(1))), "the shards'")
  neighbours_result(result_in_metric_scale(merge_neighbours(parts, k), index$metric), single)
}

#' Every vector within a radius over every shard
#'
#' Runs [index_search_radius()] on every shard, each in a future over the
#' memory-mapped view of its file, and merges the answers by distance and,
#' between equal distances, by id. With `exact = TRUE` every stored vector
#' of every shard is measured.
#'
#' @inheritParams shards_search
#' @inheritParams index_search_radius
#' @return As [index_search_radius()]: lists `ids` and `distances` with one
#'   vector per query, nearest first.
#' @examples
#' if (requireNamespace("future", quietly = TRUE)) {
#'   directory <- tempfile("shards")
#'   sharded <- shards_open(directory, shards = 2, dimension = 2, metric = "l2sq")
#'   shards_add(sharded, 1:4, rbind(c(1, 0), c(0, 1), c(1, 1), c(2, 2)))
#'   print(shards_search_radius(sharded, c(1, 0.1), radius = 1.5))
#'   unlink(directory, recursive = TRUE)
#' }
#' @export
shards_search_radius <- function(index, query, radius, exact = FALSE, expansion = NULL, threads = NULL) {
  check_shards(index)
  check_given(query, "query", "one query vector, or a matrix with one query per row")
  check_radius(radius)
  check_flag(exact, "exact")
  if (!is.null(expansion)) check_whole(expansion, "expansion", minimum = 1)
  threads <- shard_threads(threads, index$shards)
  is_single_query(query)
  queries <- check_rows(query, "query", index$dimension, index$scalar, use = "searched", metric = index$metric)
  # Each shard's view measures in the index's metric and scale already.
  parts <- queries_on_shards(index, queries, "shard_radius_task", "Searching",
                             radius = as.double(radius), exact = exact,
                             expansion = as.integer(if (is.null(expansion)) index$expansion_search else expansion),
                             threads = as.integer(threads))
  merge_within(parts)
}

#' Work with the ids of a sharded index
#'
#' `shards_route()` gives the shard of each id by the sharded index's rule:
#' id `i` lives in shard `i %% shards + 1`. `shards_contains()` tells which
#' ids are stored, asking each id's shard through its view.
#' `shards_remove()` removes the ids from their shards, each shard in a
#' future that holds its writer's lock, all or nothing per shard and
#' keeping the writer as [shards_add()] does. `shards_size()` counts the
#' vectors.
#'
#' @inheritParams shards_add
#' @param ids Whole numbers from 0 to 2147483647, names or
#'   `bit64::integer64` ids.
#' @param per_shard `TRUE` for one count per shard.
#' @return `shards_route()`: an integer vector of shard numbers, one per id.
#'   `shards_contains()`: a logical vector, one element per id.
#'   `shards_remove()`: the number of vectors removed, invisibly.
#'   `shards_size()`: the number of vectors (a double, since it may pass
#'   2147483647), or a vector of one count per shard.
#' @examplesIf requireNamespace("future", quietly = TRUE)
#' directory <- tempfile("shards")
#' sharded <- shards_open(directory, shards = 3, dimension = 2)
#' shards_add(sharded, 1:4, rbind(c(1, 0), c(0, 1), c(1, 1), c(2, 1)))
#' shards_route(sharded, 1:4)
#' shards_remove(sharded, 2)
#' shards_contains(sharded, c(1, 2))
#' shards_size(sharded)
#' unlink(directory, recursive = TRUE)
#' @name shards_ids
NULL

#' @rdname shards_ids
#' @export
shards_route <- function(index, ids) {
  check_shards(index)
  shard_of_ids(routable_ids(ids, "ids"), index$shards)
}

#' @rdname shards_ids
#' @export
shards_contains <- function(index, ids) {
  check_shards(index)
  ids <- routable_ids(ids, "ids")
  groups <- rows_by_shard(index, ids)
  work <- ids_work(index, ids, groups)
  found <- shard_values(run_on_shards(work, "shard_contains_task", settings = shard_settings(index)), as.integer(names(groups)),
                        index$directories, "Looking up ids")
  present <- logical(length(ids))
  for (group in seq_along(groups)) present[groups[[group]]] <- found[[group]]
  present
}

#' @rdname shards_ids
#' @export
shards_remove <- function(index, ids) {
  check_shards(index)
  ids <- routable_ids(ids, "ids")
  groups <- rows_by_shard(index, ids)
  work <- ids_work(index, ids, groups)
  keep <- kept_writers()
  outcomes <- run_on_shards(work, "shard_remove_task", settings = shard_settings(index), keep = keep)
  removed <- shard_values(outcomes, as.integer(names(groups)), index$directories, "Removing ids")
  invisible(sum(vapply(removed, as.double, numeric(1))))
}

#' @rdname shards_ids
#' @export
shards_size <- function(index, per_shard = FALSE) {
  check_shards(index)
  check_flag(per_shard, "per_shard")
  sizes <- unlist(shard_values(run_on_shards(as.list(index$directories), "shard_size_task", settings = shard_settings(index)),
                               seq_len(index$shards), index$directories, "Counting vectors"))
  if (per_shard) sizes else sum(sizes)
}

#' @export
# Reads only the manifest's settings and the sizes of the shard files: the
# vectors are counted by shards_size(), which runs on the plan's workers.
format.quorvex_shards <- function(x, ...) {
  sizes <- file.size(file.path(x$directories, "index.quorvex"))
  saved <- sum(!is.na(sizes))
  sprintf(paste0("<quorvex_shards> %s\n",
                 "  %s shards of %s-dimension vectors, metric %s, storage %s, connectivity %s\n",
                 "  id i in shard i %%%% %s + 1; expansion %s (add) and %s (search)\n",
                 "  %s of %s shards saved, %s on disk; shards_size() counts the vectors"),
          x$directory, format_count(x$shards), format_count(x$dimension), x$metric, x$scalar,
          format_count(x$connectivity), format_count(x$shards), format_count(x$expansion_add),
          format_count(x$expansion_search), format_count(saved), format_count(x$shards),
          format_bytes(sum(sizes, na.rm = TRUE)))
}

#' @export
print.quorvex_shards <- function(x, ...) {
  cat(format(x, ...), "\n", sep = "")
  invisible(x)
}

check_shards <- function(index) {
  if (!inherits(index, "quorvex_shards")) {
    stop("`index` must be a sharded index made by shards_open().", call. = FALSE)
  }
  # The object is a plain list that travels to other processes and can be
  # altered on the way; its fields are checked before any is used.
  whole <- function(value, minimum, maximum = .Machine$integer.max) {
    is.numeric(value) && length(value) == 1L && !is.na(value) && value == trunc(value) &&
      value >= minimum && value <= maximum
  }
  single <- function(value, choices = NULL) {
    is.character(value) && length(value) == 1L && !is.na(value) && (is.null(choices) || value %in% choices)
  }
  fields <- list(
    directory = function(value) single(value),
    shards = function(value) whole(value, 1, 65536),
    directories = function(value) is.character(value) && !anyNA(value) && whole(index$shards, 1, 65536) &&
      length(value) == index$shards,
    dimension = function(value) whole(value, 1),
    metric = function(value) single(value, metric_choices),
    scalar = function(value) single(value, names(scalar_codes)),
    connectivity = function(value) whole(value, 2, 65535),
    expansion_add = function(value) whole(value, 1),
    expansion_search = function(value) whole(value, 1)
  )
  for (field in names(fields)) {
    if (!is.list(index) || !fields[[field]](index[[field]])) {
      stop(sprintf("`index` is a damaged sharded index: its field `%s` is missing or invalid. Reopen it with shards_open().",
                   field), call. = FALSE)
    }
  }
}

# The rows of `ids` for each shard that has any, named by shard number.
rows_by_shard <- function(x, ids) {
  groups <- split(seq_along(ids), shard_of_ids(ids, x$shards))
  groups[lengths(groups) > 0L]
}

# For each shard in `groups`, the task input that hands it its rows of `ids`.
ids_work <- function(x, ids, groups) {
  lapply(names(groups), function(shard) {
    list(directory = x$directories[as.integer(shard)], ids = ids[groups[[shard]]])
  })
}

ncol_of_ids <- function(part) ncol(part$ids)

# How many writers each worker keeps between calls; read here, since a
# worker does not see this process's options.
kept_writers <- function() {
  keep <- getOption("davururorir.kept_writers", 1L)
  check_whole(keep, "options(davururorir.kept_writers)", minimum = 0, maximum = 1024)
  as.integer(keep)
}

shard_settings <- function(x) {
  x[c("dimension", "metric", "scalar", "connectivity", "expansion_add", "expansion_search")]
}

