#' The nearest neighbours of every row of a data set
#'
#' Builds an index of the rows of `x` in memory (no directory, no file),
#' searches it for every row and returns the `k` nearest rows of each, in the
#' shape that [uwot::umap()] takes as `nn_method` and that [as_dbscan_knn()]
#' and [as_dbscan_frnn()] turn into dbscan's neighbour objects. With `exact =
#' TRUE` the neighbours are found by brute force instead, through
#' [exact_search()], in the same shape.
#'
#' By default (`exact = NULL`) it takes whichever of the two is faster, and
#' then brute force gives the exact neighbours as well. Brute force measures
#' every pair of rows, so its time grows with the square of the rows, the
#' graph's only a little faster than the rows. Measured with `k = 15` on
#' clustered data on 1, 4 and 8 threads, the two took equal time at 75,000
#' to 150,000 rows up to 100 dimensions (more rows with fewer dimensions and
#' more threads) and at about 60,000 rows at 300 dimensions; at 20,000 rows
#' of 30 dimensions brute force took a third of the graph's time. Brute
#' force is chosen up to `80000 * min(1, (100 / ncol(x))^0.25)` rows: 80,000
#' up to 100 dimensions, 61,000 at 300 and 48,000 at 784.
#'
#' With `include_self = TRUE` the first neighbour of every row is the row
#' itself at distance 0, also where the graph search missed it or a duplicate
#' row ties with it; the other `k - 1` are the nearest other rows, duplicates
#' included. With `include_self = FALSE` a row is never its own neighbour and
#' still has `k` of them. `k` is capped, with a warning, at the rows there
#' are (one fewer without self).
#'
#' The graph's default search expansion, `max(96, 4 * k)`, finds 99% or more of the
#' exact neighbours of Fashion-MNIST's 60,000 images at `k = 15` under the
#' Euclidean metric; a larger `expansion_search` finds more, a smaller one
#' runs faster.
#'
#' @param x A numeric matrix (or data frame of numeric columns, or sparse
#'   matrix of the Matrix package such as a `dgCMatrix`, whose rows are made
#'   dense one at a time) with one vector per row.
#' @param k A single whole number from 1: the neighbours per row, self
#'   included when `include_self` is `TRUE`.
#' @param metric The distance, as for [index_open()]: `"euclidean"` by
#'   default; `"cosine"`, `"l2sq"`, `"ip"` and the others as well.
#' @param include_self `TRUE` to put every row first among its own
#'   neighbours, as uwot expects; `FALSE` to leave it out.
#' @param threads A whole number from 1: the native threads that add and
#'   search. By default `getOption("davururorir.threads")`, else every
#'   processor the process may run on.
#' @param exact `NULL` (the default) for the faster of brute force and the
#'   graph, `TRUE` for the brute-force neighbours, `FALSE` for the graph's.
#' @param ... Settings of the index: `scalar` (`"f32"` by default, `"b1"`
#'   for the bit metrics, for which `x` may be a logical matrix),
#'   `connectivity` (16), `expansion_add` (128), `expansion_search`
#'   (`max(96, 4 * k)`, of `k` as capped) and `progress` (progress bars of
#'   the additions and the searches), as for [index_open()], [index_add()]
#'   and [index_search()].
#' @return A list of two `nrow(x)` by `k` matrices: `idx`, the row numbers
#'   of the neighbours in `x` (integers from 1), nearest first, and `dist`,
#'   their distances in the scale of `metric` (not squared for
#'   `"euclidean"`).
#' @seealso [as_dbscan_knn()], [as_dbscan_frnn()], [exact_search()]
#' @examples
#' x <- as.matrix(iris[, 1:4])
#' graph <- knn_graph(x, k = 5, threads = 1)
#' graph$idx[1:3, ]
#' graph$dist[1:3, ]
#' \donttest{
#' if (requireNamespace("uwot", quietly = TRUE)) {
#'   layout <- uwot::umap(x, nn_method = knn_graph(x, k = 15, threads = 1), n_threads = 1)
#'   dim(layout)
#' }
#' }
#' @export
knn_graph <- function(x, k = 15, metric = "euclidean", include_self = TRUE, threads = NULL,
                      exact = NULL, ...) {
  check_given(x, "x", "a matrix with one vector per row")
  given <- list(...)
  settings <- knn_settings(given)
  metric <- metric_translation(metric)$name
  settings$scalar <- storage_for_metric(metric, settings$scalar, "scalar" %in% names(given))
  check_whole(k, "k", minimum = 1)
  check_flag(include_self, "include_self")
  if (!is.null(exact)) check_flag(exact, "exact")
  threads <- resolve_threads(threads)
  if (is.data.frame(x)) x <- check_matrix(x, "x", ncol(x), settings$scalar)
  if (!is_sparse(x) && (!is.matrix(x) || !(is.numeric(x) || is.logical(x)))) {
    stop("`x` must be a numeric matrix (one vector per row), data frame or sparse matrix.", call. = FALSE)
  }
  check_has_columns(x, "x")
  rows <- nrow(x)
  available <- if (include_self) rows else rows - 1L
  if (available < 1L) {
    stop(sprintf("`x` must have at least %d rows%s, not %d.", if (include_self) 1L else 2L,
                 if (include_self) "" else " for `include_self = FALSE`", rows), call. = FALSE)
  }
  if (k > available) {
    warning(sprintf("`k` (%s) is larger than the %s neighbours each row has; %s are returned.",
                    format_count(k), format_count(available), format_count(available)), call. = FALSE)
    k <- available
  }
  # The default breadth follows `k` as capped, never the `k` asked for.
  if (is.null(settings$expansion_search)) {
    settings$expansion_search <- min(max(96, 4 * k), .Machine$integer.max)
  }
  check_whole(settings$expansion_search, "expansion_search", minimum = 1)
  wanted <- min(rows, if (include_self) k else k + 1L)
  if (is.null(exact)) exact <- brute_force_is_faster(rows, ncol(x))
  found <- if (exact) {
    exact_search(x, x, k = wanted, metric = metric, scalar = settings$scalar, threads = threads,
                 progress = settings$progress)
  } else {
    index <- index_open(NULL, ncol(x), metric = metric, scalar = settings$scalar,
                        connectivity = settings$connectivity, expansion_add = settings$expansion_add,
                        expansion_search = settings$expansion_search)
    on.exit(index_close(index), add = TRUE)
    index_add(index, seq_len(rows), x, threads = threads, progress = settings$progress)
    index_search(index, x, k = wanted, threads = threads, progress = settings$progress)
  }
  place_self(found, as.integer(k), include_self)
}

