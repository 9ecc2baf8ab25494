#' Find the nearest neighbours of one or more vectors
#'
#' Searches the index's graph for the `k` nearest stored vectors of each
#' query. The rows of a matrix of queries are shared out over `threads`
#' native threads; the results do not depend on the thread count. A search
#' over many queries can be interrupted (Ctrl-C): it stops within moments.
#'
#' @param index An index made by [index_open()] or [index_view()].
#' @param query A numeric vector of the index's dimension, or a matrix (or
#'   data frame, or sparse matrix of the Matrix package such as a
#'   `dgCMatrix`) whose rows are queries and whose columns are the
#'   dimensions. Integers are converted to doubles; missing, NaN and infinite
#'   values are refused. Queries are converted to the storage kind as stored
#'   vectors are, so values beyond its finite range are refused as in
#'   [index_add()]; the rows of a sparse matrix are made dense one at a time.
#' @param k A single whole number from 1 to 2147483647: how many neighbours
#'   to return per query. It is capped, with a warning, at the number of
#'   vectors stored.
#' @param expansion `NULL` (the handle's search expansion) or a whole number
#'   from 1: the breadth of the graph search for this call only, which
#'   leaves the handle's as it was; larger is slower and finds more of the
#'   true neighbours. A breadth beyond the vectors stored searches as wide
#'   as the index, so it takes no more memory than that.
#' @param threads A whole number from 1: the native threads that search. By
#'   default `getOption("davururorir.threads")`, else every processor the
#'   process may run on.
#' @param exclude `NULL` or ids that must not be returned; the search then
#'   walks past their entries.
#' @param progress `TRUE` to show a progress bar (from the cli package) for
#'   searches that take more than a couple of seconds; by default
#'   `getOption("davururorir.progress")`, else whether the session is
#'   interactive.
#' @return A list of two elements: `ids`, the ids of the neighbours from the
#'   nearest on (of the kind they were added with: integers, character or
#'   `bit64::integer64`), and `distances`, their distances in the index's metric
#'   (square roots of the engine's squared distances for `"euclidean"`). For
#'   a vector query both are vectors of length `min(k, index_size(index))`;
#'   for a matrix of `n` rows both are `n` by `min(k, index_size(index))`
#'   matrices. Positions without a neighbour (when `exclude` left fewer) are
#'   `NA`.
#' @seealso [exact_search()] for the exact neighbours.
#' @examples
#' directory <- tempfile("index")
#' index <- index_open(directory, dimension = 2)
#' index_add(index, 1:3, rbind(c(1, 0), c(0, 1), c(1, 1)))
#' index_search(index, c(1, 0.1), k = 2)
#' index_search(index, rbind(c(1, 0), c(0, 1)), k = 1, threads = 2)
#' index_search(index, c(1, 0.1), k = 2, exclude = 1)
#' index_close(index)
#' unlink(directory, recursive = TRUE)
#' @export
index_search <- function(index, query, k = 10, expansion = NULL, threads = NULL, exclude = NULL,
                         progress = NULL) {
  check_index(index)
  check_given(query, "query", "one query vector, or a matrix with one query per row")
  check_whole(k, "k", minimum = 1)
  if (!is.null(expansion)) check_whole(expansion, "expansion", minimum = 1)
  single <- is_single_query(query)
  handle <- handle_of(index)
  queries <- check_rows(query, "query", index$dimension, index$scalar, use = "searched", metric = index$metric)
  threads <- resolve_threads(threads)
  exclude <- if (is.null(exclude)) integer() else lookup_keys(index, exclude, "exclude")
  progress <- resolve_progress(progress)
  warn_capped_k(k, index_size(index), "the index's")
  job <- .Call(`_davururorir_cpp_index_search_start`, handle, queries, as.integer(k),
               if (is.null(expansion)) 0L else as.integer(expansion), threads, exclude)
  found <- run_job(job, "Searching", progress)
  neighbours_result(result_with_ids(index, result_in_metric_scale(found, index$metric)), single)
}

# One warning per call when fewer than `k` neighbours exist.
warn_capped_k <- function(k, available, whose) {
  if (k > available) {
    warning(sprintf("`k` (%s) is larger than %s %s; %s neighbours per query are returned.",
                    format_count(k), whose, counted(available, "vector", "vectors"),
                    format_count(available)), call. = FALSE)
  }
}

