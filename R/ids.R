#' @rdname index_ids
#' @details `index_ids()` lists every id of the index once, also an id with
#'   several vectors: whole numbers in ascending order, character and
#'   integer64 ids in the order they were first given. It reads the index's
#'   key table once, so it costs time and memory in proportion to the number
#'   of ids.
#' @return `index_ids()`: a vector of the ids, of the kind the index holds.
#' @examples
#' directory <- tempfile("index")
#' index <- index_open(directory, dimension = 2)
#' index_add(index, c(30, 10, 20), rbind(c(1, 0), c(0, 1), c(1, 1)))
#' index_ids(index)
#' index_close(index)
#' unlink(directory, recursive = TRUE)
#' @export
index_ids <- function(index) {
  check_index(index)
  ids_of_keys(index, .Call(`_davururorir_cpp_index_ids`, handle_of(index)))
}
