# The engine's codes of storage kinds, by the names R users give.
scalar_codes <- c(f32 = 1L, f64 = 2L, f16 = 3L, i8 = 4L, b1 = 5L, bf16 = 6L)

check_choice <- function(x, name, choices) {
  if (!is.character(x) || length(x) != 1L || is.na(x) || !x %in% choices) {
    stop(sprintf("`%s` must be one of %s.", name,
                 paste0('"', choices, '"', collapse = ", ")), call. = FALSE)
  }
}

#' Open or create a vector index
#'
#' Opens the index kept in `directory` for reading and writing, or starts a
#' new empty one there when the directory holds no index yet. The directory
#' (with its parents) is created when it does not exist. The index is written
#' to the file `index.quorvex` in `directory` after every change, so a later R
#' session can reopen it; a new index writes nothing until its first
#' addition. With `autosave = FALSE` changes stay in memory until
#' [index_save()] writes them.
#'
#' With `directory = NULL` the index is kept in memory only: no directory, no
#' lock and no file. It is searched and changed like any other and written
#' with `index_save(index, directory)` when wanted; [knn_graph()] builds one
#' for the neighbours of a whole data set.
#'
#' Only one handle may write to a directory at a time: opening takes an
#' advisory lock (on the file `index.lock` in the directory and on the
#' directory itself, so that deleting the lock file lets no second writer
#' in), held until [index_close()] or until R collects the handle. A second
#' `index_open()` of the directory, in this R process or in another, fails
#' with an error saying that it is open for writing elsewhere; [index_view()]
#' always works. Opening also removes the temporary files that a save
#' interrupted by a crash left in the directory.
#'
#' A handle writes only in the process that opened it. A forked process
#' (`parallel::mcparallel()`, a `future::multicore` plan) inherits a copy
#' that searches and reads, but its additions, removals, renames and
#' compactions are refused with an error that says to open the index in that
#' process; it holds no lock, so the opener's [index_close()] frees the
#' directory even while such a process lives on.
#'
#' Reopening an existing index takes its dimension, metric, storage kind and
#' `multi` from the file and its connectivity from the stored graph; an
#' argument given explicitly that contradicts them is an error naming both
#' values. The index file stores `"euclidean"` as `"l2sq"` and `"cosine"` as
#' `"cos"`; the name is kept beside it, in the file `index.metric`, so that
#' the reopened index measures as before. `metric = "l2sq"` (or
#' `"euclidean"`) given on reopening chooses squared distances (or their
#' square roots) over the same file. The expansions are not stored in the
#' file: they are settings of the handle. Reopening reads the whole file into
#' memory, in time proportional to its size; [index_view()] maps it in place
#' instead. Every save also writes a digest of the file beside it
#' (`index.quorvex.digest`), and reopening refuses a file that its digest
#' does not vouch for, a damaged one: see [index_verify()]. A file without a
#' digest (saved by an earlier version, or its digest deleted) opens
#' unchecked, and `print()` says so; with
#' `options(davururorir.require_digest = TRUE)` `index_open()` and
#' [index_view()] refuse it.
#' An index given character or integer64 ids keeps them in the file
#' `index.ids` beside its file (see [index_add()]); reopening and
#' [index_view()] read it and refuse a table that does not name every key of
#' the index file.
#'
#' @param directory A single string: the directory that holds the index; or
#'   `NULL` for an index kept in memory only.
#' @param dimension A single whole number from 1 to 2147483647: the length of
#'   every vector (for `"b1"` storage, the number of bits). It may be left out
#'   when the directory already holds an index; reopening an index of another
#'   dimension is an error.
#' @param metric The distance: `"euclidean"` (the default), `"l2sq"` (its
#'   square), `"cosine"` or its synonym `"cos"` (one minus the cosine), `"ip"`
#'   (one minus the inner product), `"pearson"` (one minus the correlation),
#'   `"manhattan"` (the sum of the absolute differences, L1),
#'   `"haversine"` (exactly two columns, latitude and longitude in degrees;
#'   storage `"f32"` or `"f64"`; distances are angles in radians, to be
#'   multiplied by the sphere's radius), `"divergence"` (Jensen-Shannon), or,
#'   over `"b1"` storage, `"hamming"`, `"tanimoto"`, `"sorensen"` and
#'   `"jaccard"`, which compare bits: they choose `"b1"` when `scalar` is left
#'   out and refuse any other kind. Cosine and correlation distances that
#'   rounding takes below zero are returned as 0. Distances are 32-bit
#'   floats: vectors whose Euclidean norm is above 2^60 (about 1.15e18), or
#'   for `"pearson"` above 2^30 / sqrt(dimension), are refused when added or
#'   searched, since their distances could overflow to infinity.
#' @param scalar The storage kind of the vectors: `"f32"` (the default, or
#'   `"b1"` for the bit metrics),
#'   `"f64"`, `"f16"`, `"bf16"`, `"i8"` (each vector scaled to unit length,
#'   in steps of 1/127) or `"b1"` (one bit per component, set for a positive
#'   value).
#' @param connectivity A whole number from 2: the neighbours of each node on
#'   the upper graph levels (16 by default; twice as many on the lowest).
#' @param expansion_add,expansion_search Whole numbers from 1: the breadth of
#'   the graph searches while adding (128 by default) and while searching (64
#'   by default). They belong to the handle and are not saved.
#' @param multi `TRUE` to allow several vectors under one id (`FALSE` by
#'   default).
#' @param traversal How searches walk the graph: `"exact"` (the default) or
#'   `"sq8"`, on 8-bit codes of the vectors with exact distances returned;
#'   see [index_traversal()]. A setting of the handle, not saved.
#' @param autosave `TRUE` (the default) to save the index to its directory
#'   after every change; `FALSE` to keep changes in memory until
#'   [index_save()]. Either way a change that fails leaves the index as it
#'   was: the engine makes every addition, removal and rename of one call all
#'   or nothing, so no copy of the index is kept for it.
#' @return An object of class `quorvex_index`. It remembers its directory and
#'   settings; restored with [readRDS()] in a later session, it reopens the
#'   directory on first use (an index kept in memory is gone by then).
#' @seealso [index_add()], [index_search()], [index_save()], [index_view()],
#'   [index_close()], [knn_graph()]
#' @examples
#' directory <- tempfile("index")
#' index <- index_open(directory, dimension = 3)
#' index_add(index, 1:2, rbind(c(1, 0, 0), c(0, 1, 0)))
#' index
#' index_close(index)
#' unlink(directory, recursive = TRUE)
#'
#' in_memory <- index_open(NULL, dimension = 2, metric = "cosine")
#' index_add(in_memory, 1:3, rbind(c(1, 0), c(0, 1), c(1, 1)))
#' index_search(in_memory, c(1, 0.2), k = 2)
#' @export
index_open <- function(directory, dimension, metric = "euclidean", scalar = "f32", connectivity = 16,
                       expansion_add = 128, expansion_search = 64, multi = FALSE, autosave = TRUE,
                       traversal = "exact") {
  in_memory <- is.null(directory)
  if (!in_memory) check_string(directory, "directory")
  if (!missing(dimension)) check_whole(dimension, "dimension", minimum = 1)
  if (in_memory && missing(dimension)) {
    stop("`dimension` is needed for an index kept in memory (`directory = NULL`).", call. = FALSE)
  }
  metric_given <- !missing(metric)
  metric <- check_graph_options(metric, scalar, connectivity, expansion_add, expansion_search)
  scalar_given <- !missing(scalar)
  scalar <- storage_for_metric(metric, scalar, scalar_given)
  check_flag(multi, "multi")
  check_flag(autosave, "autosave")
  check_traversal(traversal)
  check_haversine_dimension(metric, if (missing(dimension)) NULL else dimension)
  # The native side sees the path as it is; R's own file functions expand "~".
  if (!in_memory) directory <- path.expand(directory)
  given <- c(dimension = !missing(dimension), metric = metric_given, scalar = scalar_given,
             connectivity = !missing(connectivity), multi = !missing(multi))
  settings <- list(dimension = if (missing(dimension)) 0L else as.integer(dimension),
                   metric = metric, scalar = scalar, connectivity = as.integer(connectivity),
                   expansion_add = as.integer(expansion_add),
                   expansion_search = as.integer(expansion_search), multi = multi,
                   autosave = autosave)
  if (!in_memory) make_directory(directory)
  existed <- !in_memory && check_index_file(directory)
  if (existed) check_digest_required(directory)
  handle <- tryCatch(open_writer(directory, settings), error = function(condition) {
    if (endsWith(conditionMessage(condition), "Unknown metric kind!")) {
      stop(sprintf('`metric`: "%s" cannot measure vectors of `scalar` "%s"%s.', metric, scalar,
                   if (metric == "haversine") ' (haversine needs "f32" or "f64" and 2 dimensions)' else ""),
           call. = FALSE)
    }
    stop(condition)
  })
  info <- .Call(`_davururorir_cpp_index_info`, handle)
  stored <- list(dimension = as.integer(info$dimension), metric = metric_name(info$metric),
                 scalar = scalar_name(info$scalar), connectivity = as.integer(info$connectivity),
                 multi = info$multi)
  for (name in names(given)[given]) {
    same <- if (name == "metric") same_engine_metric(settings$metric, stored$metric)
            else identical(stored[[name]], settings[[name]])
    if (!same) {
      .Call(`_davururorir_cpp_index_close`, handle)
      stop(sprintf("`%s` is %s, but the index in '%s' was made with %s = %s.",
                   name, format_setting(settings[[name]]), directory, name,
                   format_setting(stored[[name]])), call. = FALSE)
    }
  }
  if (existed && !given[["metric"]]) settings$metric <- remembered_metric(directory, stored$metric)
  if (!in_memory && !existed) remember_metric(directory, settings$metric)
  index <- make_index(directory, handle, info, settings, read_only = FALSE)
  if (!in_memory) {
    remove_leftover_id_tables(directory)
    closing_on_error(index, check_id_table_fits(index))
  }
  with_traversal(index, traversal)
}

