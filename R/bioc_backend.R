#' This package as a backend of BiocNeighbors
#'
#' `QuorvexParam()` makes a parameter object of the BiocNeighbors package, so
#' that `findKNN()`, `queryKNN()`, `buildIndex()`, `findNeighbors()` and
#' `queryNeighbors()` of BiocNeighbors, and the single-cell packages that call
#' them with a `BNPARAM`, search with this package's graph as they do with
#' `HnswParam()`: for example `BiocNeighbors::findKNN(X, k = 10, BNPARAM =
#' QuorvexParam())`. The classes and methods are defined as soon as both
#' packages are loaded, in either order; this package itself loads
#' BiocNeighbors only when `QuorvexParam()` is called.
#'
#' The methods follow BiocNeighbors' conventions: the rows of `X` are the
#' points, ids are row numbers from 1, `findKNN()` leaves each point itself
#' out of its neighbours, and `subset`, `get.index`, `get.distance`, `last`
#' and `transposed` act as documented there; `raw.index` and `warn.ties` are
#' accepted and ignored, as for `HnswParam()`. A `k` above the number of
#' points (less the point itself for `findKNN()`) is capped with a warning.
#' `BPPARAM` sets the number of native threads (`BiocParallel::bpnworkers()`)
#' rather than starting workers, for the search and for the graph built from
#' `X` (`buildIndex()` takes a `BPPARAM` too): with the default serial one,
#' the graph, and so every answer, is the same on every run. Distances are in BiocNeighbors' scale:
#' `"Euclidean"` is the Euclidean distance, and `"Cosine"` the Euclidean
#' distance between the points scaled to unit length, which is `sqrt(2 * d)`
#' of this package's cosine distance `d`, so it is converted from it. The
#' vectors are stored as 32-bit floats. `findNeighbors()` and
#' `queryNeighbors()` run [index_search_radius()], each point's neighbours
#' sorted by distance (a point is its own neighbour in `findNeighbors()`).
#'
#' Every distance this package measures is bit for bit the same on every set
#' of distance kernels ([distance_kernels()]: serial, AVX2, AVX-512), so
#' results do not depend on the processor: BiocNeighbors turned off
#' vectorisation in its Annoy backend to have that; here it comes with the
#' vectorised kernels.
#'
#' With `exact = TRUE` no graph is built and every search is the brute-force
#' [exact_search()]: the answer of `ExhaustiveParam()`, with the same ids
#' (barring ties) and distances that differ from its double-precision ones
#' only by the rounding of 32-bit floats.
#'
#' @param distance `"Euclidean"` or `"Cosine"`.
#' @param connectivity,expansion_add,expansion_search The graph's settings,
#'   as in [index_open()]; the search uses at least `k + 1` as its breadth.
#' @param exact `TRUE` to search by brute force instead of through a graph.
#' @return A `QuorvexParam` object, which extends BiocNeighbors'
#'   `BiocNeighborParam`. `buildIndex()` with it makes a `QuorvexIndex`,
#'   which extends `BiocNeighborIndex` and can be given as `BNINDEX` to the
#'   searches.
#' @name QuorvexParam
#' @aliases QuorvexParam-class QuorvexIndex-class
#'   buildIndex,QuorvexParam-method
#'   findKNN,missing,QuorvexParam-method findKNN,QuorvexIndex,missing-method
#'   findKNN,QuorvexIndex,QuorvexParam-method
#'   queryKNN,missing,QuorvexParam-method queryKNN,QuorvexIndex,missing-method
#'   queryKNN,QuorvexIndex,QuorvexParam-method
#'   findNeighbors,missing,QuorvexParam-method findNeighbors,QuorvexIndex,missing-method
#'   findNeighbors,QuorvexIndex,QuorvexParam-method
#'   queryNeighbors,missing,QuorvexParam-method queryNeighbors,QuorvexIndex,missing-method
#'   queryNeighbors,QuorvexIndex,QuorvexParam-method
#' @examples
#' if (requireNamespace("BiocNeighbors", quietly = TRUE)) {
#'   points <- matrix(rnorm(2000), ncol = 10)
#'   found <- BiocNeighbors::findKNN(points, k = 5, BNPARAM = QuorvexParam())
#'   head(found$index)
#'   index <- BiocNeighbors::buildIndex(points, BNPARAM = QuorvexParam(distance = "Cosine"))
#'   str(BiocNeighbors::queryKNN(query = points[1:3, ], k = 2, BNINDEX = index))
#'   str(BiocNeighbors::findNeighbors(threshold = 1, BNINDEX = index, subset = 1:2))
#' }
#' @export
QuorvexParam <- function(distance = "Euclidean", connectivity = 16, expansion_add = 128,
                         expansion_search = 64, exact = FALSE) {
  if (!requireNamespace("BiocNeighbors", quietly = TRUE)) {
    stop("QuorvexParam() needs the BiocNeighbors package; install it first.", call. = FALSE)
  }
  # Loading BiocNeighbors has defined the backend, through the hook or, when
  # it was loaded first, as this package loaded; this covers a hook removed since.
  bioc_backend_hook()
  check_choice(distance, "distance", c("Euclidean", "Cosine"))
  check_whole(connectivity, "connectivity", minimum = 2, maximum = 65535)
  check_whole(expansion_add, "expansion_add", minimum = 1)
  check_whole(expansion_search, "expansion_search", minimum = 1)
  check_flag(exact, "exact")
  methods::new("QuorvexParam", distance = distance, connectivity = as.integer(connectivity),
               expansion_add = as.integer(expansion_add), expansion_search = as.integer(expansion_search),
               exact = exact)
}

