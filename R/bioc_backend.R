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
#' The methods keep BiocNeighbors' contract as its exact backends
#' (`ExhaustiveParam()`, `KmknnParam()`) keep it: the rows of `X` are the
#' points, ids are row numbers from 1, `findKNN()` leaves each point itself
#' out of its neighbours, and `subset` (row numbers, negative ones, names or
#' a logical vector), `get.index`, `get.distance`, `last`, `transposed` and
#' `BPPARAM` act as documented there. `findNeighbors()` and
#' `queryNeighbors()` with `get.index = FALSE, get.distance = FALSE` return
#' the number of neighbours of each point. A `k` above the number of points
#' (less the point itself for `findKNN()`) is capped with BiocNeighbors'
#' warning; a `k` (after capping) or `threshold` that is not positive is
#' refused with its messages, as are zero norms under `"Cosine"`. Points
#' without columns are all at distance 0 from one another. `raw.index` is
#' accepted: the index keeps the points in their own order, so raw indices
#' are the row numbers. `BPPARAM` sets the number of native threads
#' (`BiocParallel::bpnworkers()`) rather than starting workers, for the
#' search and for the graph built from `X` (`buildIndex()` takes a `BPPARAM`
#' too); the graph is the same on any number of threads.
#'
#' Distances are in BiocNeighbors' scale: `"Euclidean"` is the Euclidean
#' distance, `"Manhattan"` the sum of the absolute differences (L1), and
#' `"Cosine"` the Euclidean distance between the points scaled to unit
#' length. Whichever way the neighbours are found, their distances
#' are measured again in double precision (binary64, one ordered sum over the
#' columns), and neighbours at equal distances are ordered by row number, as
#' `ExhaustiveParam()` orders them.
#'
#' With `exact = TRUE` no graph is built and the k nearest neighbours are
#' found by brute force over the points stored in double precision: the
#' answer of `ExhaustiveParam()`, ids and distances, with its warning about
#' tied distances among the `k + 1` nearest (`warn.ties = FALSE` turns it
#' off). The graph's answers (`exact = FALSE`, the default) give no such
#' warning, as `HnswParam()` gives none.
#'
#' `findNeighbors()` and `queryNeighbors()` promise every point within the
#' threshold, so with `exact_range = TRUE` (the default) they measure every
#' point ([exact_search()] with a `radius`), also when `exact` is `FALSE`;
#' `exact_range = FALSE` walks the graph instead ([index_search_radius()]),
#' which is faster on large data and can miss a few points. Each point's
#' neighbours come sorted by distance, the point itself among them.
#'
#' A `QuorvexIndex` kept with `saveRDS()` opens in a new session: its points
#' are kept in the object (BiocNeighbors' `bndata()`), and the graph, which
#' lives in memory only, is built again from them at the first search, the
#' same graph as before.
#'
#' Every distance this package measures is bit for bit the same on every set
#' of distance kernels ([distance_kernels()]: serial, AVX2, AVX-512), so
#' results do not depend on the processor.
#'
#' @param distance `"Euclidean"`, `"Manhattan"` or `"Cosine"` (in any case,
#'   so `"euclidean"` as well; `"l1"` is suggested as `"Manhattan"`).
#' @param connectivity,expansion_add,expansion_search The graph's settings,
#'   as in [index_open()]; the search uses at least `k + 1` as its breadth.
#' @param exact `TRUE` to find the k nearest neighbours by brute force
#'   instead of through a graph.
#' @param exact_range `TRUE` (the default) to find the neighbours within a
#'   threshold by measuring every point, `FALSE` to walk the graph.
#' @return A `QuorvexParam` object, which extends BiocNeighbors'
#'   `BiocNeighborParam`; printing it shows every setting. `buildIndex()`
#'   with it makes a `QuorvexIndex`, which extends `BiocNeighborIndex` and
#'   can be given as `BNINDEX` to the searches.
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
#'   show,QuorvexParam-method show,QuorvexIndex-method
#' @examples
#' if (requireNamespace("BiocNeighbors", quietly = TRUE)) {
#'   points <- matrix(rnorm(2000), ncol = 10)
#'   QuorvexParam()
#'   found <- BiocNeighbors::findKNN(points, k = 5, BNPARAM = QuorvexParam())
#'   head(found$index)
#'   index <- BiocNeighbors::buildIndex(points, BNPARAM = QuorvexParam(distance = "Cosine"))
#'   str(BiocNeighbors::queryKNN(query = points[1:3, ], k = 2, BNINDEX = index))
#'   str(BiocNeighbors::findNeighbors(threshold = 1, BNINDEX = index, subset = 1:2))
#'   BiocNeighbors::findNeighbors(threshold = 0.5, BNINDEX = index, subset = 1:5,
#'                                get.index = FALSE, get.distance = FALSE)
#' }
#' @export
QuorvexParam <- function(distance = "Euclidean", connectivity = 16, expansion_add = 128,
                         expansion_search = 64, exact = FALSE, exact_range = TRUE) {
  if (!requireNamespace("BiocNeighbors", quietly = TRUE)) {
    stop("QuorvexParam() needs the BiocNeighbors package; install it first.", call. = FALSE)
  }
  # Loading BiocNeighbors has defined the backend, through the hook or, when
  # it was loaded first, as this package loaded; this covers a hook removed since.
  bioc_backend_hook()
  distance <- canonical_choice(distance, "distance", names(bioc_distances), bioc_distance_habits)
  check_whole(connectivity, "connectivity", minimum = 2, maximum = 65535)
  check_whole(expansion_add, "expansion_add", minimum = 1)
  check_whole(expansion_search, "expansion_search", minimum = 1)
  check_flag(exact, "exact")
  check_flag(exact_range, "exact_range")
  methods::new("QuorvexParam", distance = distance, connectivity = as.integer(connectivity),
               expansion_add = as.integer(expansion_add), expansion_search = as.integer(expansion_search),
               exact = exact, exact_range = exact_range)
}