# Haversine measures pairs of latitude and longitude, nothing else.
check_haversine_dimension <- function(metric, dimension) {
  if (identical(metric, "haversine") && !is.null(dimension) && dimension != 2) {
    stop(sprintf("`dimension` must be 2 for `metric` \"haversine\" (latitude and longitude), not %s.",
                 format_count(dimension)), call. = FALSE)
  }
}

#' Save an index to a directory
#'
#' Writes the whole index to the file `index.quorvex` of `directory`, which
#' [index_open()] and [index_view()] then open. Without `directory`, an index
#' opened from a directory with `autosave = FALSE` is saved to its own
#' directory, which then holds every change made so far. Saving elsewhere
#' writes a copy and leaves the handle as it is: an index kept in memory
#' stays in memory. The directory (with its parents) is created when it does
#' not exist; its lock is held for the time of the save, so a directory open
#' for writing by another handle is refused. The file is written beside the
#' old one and renamed over it, so a failed save leaves the old file; the
#' temporary files that saves interrupted by a crash left there are removed,
#' as [index_open()] removes them. The metric's name (`index.metric`) is
#' written before the file, so a crash cannot leave a new file without it,
#' and names the file it replaces by its size meanwhile, so that a crash
#' cannot give an old file of another size the new name either.
#' A forked process (`parallel::mcparallel()`) cannot save a handle opened
#' for writing by its parent into the handle's own directory: its copy holds
#' the index as it was at the fork.
#' An index with character or integer64 ids writes its table of ids
#' (`index.ids`, see [index_add()]) before the file as well, and is refused
#' by a directory that holds another index, whose file and table could not
#' be replaced together.
#'
#' @param index An index made by [index_open()] or [index_view()].
#' @param directory `NULL` (the index's own directory) or a single string.
#' @return `index`, invisibly.
#' @seealso [index_open()]
#' @examples
#' index <- index_open(NULL, dimension = 2)
#' index_add(index, 1:3, rbind(c(1, 0), c(0, 1), c(1, 1)))
#' directory <- tempfile("index")
#' index_save(index, directory)
#' reopened <- index_open(directory)
#' index_size(reopened)
#' index_close(reopened)
#' unlink(directory, recursive = TRUE)
#' @export
index_save <- function(index, directory = NULL) {
  check_index(index)
  handle <- handle_of(index)
  if (is.null(directory)) {
    if (is.null(index$directory)) {
      stop("`directory` is needed: `index` is kept in memory only.", call. = FALSE)
    }
    directory <- index$directory
  } else {
    check_string(directory, "directory")
    directory <- make_directory(path.expand(directory))
  }
  .Call(`_davururorir_cpp_index_save`, handle, directory, index$metric,
        id_table_saver(index, directory, own = identical(directory, index$directory)))
  invisible(index)
}