# Defines the classes and methods in `namespace` once BiocNeighbors is
# loaded: the classes extend BiocNeighbors' own.
define_bioc_backend <- function(namespace) {
  methods::setClass("QuorvexParam", contains = "BiocNeighborParam", where = namespace,
                    slots = c(connectivity = "integer", expansion_add = "integer",
                              expansion_search = "integer", exact = "logical"))
  methods::setClass("QuorvexIndex", contains = "BiocNeighborIndex", where = namespace,
                    slots = c(handle = "ANY", param = "QuorvexParam"))
  generics <- asNamespace("BiocNeighbors")
  define <- function(name, signature, method) {
    methods::setMethod(get(name, envir = generics), signature, method, where = namespace)
  }
  define("buildIndex", "QuorvexParam", function(X, ..., BNPARAM) bioc_build(X, BNPARAM, ...))

  find_knn <- function(X, k, ..., BNINDEX, BNPARAM) {
    bioc_find_knn(bioc_index(X, BNINDEX, BNPARAM, list(...)$BPPARAM), k, ...)
  }
  query_knn <- function(X, query, k, ..., BNINDEX, BNPARAM) {
    bioc_query_knn(bioc_index(X, BNINDEX, BNPARAM, list(...)$BPPARAM), query, k, ...)
  }
  find_range <- function(X, threshold, ..., BNINDEX, BNPARAM) {
    bioc_find_range(bioc_index(X, BNINDEX, BNPARAM, list(...)$BPPARAM), threshold, ...)
  }
  query_range <- function(X, query, threshold, ..., BNINDEX, BNPARAM) {
    bioc_query_range(bioc_index(X, BNINDEX, BNPARAM, list(...)$BPPARAM), query, threshold, ...)
  }
  signatures <- list(c(BNINDEX = "missing", BNPARAM = "QuorvexParam"),
                     c(BNINDEX = "QuorvexIndex", BNPARAM = "missing"),
                     c(BNINDEX = "QuorvexIndex", BNPARAM = "QuorvexParam"))
  for (signature in signatures) {
    define("findKNN", signature, find_knn)
    define("queryKNN", signature, query_knn)
    define("findNeighbors", signature, find_range)
    define("queryNeighbors", signature, query_range)
  }
}

# The index a search uses: the one given, else one built from `X` on the
# threads of the search's `BPPARAM`.
bioc_index <- function(X, BNINDEX, BNPARAM, BPPARAM) {
  if (!missing(BNINDEX)) {
    return(BNINDEX)
  }
  if (missing(X)) {
    stop("`X` is missing: give the points or a `BNINDEX` made by buildIndex().", call. = FALSE)
  }
  bioc_build(X, BNPARAM, BPPARAM = BPPARAM)
}

