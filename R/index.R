#' Open or create a persistent vector index
#'
#' Opens the index kept in `directory`, or starts a new empty one there when
#' the directory holds no index yet. The index measures cosine distance
#' between vectors of `dimension` numbers, stored as 32-bit floats. It is
#' written to the file `index.quorvex` in `directory` after every successful
#' addition, so a later R session can reopen it; a new index writes nothing
#' until its first addition.
#'
#' @param directory A single string: the directory that holds the index. It
#'   must exist by the time the first vector is added.
#' @param dimension A single whole number from 1 to 2147483647: the length of
#'   every vector. Reopening an index of another dimension is an error.
#' @return An object of class `quorvex_index`. It remembers its directory and
#'   dimension; restored with [readRDS()] in a later session, it reopens the
#'   directory on first use.
#' @seealso [index_add()], [index_search()], [index_size()]
#' @examples
#' directory <- tempfile("index")
#' dir.create(directory)
#' index <- index_open(directory, dimension = 3)
#' index_add(index, 1, c(1, 0, 0))
#' index
#' unlink(directory, recursive = TRUE)
#' @export
index_open <- function(directory, dimension) {
  check_string(directory, "directory")
  check_whole(dimension, "dimension", minimum = 1)
  state <- new.env(parent = emptyenv())
  index <- structure(
    list(directory = directory, dimension = as.integer(dimension), state = state),
    class = "quorvex_index"
  )
  state$handle <- open_handle(index)
  index
}

#' Add a vector to an index
#'
#' Stores `vector` under `id` and saves the whole index to its file. An id can
#' be used once: adding it again is an error.
#'
#' @param index An index made by [index_open()].
#' @param id A single whole number from 0 to 2147483647.
#' @param vector A numeric vector of the index's dimension, without missing,
#'   NaN or infinite values. Integers are converted to doubles, and every
#'   value is stored as the nearest 32-bit float.
#' @return `index`, invisibly.
#' @examples
#' directory <- tempfile("index")
#' dir.create(directory)
#' index <- index_open(directory, dimension = 2)
#' index_add(index, 7, c(0.5, 1))
#' index_size(index)
#' unlink(directory, recursive = TRUE)
#' @export
index_add <- function(index, id, vector) {
  check_index(index)
  check_whole(id, "id", minimum = 0)
  vector <- check_numbers(vector, "vector")
  if (length(vector) != index$dimension) {
    stop(sprintf("`vector` must have length %d (the index's dimension), not %d.",
                 index$dimension, length(vector)), call. = FALSE)
  }
  .Call(`_davururorir_cpp_index_add`, handle_of(index), as.integer(id), vector)
  invisible(index)
}

#' Find the nearest neighbours of one or more vectors
#'
#' @param index An index made by [index_open()].
#' @param query A numeric vector of the index's dimension, or a matrix (or
#'   data frame) whose rows are queries and whose columns are the dimensions.
#'   Integers are converted to doubles; missing, NaN and infinite values are
#'   refused.
#' @param k A single whole number from 1 to 2147483647: how many neighbours
#'   to return per query.
#' @return A list of two elements: `ids`, the ids of the neighbours from the
#'   nearest on, and `distances`, their cosine distances. For a vector query
#'   both have length `k`; for a matrix of `n` rows both are `n` by `k`
#'   matrices. Positions without a neighbour (fewer than `k` entries) are
#'   `NA`.
#' @examples
#' directory <- tempfile("index")
#' dir.create(directory)
#' index <- index_open(directory, dimension = 2)
#' index_add(index, 1, c(1, 0))
#' index_add(index, 2, c(0, 1))
#' index_search(index, c(1, 0.1), k = 2)
#' index_search(index, rbind(c(1, 0), c(0, 1)), k = 1)
#' unlink(directory, recursive = TRUE)
#' @export
index_search <- function(index, query, k = 10) {
  check_index(index)
  check_whole(k, "k", minimum = 1)
  if (is.data.frame(query)) {
    query <- as.matrix(query)
  }
  if (is.matrix(query)) {
    if (!is.numeric(query)) {
      stop("`query` must be a numeric vector or matrix.", call. = FALSE)
    }
    if (ncol(query) != index$dimension) {
      stop(sprintf("`query` must have %d columns (the index's dimension), not %d.",
                   index$dimension, ncol(query)), call. = FALSE)
    }
    if (any(!is.finite(query))) {
      stop("`query` must not contain missing, NaN or infinite values.", call. = FALSE)
    }
    storage.mode(query) <- "double"
  } else {
    query <- check_numbers(query, "query")
    if (length(query) != index$dimension) {
      stop(sprintf("`query` must have length %d (the index's dimension), not %d.",
                   index$dimension, length(query)), call. = FALSE)
    }
  }
  .Call(`_davururorir_cpp_index_search`, handle_of(index), query, as.integer(k))
}

#' Count the vectors in an index
#'
#' @param index An index made by [index_open()].
#' @return A single integer: the number of vectors stored.
#' @examples
#' directory <- tempfile("index")
#' dir.create(directory)
#' index <- index_open(directory, dimension = 2)
#' index_size(index)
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
  sprintf("<quorvex_index> %s: %d dimensions, %d vectors",
          x$directory, x$dimension, index_size(x))
}

#' @export
print.quorvex_index <- function(x, ...) {
  cat(format(x, ...), "\n", sep = "")
  invisible(x)
}

# The native handle of `index`. A handle read back from a file (saveRDS in an
# earlier session) or released by its finalizer points nowhere; the directory
# is then opened again.
handle_of <- function(index) {
  state <- index$state
  if (is.null(state$handle) || is_null_pointer(state$handle)) {
    state$handle <- open_handle(index)
  }
  state$handle
}

open_handle <- function(index) {
  .Call(`_davururorir_cpp_index_new`, index$dimension, index$directory)
}

is_null_pointer <- function(pointer) {
  identical(pointer, methods::new("externalptr"))
}