#' Open an index read-only, without copying it
#'
#' Maps the file `index.quorvex` of `directory` into memory and uses it in
#' place: nothing is copied, so a large index opens at once and several R
#' processes share its pages. A view never takes the directory's lock, so it
#' works while another handle writes; it shows the file as it was when it was
#' opened. Searching works as on an index opened with [index_open()];
#' additions, removals and renames are refused. A view does not check the
#' file against its digest when it opens; [index_verify()] does, when asked.
#'
#' @inheritParams index_open
#' @param expansion_search A whole number from 1: the breadth of the graph
#'   searches (64 by default), a setting of the handle.
#' @param metric `NULL` (the file's metric) or a name for it: `"euclidean"`
#'   for a file of `"l2sq"`, to have square roots returned, or `"cosine"` for
#'   one of `"cos"`.
#' @return An object of class `quorvex_index` whose `read_only` is `TRUE`.
#' @seealso [index_open()], [index_close()]
#' @examples
#' directory <- tempfile("index")
#' index <- index_open(directory, dimension = 2)
#' index_add(index, 1:3, rbind(c(1, 0), c(0, 1), c(1, 1)))
#' view <- index_view(directory)
#' index_search(view, c(1, 0.1), k = 2)
#' index_close(view)
#' index_close(index)
#' unlink(directory, recursive = TRUE)
#' @export
index_view <- function(directory, expansion_search = 64, metric = NULL, traversal = "exact") {
  check_string(directory, "directory")
  check_whole(expansion_search, "expansion_search", minimum = 1)
  check_traversal(traversal)
  if (!is.null(metric)) metric <- metric_translation(metric)$name
  directory <- path.expand(directory)
  if (!check_index_file(directory)) {
    stop(sprintf("`directory`: '%s' holds no saved index (no file index.quorvex).", directory),
         call. = FALSE)
  }
  check_digest_required(directory)
  settings <- list(expansion_search = as.integer(expansion_search))
  handle <- .Call(`_davururorir_cpp_index_view`, directory, settings$expansion_search)
  info <- .Call(`_davururorir_cpp_index_info`, handle)
  stored <- metric_name(info$metric)
  if (!is.null(metric) && !same_engine_metric(metric, stored)) {
    .Call(`_davururorir_cpp_index_close`, handle)
    stop(sprintf('`metric` is "%s", but the index in \'%s\' was made with metric = "%s".',
                 metric, directory, stored), call. = FALSE)
  }
  settings$metric <- if (is.null(metric)) remembered_metric(directory, stored) else metric
  view <- make_index(directory, handle, info, settings, read_only = TRUE)
  closing_on_error(view, check_id_table_fits(view))
  with_traversal(view, traversal)
}