# The points as rows of a double matrix.
bioc_points <- function(X, transposed, name) {
  if (is_sparse(X) || is.data.frame(X)) X <- as.matrix(X)
  if (!is.matrix(X) || !is.numeric(X)) {
    stop(sprintf("`%s` must be a numeric matrix.", name), call. = FALSE)
  }
  if (transposed) X <- t(X)
  check_has_columns(X, name)
  storage.mode(X) <- "double"
  X
}

bioc_build <- function(X, BNPARAM, transposed = FALSE, BPPARAM = NULL, ...) {
  points <- bioc_points(X, transposed, "X")
  handle <- NULL
  if (!BNPARAM@exact && nrow(points) > 0L) {
    handle <- index_open(NULL, dimension = ncol(points), metric = bioc_metric(BNPARAM@distance),
                         scalar = "f32", connectivity = BNPARAM@connectivity,
                         expansion_add = BNPARAM@expansion_add, expansion_search = BNPARAM@expansion_search)
    index_add(handle, seq_len(nrow(points)), points, threads = bioc_threads(BPPARAM), progress = FALSE)
  }
  methods::new("QuorvexIndex", data = t(points), NAMES = rownames(points), distance = BNPARAM@distance,
               handle = handle, param = BNPARAM)
}

bioc_metric <- function(distance) if (identical(distance, "Cosine")) "cos" else "l2sq"

# This package's distances in BiocNeighbors' scale.
bioc_scale <- function(distances, distance) {
  if (identical(distance, "Cosine")) sqrt(2 * pmax(distances, 0)) else sqrt(pmax(distances, 0))
}

# The engine radius that keeps every point a BiocNeighbors threshold keeps;
# the few beyond it that rounding lets in are filtered out afterwards.
bioc_radius <- function(threshold, distance) {
  squared <- threshold^2 * (1 + 1e-6)
  if (identical(distance, "Cosine")) squared / 2 else squared
}

bioc_threads <- function(BPPARAM) {
  if (is.null(BPPARAM)) 1L else as.integer(max(1L, BiocParallel::bpnworkers(BPPARAM)))
}

# The positions of `subset` among `count` rows named `names`.
bioc_subset <- function(subset, count, names) {
  if (is.null(subset)) {
    return(seq_len(count))
  }
  rows <- seq_len(count)
  names(rows) <- names
  chosen <- unname(rows[subset])
  if (anyNA(chosen)) stop("`subset` names rows that do not exist.", call. = FALSE)
  chosen
}

# The k nearest of each query row, from the graph or by brute force, with one
# more than `k` asked when the query's own row is to be left out.
bioc_search <- function(index, queries, k, threads) {
  if (index@param@exact || is.null(index@handle)) {
    return(exact_search(t(index@data), queries, k = k, metric = bioc_metric(index@distance), threads = threads))
  }
  breadth <- max(index@param@expansion_search, k + 1L)
  index_search(index@handle, queries, k = k, expansion = breadth, threads = threads)
}

# The matrices BiocNeighbors returns, in its scale, with the last `last` columns.
bioc_knn_result <- function(ids, distances, distance, k, last, get.index, get.distance) {
  keep <- seq_len(k)[seq_len(k) > k - last]
  result <- list()
  if (get.index) result$index <- ids[, keep, drop = FALSE]
  if (get.distance) result$distance <- bioc_scale(distances[, keep, drop = FALSE], distance)
  result
}

bioc_capped_k <- function(k, available, message) {
  check_whole(k, "k", minimum = 1)
  if (k > available) {
    warning(message, call. = FALSE)
    k <- available
  }
  as.integer(k)
}

