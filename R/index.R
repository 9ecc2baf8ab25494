# The engine's codes of metrics and storage kinds, by the names R users give.
metric_codes <- c(cos = 1L, ip = 2L, l2sq = 3L, haversine = 4L, divergence = 5L, pearson = 6L,
                  jaccard = 7L, hamming = 8L, tanimoto = 9L, sorensen = 10L)
scalar_codes <- c(f32 = 1L, f64 = 2L, f16 = 3L, i8 = 4L, b1 = 5L, bf16 = 6L)

check_choice <- function(x, name, choices) {
  if (!is.character(x) || length(x) != 1L || is.na(x) || !x %in% choices) {
    stop(sprintf("`%s` must be one of %s.", name,
                 paste0('"', choices, '"', collapse = ", ")), call. = FALSE)
  }
}

#' Open or create a persistent vector index
#'
#' Opens the index kept in `directory` for reading and writing, or starts a
#' new empty one there when the directory holds no index yet. The directory
#' (with its parents) is created when it does not exist. The index is written
#' to the file `index.quorvex` in `directory` after every change, so a later R
#' session can reopen it; a new index writes nothing until its first
#' addition.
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
#' Reopening an existing index takes its metric, storage kind and `multi`
#' from the file and its connectivity from the stored graph; an argument given
#' explicitly that contradicts them is an error naming both values. The
#' expansions are not stored in the file: they are settings of the handle.
#' Reopening reads the whole file into memory, in time proportional to its
#' size; [index_view()] maps it in place instead.
#'
#' @param directory A single string: the directory that holds the index.
#' @param dimension A single whole number from 1 to 2147483647: the length of
#'   every vector (for `"b1"` storage, the number of bits). It may be left out
#'   when the directory already holds an index; reopening an index of another
#'   dimension is an error.
#' @param metric The distance: `"cos"` (one minus the cosine, the default),
#'   `"ip"` (one minus the inner product), `"l2sq"` (squared Euclidean),
#'   `"pearson"`, `"haversine"` (two columns, latitude and longitude in
#'   degrees; storage `"f32"` or `"f64"`), `"divergence"` (Jensen-Shannon),
#'   or, over `"b1"` storage, `"hamming"`, `"tanimoto"`, `"sorensen"` and
#'   `"jaccard"`.
#' @param scalar The storage kind of the vectors: `"f32"` (the default),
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
#' @return An object of class `quorvex_index`. It remembers its directory and
#'   settings; restored with [readRDS()] in a later session, it reopens the
#'   directory on first use.
#' @seealso [index_add()], [index_search()], [index_view()], [index_close()]
#' @examples
#' directory <- tempfile("index")
#' index <- index_open(directory, dimension = 3, metric = "l2sq")
#' index_add(index, 1:2, rbind(c(1, 0, 0), c(0, 1, 0)))
#' index
#' index_close(index)
#' unlink(directory, recursive = TRUE)
#' @export
index_open <- function(directory, dimension, metric = "cos", scalar = "f32", connectivity = 16,
                       expansion_add = 128, expansion_search = 64, multi = FALSE) {
  check_string(directory, "directory")
  if (!missing(dimension)) check_whole(dimension, "dimension", minimum = 1)
  check_graph_options(metric, scalar, connectivity, expansion_add, expansion_search)
  check_flag(multi, "multi")
  # The native side sees the path as it is; R's own file functions expand "~".
  directory <- path.expand(directory)
  given <- c(metric = !missing(metric), scalar = !missing(scalar),
             connectivity = !missing(connectivity), multi = !missing(multi))
  settings <- list(dimension = if (missing(dimension)) 0L else as.integer(dimension),
                   metric = metric, scalar = scalar, connectivity = as.integer(connectivity),
                   expansion_add = as.integer(expansion_add),
                   expansion_search = as.integer(expansion_search), multi = multi)
  if (!dir.exists(directory) && !dir.create(directory, recursive = TRUE, showWarnings = FALSE)) {
    stop(sprintf("`directory`: cannot create '%s'.", directory), call. = FALSE)
  }
  check_index_file(directory)
  handle <- tryCatch(open_writer(directory, settings), error = function(condition) {
    if (endsWith(conditionMessage(condition), "Unknown metric kind!")) {
      stop(sprintf('`metric`: "%s" cannot measure vectors of `scalar` "%s"%s.', metric, scalar,
                   if (metric == "haversine") ' (haversine needs "f32" or "f64" and 2 dimensions)' else ""),
           call. = FALSE)
    }
    stop(condition)
  })
  info <- .Call(`_davururorir_cpp_index_info`, handle)
  stored <- list(metric = metric_name(info$metric), scalar = scalar_name(info$scalar),
                 connectivity = as.integer(info$connectivity), multi = info$multi)
  for (name in names(given)[given]) {
    if (!identical(stored[[name]], settings[[name]])) {
      .Call(`_davururorir_cpp_index_close`, handle)
      stop(sprintf("`%s` is %s, but the index in '%s' was made with %s = %s.",
                   name, format_setting(settings[[name]]), directory, name,
                   format_setting(stored[[name]])), call. = FALSE)
    }
  }
  make_index(directory, handle, info, settings, read_only = FALSE)
}