#' Exact nearest neighbours by brute force
#'
#' Measures every query against every row of `dataset` and returns the `k`
#' closest rows of each, through the engine's exact search. Both matrices are
#' first converted to the storage kind `scalar`, so the distances are the ones
#' an index of that kind measures. This is the reference that the recall of
#' [index_search()] is measured against. It costs one distance per pair of a
#' query and a row of `dataset`, so it grows with the product of the two:
#' [index_tune()] runs it once over the index's own vectors.
#'
#' @param dataset A numeric matrix (or data frame, or sparse matrix of the
#'   Matrix package) with one vector per row.
#' @param query A numeric vector of `ncol(dataset)` values, or a matrix (or
#'   data frame, or sparse matrix) with one query per row.
#' @param k A single whole number from 1: how many neighbours per query,
#'   capped, with a warning, at `nrow(dataset)`. Unused when `radius` is
#'   given.
#' @param radius `NULL`, or a single number from 0: then every row of
#'   `dataset` within `radius` of each query is returned, however many, as in
#'   [index_search_radius()], in the scale of `metric`.
#' @inheritParams index_open
#' @param metric The distance, as for [index_open()]: `"euclidean"` by
#'   default.
#' @param threads A whole number from 1: the native threads over which the
#'   work is shared out (the queries, and the rows of `dataset` when there are
#'   few queries); the result does not depend on it. By default
#'   `getOption("davururorir.threads")`, else every processor the process may
#'   run on.
#' @inheritParams index_search
#' @return As [index_search()]: a list of `ids` and `distances`, where the ids
#'   are the row numbers of the neighbours in `dataset` (from 1). Ties go to
#'   the lower row. With a `radius`, as [index_search_radius()]: lists of one
#'   vector per query, holding only the rows within the radius. A long
#'   search, with or without a radius, can be interrupted: it stops within
#'   about a second.
#' @examples
#' dataset <- rbind(c(1, 0), c(0, 1), c(1, 1))
#' exact_search(dataset, c(1, 0.1), k = 2, threads = 1)
#' exact_search(dataset, c(1, 0.1), k = 2, metric = "cosine", threads = 1)
#' exact_search(dataset, c(1, 0.1), radius = 1, threads = 1)
#' @export
exact_search <- function(dataset, query, k = 10, metric = "euclidean", scalar = "f32", threads = NULL,
                         radius = NULL, progress = NULL) {
  check_given(dataset, "dataset", "a matrix with one vector per row")
  check_given(query, "query", "one query vector, or a matrix with one query per row")
  translation <- metric_translation(metric)
  metric <- translation$name
  check_choice(scalar, "scalar", names(scalar_codes))
  scalar <- storage_for_metric(metric, scalar, !missing(scalar))
  check_whole(k, "k", minimum = 1)
  if (!is.null(radius)) check_radius(radius)
  if (is.data.frame(dataset)) dataset <- check_matrix(dataset, "dataset", ncol(dataset), scalar)
  if (!is_sparse(dataset) && (!is.matrix(dataset) || !(is.numeric(dataset) || is.logical(dataset)))) {
    stop("`dataset` must be a numeric matrix (one vector per row), data frame or sparse matrix.", call. = FALSE)
  }
  check_has_columns(dataset, "dataset")
  dimension <- ncol(dataset)
  dataset <- check_rows(dataset, "dataset", dimension, scalar, metric = metric)
  single <- !is.data.frame(query) && !is.matrix(query) && !is_sparse(query)
  queries <- check_rows(query, "query", dimension, scalar, use = "searched", metric = metric)
  threads <- resolve_threads(threads)
  progress <- resolve_progress(progress)
  check_haversine_dimension(metric, dimension)
  within <- !is.null(radius)
  if (!within) warn_capped_k(k, row_count(dataset), "the dataset's")
  job <- .Call(`_davururorir_cpp_exact_search`, dataset, queries, as.integer(k), within,
               if (within) engine_radius(radius, metric) else 0, translation$code, scalar_codes[[scalar]], threads)
  result <- run_job(job, "Searching exactly", progress)
  if (within) {
    return(within_in_metric_scale(result, radius, metric))
  }
  neighbours_result(result_in_metric_scale(result, metric), single)
}

# The exact neighbours of each query row among the vectors as `handle`'s
# index stores them, in its metric, with the ids that own them: the `k`
# nearest, or every one within `radius` (in the engine's scale) when given.
stored_exact_search <- function(handle, queries, k, threads, radius = NULL, progress = FALSE) {
  within <- !is.null(radius)
  job <- .Call(`_davururorir_cpp_index_exact_search`, handle, queries, as.integer(k), within,
               if (within) radius else 0, threads)
  run_job(job, "Searching exactly", progress)
}