bioc_find_knn <- function(index, k, get.index = TRUE, get.distance = TRUE, last = k, BPPARAM = NULL,
                          subset = NULL, raw.index = NA, warn.ties = NA, ...) {
  count <- ncol(index@data)
  k <- bioc_capped_k(k, count - 1L, "'k' capped at the number of observations minus 1")
  last <- min(last, k)
  rows <- bioc_subset(subset, count, index@NAMES)
  if (k == 0L || length(rows) == 0L) {
    empty <- matrix(integer(), length(rows), 0L)
    return(bioc_knn_result(empty, empty + 0, index@distance, 0L, 0L, get.index, get.distance))
  }
  found <- bioc_search(index, t(index@data[, rows, drop = FALSE]), k + 1L, bioc_threads(BPPARAM))
  # Each row loses itself where the search found it, else its farthest.
  is_self <- found$ids == rows
  dropped <- vapply(seq_along(rows), function(row) {
    at <- which(is_self[row, ])
    if (length(at) > 0L) at[1] else k + 1L
  }, integer(1))
  keep <- matrix(TRUE, length(rows), k + 1L)
  keep[cbind(seq_along(rows), dropped)] <- FALSE
  ids <- matrix(t(found$ids)[t(keep)], ncol = k, byrow = TRUE)
  distances <- matrix(t(found$distances)[t(keep)], ncol = k, byrow = TRUE)
  bioc_knn_result(ids, distances, index@distance, k, last, get.index, get.distance)
}

bioc_query_knn <- function(index, query, k, get.index = TRUE, get.distance = TRUE, last = k, BPPARAM = NULL,
                           transposed = FALSE, subset = NULL, raw.index = NA, warn.ties = NA, ...) {
  count <- ncol(index@data)
  k <- bioc_capped_k(k, count, "'k' capped at the number of observations")
  last <- min(last, k)
  queries <- bioc_points(query, transposed, "query")
  queries <- queries[bioc_subset(subset, nrow(queries), rownames(queries)), , drop = FALSE]
  if (k == 0L || nrow(queries) == 0L) {
    empty <- matrix(integer(), nrow(queries), 0L)
    return(bioc_knn_result(empty, empty + 0, index@distance, 0L, 0L, get.index, get.distance))
  }
  found <- bioc_search(index, queries, k, bioc_threads(BPPARAM))
  bioc_knn_result(found$ids, found$distances, index@distance, k, last, get.index, get.distance)
}

# Every point within `threshold` (one, or one per query) of each query row.
bioc_range <- function(index, queries, threshold, threads, get.index, get.distance) {
  if (!is.numeric(threshold) || anyNA(threshold) || any(threshold < 0) ||
      !(length(threshold) %in% c(1L, nrow(queries)))) {
    stop("`threshold` must be one number from 0, or one per point searched.", call. = FALSE)
  }
  thresholds <- rep_len(as.double(threshold), nrow(queries))
  ids <- vector("list", nrow(queries))
  distances <- vector("list", nrow(queries))
  for (value in unique(thresholds)) {
    rows <- which(thresholds == value)
    radius <- bioc_radius(value, index@distance)
    found <- if (index@param@exact || is.null(index@handle)) {
      exact_search(t(index@data), queries[rows, , drop = FALSE], metric = bioc_metric(index@distance),
                   radius = radius, threads = threads)
    } else {
      index_search_radius(index@handle, queries[rows, , drop = FALSE], radius, threads = threads)
    }
    for (position in seq_along(rows)) {
      scaled <- bioc_scale(found$distances[[position]], index@distance)
      within <- scaled <= value
      ids[[rows[position]]] <- found$ids[[position]][within]
      distances[[rows[position]]] <- scaled[within]
    }
  }
  result <- list()
  if (get.index) result$index <- ids
  if (get.distance) result$distance <- distances
  result
}

bioc_find_range <- function(index, threshold, get.index = TRUE, get.distance = TRUE, BPPARAM = NULL,
                            subset = NULL, raw.index = NA, ...) {
  rows <- bioc_subset(subset, ncol(index@data), index@NAMES)
  bioc_range(index, t(index@data[, rows, drop = FALSE]), threshold, bioc_threads(BPPARAM), get.index,
             get.distance)
}

bioc_query_range <- function(index, query, threshold, get.index = TRUE, get.distance = TRUE, BPPARAM = NULL,
                             transposed = FALSE, subset = NULL, raw.index = NA, ...) {
  queries <- bioc_points(query, transposed, "query")
  queries <- queries[bioc_subset(subset, nrow(queries), rownames(queries)), , drop = FALSE]
  bioc_range(index, queries, threshold, bioc_threads(BPPARAM), get.index, get.distance)
}