#' Open an index read-only, without copying it
#'
#' Maps the file `index.quorvex` of `directory` into memory and uses it in
#' place: nothing is copied, so a large index opens at once and several R
#' processes share its pages. A view never takes the directory's lock, so it
#' works while another handle writes; it shows the file as it was when it was
#' opened. Searching works as on an index opened with [index_open()];
#' additions, removals and renames are refused.
#'
#' @inheritParams index_open
#' @param expansion_search A whole number from 1: the breadth of the graph
#'   searches (64 by default), a setting of the handle.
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
index_view <- function(directory, expansion_search = 64) {
  check_string(directory, "directory")
  check_whole(expansion_search, "expansion_search", minimum = 1)
  directory <- path.expand(directory)
  if (!check_index_file(directory)) {
    stop(sprintf("`directory`: '%s' holds no saved index (no file index.quorvex).", directory),
         call. = FALSE)
  }
  settings <- list(expansion_search = as.integer(expansion_search))
  handle <- .Call(`_davururorir_cpp_index_view`, directory, settings$expansion_search)
  info <- .Call(`_davururorir_cpp_index_info`, handle)
  make_index(directory, handle, info, settings, read_only = TRUE)
}

#' Close an index
#'
#' Frees the index's memory and, for an index opened for writing, releases
#' the directory's lock at once (also when a forked process still holds a
#' copy of the handle), so that another handle may open it. Every
#' change was saved when it was made, so nothing is lost. Using the index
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

#' @export
format.quorvex_index <- function(x, ...) {
  if (is_closed(x)) {
    return(sprintf("<quorvex_index> %s (closed)", x$directory))
  }
  info <- .Call(`_davururorir_cpp_index_info`, handle_of(x))
  expansions <- if (info$read_only) {
    sprintf("expansion %s (search)", format(info$expansion_search))
  } else {
    sprintf("expansion %s (add) and %s (search)", format(info$expansion_add), format(info$expansion_search))
  }
  removed <- if (info$removed > 0) {
    sprintf("\n  %s still in the graph %s searches down: index_compact() drops them",
            counted(info$removed, "removed entry", "removed entries"), if (info$removed == 1) "slows" else "slow")
  } else {
    ""
  }
  sprintf(paste0("<quorvex_index> %s%s\n",
                 "  %s of %s dimensions, metric %s, storage %s%s\n",
                 "  connectivity %s, %s, memory %s%s"),
          x$directory, if (info$read_only) " (read-only view)" else " (open for writing)",
          counted(info$size, "vector", "vectors"), format(info$dimension), metric_name(info$metric),
          scalar_name(info$scalar), if (info$multi) ", several vectors per id" else "",
          format(info$connectivity), expansions,
          format(structure(info$memory, class = "object_size"), units = "auto"), removed)
}

counted <- function(count, one, several) {
  paste(format(count, big.mark = ","), if (count == 1) one else several)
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
         metric = metric_name(info$metric), scalar = scalar_name(info$scalar),
         settings = settings, read_only = read_only, state = state),
    class = "quorvex_index"
  )
}

open_writer <- function(directory, settings) {
  .Call(`_davururorir_cpp_index_open`, directory, settings$dimension,
        metric_codes[[settings$metric]], scalar_codes[[settings$scalar]], settings$connectivity,
        settings$expansion_add, settings$expansion_search, settings$multi)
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

metric_name <- function(code) names(metric_codes)[match(code, metric_codes)]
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
    stop(sprintf("`index` was closed by index_close(); open '%s' again with index_open() or index_view().",
                 index$directory), call. = FALSE)
  }
  if (is.null(state$handle) || is_null_pointer(state$handle)) {
    state$handle <- open_handle(index)
    state$process <- Sys.getpid()
  }
  state$handle
}

open_handle <- function(index) {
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