#' Close an index
#'
#' Frees the index's memory and, for an index opened for writing, releases
#' the directory's lock at once (also when a forked process still holds a
#' copy of the handle), so that another handle may open it. Every change was
#' saved when it was made, unless the index was opened with `autosave =
#' FALSE` (a warning then says that changes not saved with [index_save()]
#' are dropped) or is kept in memory only. Using the index
#' afterwards is an error; closing it again does nothing.
#'
#' @param index An index made by [index_open()] or [index_view()].
#' @return `NULL`, invisibly.
#' @examples
#' directory <- tempfile("index")
#' index <- index_open(directory, dimension = 2)
#' index_close(index)
#' again <- index_open(directory, dimension = 2)
#' index_close(again)
#' unlink(directory, recursive = TRUE)
#' @export
index_close <- function(index) {
  check_index(index)
  state <- index$state
  if (!is.null(state$handle) && !is_null_pointer(state$handle)) {
    info <- .Call(`_davururorir_cpp_index_info`, state$handle)
    if (isTRUE(info$unsaved) && !isTRUE(info$in_memory)) {
      warning(sprintf("index_close(): changes to '%s' not saved with index_save() were dropped.",
                      index$directory), call. = FALSE)
    }
    state$closed <- .Call(`_davururorir_cpp_index_close`, state$handle)
  } else if (is.null(state$closed) || is_null_pointer(state$closed)) {
    state$closed <- .Call(`_davururorir_cpp_index_close`, methods::new("externalptr"))
  }
  state$handle <- NULL
  invisible(NULL)
}

