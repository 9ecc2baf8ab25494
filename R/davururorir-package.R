#' davururorir: approximate nearest-neighbour search over persistent indexes
#'
#' Open an index kept in a directory with [index_open()], add vectors with
#' [index_add()], query it with [index_search()] and count it with
#' [index_size()]. The index is saved after every addition.
#'
#' @keywords internal
#' @useDynLib davururorir, .registration = TRUE
"_PACKAGE"