knn_setting_names <- c("scalar", "connectivity", "expansion_add", "expansion_search", "progress")

knn_settings <- function(given) {
  unknown <- setdiff(names(given), knn_setting_names)
  if (length(given) > 0L && (is.null(names(given)) || any(!nzchar(names(given))) || length(unknown) > 0L)) {
    stop(sprintf("`...` takes the named settings %s only%s.",
                 paste0("`", knn_setting_names, "`", collapse = ", "),
                 if (length(unknown) > 0L) sprintf(", not `%s`", unknown[1]) else ""), call. = FALSE)
  }
  defaults <- list(scalar = "f32", connectivity = 16, expansion_add = 128, expansion_search = NULL,
                   progress = NULL)
  settings <- utils::modifyList(defaults, given)
  check_choice(settings$scalar, "scalar", names(scalar_codes))
  settings
}

# Rearranges each row of neighbours of the rows of `x` (their ids are row
# numbers) into `k` columns: the row itself first at distance 0 when
# `include_self`, then the nearest other rows in the order found.
place_self <- function(found, k, include_self) {
  ids <- found$ids
  distances <- found$distances
  rows <- nrow(ids)
  own <- ids == seq_len(rows)
  own[is.na(own)] <- TRUE
  idx <- matrix(NA_integer_, rows, k)
  dist <- matrix(NA_real_, rows, k)
  offset <- 0L
  if (include_self) {
    idx[, 1L] <- seq_len(rows)
    dist[, 1L] <- 0
    offset <- 1L
  }
  filled <- integer(rows)
  for (column in seq_len(ncol(ids))) {
    taken <- which(!own[, column] & filled < k - offset)
    filled[taken] <- filled[taken] + 1L
    at <- cbind(taken, filled[taken] + offset)
    idx[at] <- ids[taken, column]
    dist[at] <- distances[taken, column]
  }
  list(idx = idx, dist = dist)
}

#' Neighbours as dbscan's objects
#'
#' `as_dbscan_knn()` turns the result of [knn_graph()] (or of
#' [exact_search()] of a data set against itself) into dbscan's `kNN`
#' object, which leaves every point out of its own neighbours;
#' `as_dbscan_frnn()` keeps, of each row's neighbours, those within `eps`,
#' as dbscan's `frNN` object, which [dbscan::dbscan()] and
#' [dbscan::optics()] take in place of the data. An `frNN` object made from
#' `k` neighbours holds at most `k` per point, so it misses neighbours
#' within `eps` of every row whose `k`-th neighbour lies within `eps`:
#' dbscan would then find fewer core points and more, smaller clusters. It
#' warns, naming the share of such rows. One made from a radius search of the
#' data set's own rows ([exact_search()] with a `radius`, or
#' [index_search_radius()] over ids `1:n`) holds every neighbour within it,
#' which is what dbscan's own `frNN()` gives.
#'
#' @param graph A list of `idx` and `dist` matrices, as [knn_graph()]
#'   returns, or of `ids` and `distances`, as [exact_search()] returns: two
#'   matrices, or for a radius search two lists of one vector per row. The
#'   ids are row numbers.
#' @param eps A single non-negative number: the radius, in the scale of the
#'   distances.
#' @return An object of class `c("kNN", "NN")` with elements `dist`, `id`,
#'   `k` and `sort`, or of class `c("frNN", "NN")` with elements `dist`,
#'   `id` (lists, one element per point), `eps` and `sort`, as dbscan makes
#'   them.
#' @examples
#' x <- as.matrix(iris[, 1:4])
#' graph <- knn_graph(x, k = 10, threads = 1)
#' neighbours <- as_dbscan_knn(graph)
#' dim(neighbours$id)
#' within <- as_dbscan_frnn(exact_search(x, x, radius = 0.5, threads = 1), eps = 0.5)
#' lengths(within$id)[1:5]
#' if (requireNamespace("dbscan", quietly = TRUE)) {
#'   table(dbscan::dbscan(within, minPts = 5)$cluster)
#' }
#' @export
as_dbscan_knn <- function(graph) {
  graph <- without_self(graph)
  k <- ncol(graph$idx)
  names <- list(NULL, as.character(seq_len(k)))
  structure(list(dist = `dimnames<-`(graph$dist, names), id = `dimnames<-`(graph$idx, names),
                 k = k, sort = TRUE),
            class = c("kNN", "NN"))
}