#' Count the vectors in an index
#'
#' @param index An index made by [index_open()] or [index_view()].
#' @return A single integer: the number of vectors stored.
#' @examples
#' directory <- tempfile("index")
#' index <- index_open(directory, dimension = 2)
#' index_size(index)
#' index_close(index)
#' unlink(directory, recursive = TRUE)
#' @export
index_size <- function(index) {
  check_index(index)
  .Call(`_davururorir_cpp_index_size`, handle_of(index))
}

#' @export
length.quorvex_index <- function(x) {
  index_size(x)
}

# str()'s default takes length(), the vector count, for the length of the
# list, which shows an empty index as an empty list and fails on a closed
# one; the place, state, size and shape say more.
#' @importFrom utils str
#' @export
str.quorvex_index <- function(object, ...) {
  lines <- strsplit(format(object), "\n", fixed = TRUE)[[1]]
  cat(paste(trimws(lines[seq_len(min(2L, length(lines)))]), collapse = ": "), "\n", sep = "")
  invisible()
}

#' @export
format.quorvex_index <- function(x, ...) {
  place <- if (is.null(x$directory)) "in memory" else x$directory
  if (is_closed(x)) {
    return(sprintf("<quorvex_index> %s (closed)", place))
  }
  info <- .Call(`_davururorir_cpp_index_info`, handle_of(x))
  expansions <- if (info$read_only) {
    sprintf("expansion %s (search)", format_count(info$expansion_search))
  } else {
    sprintf("expansion %s (add) and %s (search)", format_count(info$expansion_add),
            format_count(info$expansion_search))
  }
  state <- if (info$read_only) " (read-only view)"
           else if (info$in_memory) ""
           else if (!info$saves_each_change) " (open for writing, saved by index_save())"
           else " (open for writing)"
  if (info$unsaved && !info$in_memory) state <- paste0(state, ", changes not saved yet")
  removed <- if (info$removed > 0) {
    sprintf("\n  %s still in the graph %s searches down: index_compact() drops them",
            counted(info$removed, "removed entry", "removed entries"), if (info$removed == 1) "slows" else "slow")
  } else {
    ""
  }
  reproducible <- if (info$read_only) {
    ""
  } else {
    "\n  builds are reproducible: the same vectors added in the same order give the same file on any threads"
  }
  if (!is.null(x$directory) && lacks_digest(x$directory)) {
    state <- paste0(state, "\n  its file has no digest (index.quorvex.digest), so its bytes cannot be checked; ",
                    "the next save writes one")
  }
  walk <- .Call(`_davururorir_cpp_index_traversal`, handle_of(x), NULL, NULL)
  traversal <- if (walk$traversal == "exact") {
    "exact"
  } else {
    sprintf("%s (walks 8-bit codes, then ranks its best %s candidates by exact distance)", walk$traversal,
            if (walk$rerank_depth == 0) "expansion's" else format_count(walk$rerank_depth))
  }
  sprintf(paste0("<quorvex_index> %s%s\n",
                 "  %s of %s dimensions, metric %s, storage %s%s\n",
                 "  connectivity %s, %s, memory reserved %s, distance kernels %s, traversal %s%s%s"),
          place, state, counted(info$size, "vector", "vectors"), format_count(info$dimension),
          x$metric %||% metric_name(info$metric), scalar_name(info$scalar),
          paste0(if (info$multi) ", several vectors per id" else "", id_kind_phrase(x)),
          format_count(info$connectivity), expansions, format_bytes(info$memory), distance_kernels(),
          traversal, reproducible, removed)
}

