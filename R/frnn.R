#' Hand a radius search to dbscan
#'
#' Makes a fixed-radius neighbour object of the dbscan package (class
#' `"frNN"`) from the result of [index_search_radius()] or of
#' [exact_search()] with a `radius`, so that `dbscan::dbscan()`,
#' `dbscan::optics()` and the other users of `dbscan::frNN()` can run on it
#' without searching again. dbscan expects the neighbours of every point of a
#' data set, without the point itself: search the data set's own rows, stored
#' under ids `1:n` (or give them as `dataset` and `query` of
#' [exact_search()]), and keep `drop_self = TRUE`.
#'
#' dbscan measures Euclidean distances; the distances are taken as they are,
#' in the metric of the search, and `eps` is recorded in the same scale.
#'
#' @param x A list of `ids` and `distances`, each a list with one vector per
#'   point, nearest first, as the radius searches return it.
#' @param eps The radius the search used.
#' @param drop_self `TRUE` to leave out of element `i` the id `i`, the point
#'   itself.
#' @return An object of class `c("frNN", "NN")`: a list of `dist` and `id`
#'   (lists with one vector per point), `eps` and `sort = TRUE`.
#' @examples
#' points <- rbind(c(0, 0), c(0.5, 0), c(5, 5), c(5.2, 5))
#' found <- exact_search(points, points, metric = "l2sq", radius = 0.5, threads = 1)
#' neighbours <- as_dbscan_frnn(found, eps = 0.5)
#' if (requireNamespace("dbscan", quietly = TRUE)) {
#'   dbscan::dbscan(neighbours, minPts = 2)$cluster
#' }
#' @export
as_dbscan_frnn <- function(x, eps, drop_self = TRUE) {
  if (!is.list(x) || !is.list(x$ids) || !is.list(x$distances) || length(x$ids) != length(x$distances)) {
    stop("`x` must be the result of a radius search: lists `ids` and `distances`.", call. = FALSE)
  }
  check_radius(eps)
  check_flag(drop_self, "drop_self")
  ids <- lapply(x$ids, as.integer)
  distances <- lapply(x$distances, as.double)
  if (drop_self) {
    for (point in seq_along(ids)) {
      keep <- ids[[point]] != point
      ids[[point]] <- ids[[point]][keep]
      distances[[point]] <- distances[[point]][keep]
    }
  }
  structure(list(dist = distances, id = ids, eps = as.double(eps), sort = TRUE), class = c("frNN", "NN"))
}