#' @rdname as_dbscan_knn
#' @export
as_dbscan_frnn <- function(graph, eps) {
  if (!is.numeric(eps) || length(eps) != 1L || is.na(eps) || eps < 0) {
    stop("`eps` must be a single non-negative number.", call. = FALSE)
  }
  if (is.list(graph) && is.list(graph$ids) && is.list(graph$distances)) {
    return(frnn_of_radius_search(graph, eps))
  }
  graph <- without_self(graph)
  warn_cut_rows(graph$dist, eps)
  inside <- !is.na(graph$dist) & graph$dist <= eps
  rows <- seq_len(nrow(graph$idx))
  structure(list(dist = lapply(rows, function(row) graph$dist[row, inside[row, ]]),
                 id = lapply(rows, function(row) graph$idx[row, inside[row, ]]),
                 eps = eps, sort = TRUE),
            class = c("frNN", "NN"))
}

# A row whose k-th neighbour lies within `eps` may have more neighbours
# within it than the k held, which dbscan would never see: it would find
# fewer core points and more, smaller clusters than the data hold.
warn_cut_rows <- function(distances, eps) {
  if (ncol(distances) == 0L) {
    return(invisible())
  }
  cut <- sum(distances[, ncol(distances)] < eps, na.rm = TRUE)
  if (cut > 0L) {
    warning(sprintf(paste0("`eps` (%s) is beyond the farthest of the %s neighbours held for %s of the rows ",
                           "(%s of %s): they may have more neighbours within `eps`, which dbscan would not see. ",
                           "Give the rows within `eps` instead: as_dbscan_frnn(exact_search(x, x, radius = eps), ",
                           "eps), or use a larger `k`."),
                    format(eps), format_count(ncol(distances)), format_share(cut / nrow(distances)),
                    format_count(cut), format_count(nrow(distances))), call. = FALSE)
  }
}

format_share <- function(share) {
  if (share > 0 && share < 0.001) "under 0.1%" else sprintf("%s%%", format(round(100 * share, 1), nsmall = 1))
}

# The frNN object of a radius search of a data set's own rows: each row's
# own id left out, the neighbours within `eps` kept, nearest first.
frnn_of_radius_search <- function(found, eps) {
  if (length(found$ids) != length(found$distances) ||
      !identical(lengths(found$ids), lengths(found$distances))) {
    stop("`graph` must hold as many distances as ids for every row, as the radius searches return them.",
         call. = FALSE)
  }
  rows <- seq_along(found$ids)
  keep <- lapply(rows, function(row) found$ids[[row]] != row & found$distances[[row]] <= eps)
  structure(list(dist = lapply(rows, function(row) as.double(found$distances[[row]][keep[[row]]])),
                 id = lapply(rows, function(row) as.integer(found$ids[[row]][keep[[row]]])),
                 eps = eps, sort = TRUE),
            class = c("frNN", "NN"))
}

# The neighbour matrices of `graph` as idx and dist, with each row's own
# entry taken out and the others moved up.
without_self <- function(graph) {
  if (!is.null(graph$ids)) graph <- list(idx = graph$ids, dist = graph$distances)
  if (!is.list(graph) || !is.matrix(graph$idx) || !is.matrix(graph$dist) ||
      !identical(dim(graph$idx), dim(graph$dist))) {
    stop("`graph` must be a list of `idx` and `dist` matrices of one shape, as knn_graph() returns.",
         call. = FALSE)
  }
  own <- graph$idx == seq_len(nrow(graph$idx))
  if (!any(own, na.rm = TRUE)) {
    return(list(idx = graph$idx, dist = graph$dist))
  }
  width <- ncol(graph$idx) - 1L
  ids <- graph$idx
  storage.mode(ids) <- "integer"
  place_self(list(ids = ids, distances = graph$dist), width, include_self = FALSE)
}