#' Summarise an index
#'
#' @param object An index made by [index_open()] or [index_view()].
#' @param ... Unused.
#' @return A list of class `summary_quorvex_index`, printed as a table: the
#'   place of the index, its size, removed entries, dimension, metric,
#'   storage kind, whether several vectors share an id, the kind of ids
#'   (`"integer"`, `"character"` or `"integer64"`), connectivity, expansions, memory in bytes and how changes
#'   are saved.
#' @examples
#' index <- index_open(NULL, dimension = 2)
#' index_add(index, 1:3, rbind(c(1, 0), c(0, 1), c(1, 1)))
#' summary(index)
#' @export
summary.quorvex_index <- function(object, ...) {
  check_index(object)
  info <- .Call(`_davururorir_cpp_index_info`, handle_of(object))
  saving <- if (info$read_only) "read-only view"
            else if (info$in_memory) "kept in memory"
            else if (info$saves_each_change) "after every change"
            else "by index_save()"
  structure(list(directory = object$directory, size = info$size, removed = info$removed,
                 dimension = info$dimension, metric = object$metric %||% metric_name(info$metric),
                 scalar = scalar_name(info$scalar), multi = info$multi, ids = id_kind_name(object),
                 connectivity = info$connectivity, expansion_add = info$expansion_add,
                 expansion_search = info$expansion_search, memory_bytes = info$memory,
                 saving = saving, unsaved = info$unsaved),
            class = "summary_quorvex_index")
}

#' @export
print.summary_quorvex_index <- function(x, ...) {
  shown <- vapply(x, function(value) {
    if (is.null(value)) "in memory"
    else if (is.numeric(value)) format_count(value)
    else format(value)
  }, character(1))
  print_settings_table(shown)
  invisible(x)
}

`%||%` <- function(a, b) if (is.null(a)) b else a

counted <- function(count, one, several) {
  paste(format_count(count), if (count == 1) one else several)
}

# Whole numbers with thousands separators, never in scientific notation.
format_count <- function(count) {
  formatC(count, format = "d", big.mark = ",")
}

# Bytes in decimal units ("277.3 MB").
format_bytes <- function(bytes) {
  format(structure(bytes, class = "object_size"), units = "auto", standard = "SI")
}

#' @export
print.quorvex_index <- function(x, ...) {
  cat(format(x, ...), "\n", sep = "")
  invisible(x)
}

make_index <- function(directory, handle, info, settings, read_only) {
  state <- new.env(parent = emptyenv())
  state$handle <- handle
  state$process <- Sys.getpid()
  structure(
    list(directory = directory, dimension = as.integer(info$dimension),
         metric = settings$metric %||% metric_name(info$metric), scalar = scalar_name(info$scalar),
         settings = settings, read_only = read_only, state = state),
    class = "quorvex_index"
  )
}

# The traversal a new index object asks for; a refusal closes the handle,
# which would otherwise hold the directory until it is collected.
with_traversal <- function(index, traversal) {
  if (identical(traversal, "exact")) return(index)
  closing_on_error(index, index_traversal(index, traversal))
  index
}

# Evaluates `expression`; when it fails, closes the new `index` first.
closing_on_error <- function(index, expression) {
  tryCatch(expression, error = function(condition) {
    index_close(index)
    stop(condition)
  })
}