#' Every stored vector within a radius
#'
#' Finds, for each query, every stored vector whose distance to it is at most
#' `radius`, however many there are, nearest first (among equal distances,
#' the lower id first). With `exact = TRUE` every stored vector is measured,
#' so none is missed and the answer is that of [exact_search()] with a
#' `radius`. Otherwise the graph is searched as by [index_search()], with a
#' beam of the search expansion that never drops a vector within the radius
#' and stops only once every vector left to look at lies beyond it: the cost
#' grows with the number of vectors found rather than with the index.
#'
#' The graph walk reaches the vectors linked to the query's neighbourhood.
#' Measured on Fashion-MNIST (the 60,000 training images of 784 pixels
#' stored as `"f32"` under `"l2sq"` at the default connectivity and
#' expansions, the first 1,000 test images as queries), at the radii of the
#' median distance to the 10th, 100th and 1,000th nearest image, which hold
#' on average 96, 312 and 1,406 images: the walk found 99.96%, 99.91% and
#' 99.85% of all the images the exact mode finds, and on average 99.8%,
#' 99.7% and 99.7% of each query's (over the queries that have any). A query
#' whose few vectors within the radius lie away from the rest of the graph
#' can miss them: use `exact = TRUE` where every one counts.
#'
#' @inheritParams index_search
#' @param radius A single number from 0: the largest distance kept, in the
#'   scale of the index's metric (a distance for `"euclidean"`, a squared
#'   one for `"l2sq"`).
#' @param exact `TRUE` to measure every stored vector, `FALSE` (the default)
#'   to walk the graph. The exact search runs on the blocked kernels of
#'   [exact_search()], keeping only the vectors within the radius; it can be
#'   interrupted and stops within about a second.
#' @return A list of two lists, `ids` and `distances`, with one element per
#'   query (one for a vector query): the ids of the vectors within the radius
#'   (of the kind they were added with), nearest first, and their distances.
#' @seealso [as_dbscan_frnn()] to hand the result to dbscan.
#' @examples
#' directory <- tempfile("index")
#' index <- index_open(directory, dimension = 2, metric = "l2sq")
#' index_add(index, 1:4, rbind(c(0, 0), c(1, 0), c(0, 2), c(3, 3)))
#' index_search_radius(index, rbind(c(0, 0), c(3, 3)), radius = 1)
#' index_search_radius(index, c(0, 0), radius = 4, exact = TRUE)
#' index_close(index)
#' unlink(directory, recursive = TRUE)
#' @export
index_search_radius <- function(index, query, radius, exact = FALSE, expansion = NULL, threads = NULL,
                                progress = NULL) {
  check_index(index)
  check_given(query, "query", "one query vector, or a matrix with one query per row")
  check_radius(radius)
  check_flag(exact, "exact")
  if (!is.null(expansion)) check_whole(expansion, "expansion", minimum = 1)
  is_single_query(query)
  handle <- handle_of(index)
  queries <- check_rows(query, "query", index$dimension, index$scalar, use = "searched", metric = index$metric)
  threads <- resolve_threads(threads)
  progress <- resolve_progress(progress)
  limit <- engine_radius(radius, index$metric)
  found <- if (exact) {
    stored_exact_search(handle, queries, 0L, threads, radius = limit, progress = progress)
  } else {
    job <- .Call(`_davururorir_cpp_index_search_radius_start`, handle, queries, limit,
                 if (is.null(expansion)) 0L else as.integer(expansion), threads)
    run_job(job, "Searching", progress)
  }
  result_with_ids(index, within_in_metric_scale(found, radius, index$metric))
}

# The radius the engine compares its own distances with. A Euclidean radius
# becomes a squared one, a little larger so that no vector whose distance
# rounds to the radius is lost on the way; within_in_metric_scale() then
# keeps exactly the vectors whose reported distance is within the radius.
engine_radius <- function(radius, metric) {
  if (identical(metric, "euclidean")) radius^2 * (1 + 1e-6) else as.double(radius)
}

# A radius answer in the scale of `metric`, holding only distances within `radius`.
within_in_metric_scale <- function(found, radius, metric) {
  distances <- lapply(found$distances, distances_in_metric_scale, metric = metric)
  inside <- lapply(distances, function(row) row <= radius)
  list(ids = mapply(`[`, found$ids, inside, SIMPLIFY = FALSE, USE.NAMES = FALSE),
       distances = mapply(`[`, distances, inside, SIMPLIFY = FALSE, USE.NAMES = FALSE))
}

check_radius <- function(radius) {
  if (missing(radius)) {
    stop("`radius` is missing: give the largest distance to keep.", call. = FALSE)
  }
  if (!is.numeric(radius) || length(radius) != 1L || is.na(radius) || radius < 0) {
    stop("`radius` must be a single number from 0.", call. = FALSE)
  }
}

# Whether `query` is one vector rather than a matrix or data frame of them;
# anything else is refused.
is_single_query <- function(query) {
  if (is_sparse(query) || inherits(query, "quorvex_sparse_rows")) {
    return(FALSE)
  }
  single <- !is.data.frame(query) && !is.matrix(query)
  if ((single && !is.null(dim(query))) || (!is.data.frame(query) && !is.numeric(query) && !is.logical(query))) {
    stop("`query` must be a numeric vector or matrix.", call. = FALSE)
  }
  single
}

# A one-row result of a single query as plain vectors, as the searches return it.
neighbours_result <- function(result, single) {
  if (single) {
    result$ids <- result$ids[1, ]
    result$distances <- result$distances[1, ]
  }
  result
}
