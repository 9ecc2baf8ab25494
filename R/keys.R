#' Work with the ids of an index
#'
#' `index_contains()` tells which ids are stored. `index_get()` reads their
#' vectors back, converted from the storage kind to doubles (for `"b1"`, 0
#' and 1; for `"i8"`, the unit-length vector in steps of 1/127).
#' `index_remove()` removes every vector of the given ids and
#' `index_rename()` moves the vectors of each id in `from` to the matching id
#' in `to`; each of these two saves the index once per call, and either
#' changes everything it was asked to or nothing.
#'
#' @param index An index made by [index_open()] (or [index_view()] for
#'   `index_contains()` and `index_get()`).
#' @param ids,from,to Ids of the kind the index holds (see [index_add()]):
#'   whole numbers from 0 to 2147483647, character ids or
#'   `bit64::integer64` ids. An id the index does not hold is absent: it is
#'   not found, and removes or renames nothing.
#' @return `index_contains()`: a logical vector, one element per id.
#'   `index_get()`: a matrix with one row per id and one column per
#'   dimension, `NA` in the rows of absent ids (with several vectors per id,
#'   the first). `index_remove()` and `index_rename()`: the number of vectors
#'   removed or moved, invisibly.
#' @examples
#' directory <- tempfile("index")
#' index <- index_open(directory, dimension = 2)
#' index_add(index, 1:3, rbind(c(1, 0), c(0, 1), c(1, 1)))
#' index_contains(index, c(1, 5))
#' index_get(index, c(2, 5))
#' index_remove(index, 1)
#' index_rename(index, 2, 20)
#' index_contains(index, c(1, 2, 20))
#' index_close(index)
#' unlink(directory, recursive = TRUE)
#' @name index_ids
NULL

#' @rdname index_ids
#' @export
index_contains <- function(index, ids) {
  check_index(index)
  handle <- handle_of(index)
  .Call(`_davururorir_cpp_index_contains`, handle, lookup_keys(index, ids, "ids"))
}

#' @rdname index_ids
#' @export
index_get <- function(index, ids) {
  check_index(index)
  handle <- handle_of(index)
  .Call(`_davururorir_cpp_index_get`, handle, lookup_keys(index, ids, "ids"))
}

#' @rdname index_ids
#' @export
index_remove <- function(index, ids) {
  check_index(index)
  check_writable(index)
  handle <- handle_of(index)
  invisible(.Call(`_davururorir_cpp_index_remove`, handle, lookup_keys(index, ids, "ids")))
}

#' @rdname index_ids
#' @export
index_rename <- function(index, from, to) {
  check_index(index)
  check_writable(index)
  handle <- handle_of(index)
  check_id_kind(index, id_kind(from, "from"), "from")
  check_id_kind(index, id_kind(to, "to"), "to")
  given_from <- from
  given_to <- to
  from <- check_any_ids(from, "from")
  to <- check_any_ids(to, "to")
  if (length(from) != length(to)) {
    stop(sprintf("`from` and `to` must have the same length, not %d and %d.", length(from), length(to)),
         call. = FALSE)
  }
  if (!index_info(index)$multi) {
    repeated <- anyDuplicated(to)
    if (repeated > 0L) {
      stop(sprintf("`to` holds %s twice (elements %d and %d).", format_id(to[repeated]), match(to[repeated], to),
                   repeated), call. = FALSE)
    }
    same <- as.character(to) %in% as.character(from)
    taken <- .Call(`_davururorir_cpp_index_contains`, handle, lookup_keys(index, given_to, "to")) & !same
    if (any(taken)) {
      element <- which(taken)[1]
      stop(sprintf("`to`: id %s (element %d) is already in the index.", format_id(to[element]), element),
           call. = FALSE)
    }
  }
  # The targets' keys first: a source the index lacks then takes a key that
  # no target was given, and moves nothing.
  to_keys <- assign_keys(index, given_to, "to")
  invisible(.Call(`_davururorir_cpp_index_rename`, handle, lookup_keys(index, given_from, "from"), to_keys))
}

index_info <- function(index) {
  .Call(`_davururorir_cpp_index_info`, handle_of(index))
}