open_writer <- function(directory, settings) {
  .Call(`_davururorir_cpp_index_open`, directory %||% "", settings$dimension,
        metric_translation(settings$metric)$code, scalar_codes[[settings$scalar]], settings$connectivity,
        settings$expansion_add, settings$expansion_search, settings$multi, settings$autosave %||% TRUE)
}

# Whether `directory` holds an index file to read. Anything there but a
# regular file (a directory, a FIFO, a device) is refused: reading a FIFO
# would wait for a writer forever. The native probe does not wait.
check_index_file <- function(directory) {
  path <- file.path(directory, "index.quorvex")
  kind <- .Call(`_davururorir_cpp_file_kind`, path)
  if (kind == 2L) {
    stop(sprintf("`directory`: '%s' is not a regular file (a directory, FIFO or device), so it cannot be read as an index.",
                 path), call. = FALSE)
  }
  kind == 1L
}

# Whether the index file of `directory` lacks its digest, which every save
# writes beside it: a file saved by an earlier version, or a digest deleted.
lacks_digest <- function(directory) {
  file.exists(file.path(directory, "index.quorvex")) && !file.exists(file.path(directory, "index.quorvex.digest"))
}

digest_required <- function() isTRUE(getOption("davururorir.require_digest", FALSE))

# With options(davururorir.require_digest = TRUE), refuses an index file that
# has no digest to be checked against.
check_digest_required <- function(directory) {
  if (digest_required() && lacks_digest(directory)) {
    stop(sprintf(paste0("`directory`: the index file in '%s' has no digest (index.quorvex.digest) to check it ",
                        "against, and options(davururorir.require_digest = TRUE) asks for one. If the file is ",
                        "known to be whole, open it with the option unset; its next save writes a digest."),
                 directory), call. = FALSE)
  }
}

scalar_name <- function(code) names(scalar_codes)[match(code, scalar_codes)]

format_setting <- function(value) {
  if (is.character(value)) sprintf('"%s"', value) else format(value)
}

is_closed <- function(index) {
  closed <- index$state$closed
  !is.null(closed) && !is_null_pointer(closed)
}

# The native handle of `index`. A handle read back from a file (saveRDS in an
# earlier session) or released by its finalizer points nowhere; the directory
# is then opened again, as a view for a view. A handle closed by index_close()
# stays closed: its marker points somewhere only in the session that closed it.
handle_of <- function(index) {
  state <- index$state
  if (is_closed(index)) {
    if (is.null(index$directory)) {
      stop("`index` was closed by index_close(); an index kept in memory is gone once closed.", call. = FALSE)
    }
    stop(sprintf("`index` was closed by index_close(); open '%s' again with index_open() or index_view().",
                 index$directory), call. = FALSE)
  }
  if (is.null(state$handle) || is_null_pointer(state$handle)) {
    if (!is.null(index$settings) && is.null(index$directory)) {
      stop(paste0("`index` was kept in memory only, and a copy of it made by saveRDS() or serialize() holds ",
                  "none of its vectors; write such an index with index_save(index, directory) and open ",
                  "that directory with index_open()."), call. = FALSE)
    }
    state$handle <- apply_traversal(open_handle(index), state)
    state$process <- Sys.getpid()
    # The table of ids is read again with the file it belongs to.
    state$id_kind <- NULL
  }
  state$handle
}

open_handle <- function(index) {
  if (!is.null(index$directory) && check_index_file(index$directory)) check_digest_required(index$directory)
  if (is.null(index$settings)) {
    # An object saved by an earlier version of the package.
    return(.Call(`_davururorir_cpp_index_new`, index$dimension, index$directory))
  }
  if (isTRUE(index$read_only)) {
    return(.Call(`_davururorir_cpp_index_view`, index$directory, index$settings$expansion_search))
  }
  settings <- index$settings
  settings$dimension <- index$dimension
  open_writer(index$directory, settings)
}

is_null_pointer <- function(pointer) {
  identical(pointer, methods::new("externalptr"))
}

default_threads <- function() {
  .Call(`_davururorir_cpp_hardware_threads`)
}