# BiocNeighbors' names of the distances this backend measures, and how:
# `engine`, the engine metric that ranks the candidates; `power`, the power
# of the absolute differences that are summed over the columns, whose root
# is the distance; `unit_rows`, whether the rows are first scaled to unit
# length ("Cosine" is the Euclidean distance of such rows).
bioc_distances <- list(Euclidean = list(engine = "l2sq", power = 2, unit_rows = FALSE),
                       Cosine = list(engine = "l2sq", power = 2, unit_rows = TRUE),
                       Manhattan = list(engine = "manhattan", power = 1, unit_rows = FALSE))
bioc_distance_habits <- c(l2 = "Euclidean", cos = "Cosine", angular = "Cosine", l1 = "Manhattan")

# Defines the classes and methods in `namespace` once BiocNeighbors is
# loaded: the classes extend BiocNeighbors' own.
define_bioc_backend <- function(namespace) {
  methods::setClass("QuorvexParam", contains = "BiocNeighborParam", where = namespace,
                    slots = c(connectivity = "integer", expansion_add = "integer",
                              expansion_search = "integer", exact = "logical", exact_range = "logical"))
  # `graph` is an environment holding the in-memory index of the points, so
  # that a copy restored by readRDS() can build it again in place.
  methods::setClass("QuorvexIndex", contains = "BiocNeighborIndex", where = namespace,
                    slots = c(graph = "environment", param = "QuorvexParam"))
  generics <- asNamespace("BiocNeighbors")
  define <- function(name, signature, method) {
    methods::setMethod(get(name, envir = generics), signature, method, where = namespace)
  }
  define("buildIndex", "QuorvexParam", function(X, ..., BNPARAM) bioc_build(X, BNPARAM, ...))
  methods::setMethod("show", "QuorvexParam", function(object) cat(format_bioc_param(object), sep = "\n"),
                     where = namespace)
  methods::setMethod("show", "QuorvexIndex", function(object) cat(format_bioc_index(object), sep = "\n"),
                     where = namespace)

  find_knn <- function(X, k, ..., BNINDEX, BNPARAM) {
    bioc_find_knn(bioc_index(X, BNINDEX, BNPARAM, list(...)), k, ...)
  }
  query_knn <- function(X, query, k, ..., BNINDEX, BNPARAM) {
    bioc_query_knn(bioc_index(X, BNINDEX, BNPARAM, list(...)), query, k, ...)
  }
  find_range <- function(X, threshold, ..., BNINDEX, BNPARAM) {
    bioc_find_range(bioc_index(X, BNINDEX, BNPARAM, list(...), range = TRUE), threshold, ...)
  }
  query_range <- function(X, query, threshold, ..., BNINDEX, BNPARAM) {
    bioc_query_range(bioc_index(X, BNINDEX, BNPARAM, list(...), range = TRUE), query, threshold, ...)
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

format_bioc_param <- function(param) {
  c("class: QuorvexParam",
    sprintf("distance: %s", param@distance),
    sprintf("exact: %s (%s)", param@exact,
            if (param@exact) "k nearest by brute force" else "k nearest through the graph"),
    sprintf("exact_range: %s (%s)", param@exact_range,
            if (param@exact_range) "range searches measure every point" else "range searches walk the graph"),
    sprintf("connectivity: %s", format_count(param@connectivity)),
    sprintf("expansion_add: %s", format_count(param@expansion_add)),
    sprintf("expansion_search: %s", format_count(param@expansion_search)))
}

format_bioc_index <- function(index) {
  graph <- if (index@param@exact && index@param@exact_range) {
    "none (every search is exact)"
  } else if (bioc_graph_alive(index)) {
    "built, in memory"
  } else {
    "built again from the points at the first search that needs it"
  }
  c("class: QuorvexIndex",
    sprintf("dim: %s %s", format_count(ncol(index@data)), format_count(nrow(index@data))),
    sprintf("distance: %s", index@distance),
    sprintf("graph: %s", graph),
    paste("settings:", paste(format_bioc_param(index@param)[-(1:2)], collapse = "; ")))
}

# The index a search uses: the one given, else one made from `X` on the
# threads of the search's `BPPARAM`, with a graph only when the search walks
# one.
bioc_index <- function(X, BNINDEX, BNPARAM, arguments, range = FALSE) {
  if (!missing(BNINDEX)) {
    return(BNINDEX)
  }
  if (missing(X)) {
    stop("`X` is missing: give the points or a `BNINDEX` made by buildIndex().", call. = FALSE)
  }
  walks <- if (range) !BNPARAM@exact_range else !BNPARAM@exact
  bioc_build(X, BNPARAM, BPPARAM = arguments$BPPARAM, graph = walks)
}

bioc_build <- function(X, BNPARAM, transposed = FALSE, BPPARAM = NULL, graph = NULL, ...) {
  check_flag(transposed, "transposed")
  points <- bioc_points(X, transposed, "X", BNPARAM@distance)
  index <- methods::new("QuorvexIndex", data = t(points), NAMES = rownames(points),
                        distance = BNPARAM@distance, graph = new.env(parent = emptyenv()), param = BNPARAM)
  if (is.null(graph)) graph <- !(BNPARAM@exact && BNPARAM@exact_range)
  if (graph) bioc_graph(index, bioc_threads(BPPARAM))
  index
}

# The points as rows of a double matrix, scaled to unit length under
# "Cosine" as BiocNeighbors measures that distance.
bioc_points <- function(X, transposed, name, distance) {
  if (missing(X)) {
    stop(sprintf("`%s` is missing: give a numeric matrix with one point per %s.", name,
                 if (transposed) "column" else "row"), call. = FALSE)
  }
  if (is_sparse(X) || is.data.frame(X)) X <- as.matrix(X)
  if (is.null(dim(X)) && is.numeric(X)) X <- matrix(X, ncol = 1L)
  if (!is.matrix(X) || !(is.numeric(X) || is.logical(X) && all(is.na(X)) && length(X) == 0L)) {
    stop(sprintf("`%s` must be a numeric matrix.", name), call. = FALSE)
  }
  if (transposed) X <- t(X)
  storage.mode(X) <- "double"
  if (any(!is.finite(X))) {
    at <- which(!is.finite(X), arr.ind = TRUE)[1, ]
    stop(sprintf("`%s` must not contain missing, NaN or infinite values; point %d holds %s.", name,
                 at[[1]], format(X[at[[1]], at[[2]]])), call. = FALSE)
  }
  if (bioc_distances[[distance]]$unit_rows) X <- unit_rows(X)
  X
}

# The rows of `X` divided by their Euclidean norms.
unit_rows <- function(X) {
  norms <- sqrt(rowSums(X^2))
  if (any(norms == 0)) stop("L2 norms of zero detected for distance='Cosine'", call. = FALSE)
  X / norms
}

# Whether the in-memory graph of `index` exists in this session.
bioc_graph_alive <- function(index) {
  graph <- index@graph$index
  !is.null(graph) && !is_closed(graph) && !is.null(graph$state$handle) && !is_null_pointer(graph$state$handle)
}

# The graph of `index`'s points, built now when it is missing: a new index,
# or one restored by readRDS(), whose graph stayed in the session that built
# it. The build is the same on any number of threads, so a rebuilt graph
# answers as the first did.
bioc_graph <- function(index, threads) {
  if (bioc_graph_alive(index)) {
    return(index@graph$index)
  }
  points <- bioc_engine_points(index)
  param <- index@param
  graph <- index_open(NULL, dimension = ncol(points), metric = bioc_distances[[index@distance]]$engine,
                      scalar = "f32",
                      connectivity = param@connectivity, expansion_add = param@expansion_add,
                      expansion_search = param@expansion_search)
  if (nrow(points) > 0L) index_add(graph, seq_len(nrow(points)), points, threads = threads, progress = FALSE)
  index@graph$index <- graph
  graph
}

# The points of `index` as rows for the engine, which needs at least one
# column: points without columns get a column of zeros, which keeps every
# distance 0.
bioc_engine_points <- function(index) {
  points <- t(index@data)
  if (ncol(points) == 0L) points <- matrix(0, nrow(points), 1L)
  points
}

bioc_threads <- function(BPPARAM) {
  if (is.null(BPPARAM)) 1L else as.integer(max(1L, BiocParallel::bpnworkers(BPPARAM)))
}
