#' How searches walk the graph
#'
#' A search walks the index's graph from node to node, measuring the query
#' against the vectors it meets. With `traversal = "exact"` (the default) it
#' measures with the index's metric all the way. With `"sq8"` it walks on
#' 8-bit codes of the vectors, measured with integer arithmetic (the squared
#' Euclidean distance of the codes for `"euclidean"` and `"l2sq"`, their inner
#' product for `"ip"`, and the squared Euclidean distance of the codes of the
#' unit vectors, which ranks as the cosine does, for `"cosine"`), then ranks the best `rerank_depth` candidates it found by their
#' exact distances: the distances returned are always the exact ones, and
#' the same on every processor.
#'
#' The codes use one scale for every dimension and a range per dimension
#' trained on the vectors stored when the traversal is switched on; they are
#' kept in memory beside the vectors and never saved, so files do not change.
#' Opening, viewing, compacting, or a batch addition that at least doubles
#' the index trains them again; vectors added in between are coded with the
#' ranges as trained (values beyond them are clamped). Asking for `"sq8"`
#' again retrains. Integer data of range 255 (pixels) code without loss; on
#' other data the codes approximate, and a larger `rerank_depth` repairs
#' what they miss. Additions measure exactly: [index_add()] links its rows
#' by exact distances throughout; the flat interface's one-vector addition
#' searches its candidates on trained codes and ranks them exactly before
#' linking.
#'
#' The `"sq8"` traversal covers the metrics `"euclidean"`, `"l2sq"`,
#' `"cosine"` and `"ip"` over storage `"f32"`, `"f64"`, `"f16"` and `"bf16"`,
#' up to 32768 dimensions; other indexes refuse it.
#'
#' @param index An index made by [index_open()] or [index_view()].
#' @param traversal `NULL` to ask which traversal is in use, or `"exact"` or
#'   `"sq8"` to switch to it.
#' @param rerank_depth `NULL` to keep it, or a whole number from 0: the
#'   candidates an `"sq8"` walk ranks by exact distance, 0 (the default) for
#'   the search's expansion. At least `k` are always ranked, and never more
#'   than the index holds, whatever the depth asked for.
#' @return Without `traversal` and `rerank_depth`, the traversal in use. When
#'   switching, the traversal in use before, invisibly.
#' @seealso [index_open()], [index_search()]
#' @examples
#' index <- index_open(NULL, dimension = 2)
#' index_add(index, 1:4, rbind(c(0, 0), c(1, 0), c(0, 1), c(1, 1)))
#' index_traversal(index)
#' index_traversal(index, "sq8")
#' index_search(index, c(0.9, 0.1), k = 2)
#' index_close(index)
#' @export
index_traversal <- function(index, traversal = NULL, rerank_depth = NULL) {
  check_index(index)
  if (!is.null(traversal)) check_traversal(traversal)
  if (!is.null(rerank_depth)) check_whole(rerank_depth, "rerank_depth", minimum = 0)
  handle <- handle_of(index)
  previous <- .Call(`_davururorir_cpp_index_traversal`, handle, traversal,
                    if (is.null(rerank_depth)) NULL else as.double(rerank_depth))
  if (is.null(traversal) && is.null(rerank_depth)) {
    return(previous$traversal)
  }
  # Kept with the object, so that a handle opened again (after readRDS())
  # walks as this one does.
  if (!is.null(traversal)) index$state$traversal <- traversal
  if (!is.null(rerank_depth)) index$state$rerank_depth <- as.double(rerank_depth)
  invisible(previous$traversal)
}

check_traversal <- function(traversal) {
  check_string(traversal, "traversal")
  known <- c("exact", "sq8")
  if (!traversal %in% known) {
    stop(sprintf("`traversal` must be one of %s, not \"%s\".",
                 paste0("\"", known, "\"", collapse = ", "), traversal), call. = FALSE)
  }
}

# Switches a freshly opened handle to the traversal its object asks for.
apply_traversal <- function(handle, state) {
  if (!identical(state$traversal %||% "exact", "exact") || !is.null(state$rerank_depth)) {
    .Call(`_davururorir_cpp_index_traversal`, handle, state$traversal %||% "exact", state$rerank_depth)
  }
  invisible(handle)
}
