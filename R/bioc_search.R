# The searches of the BiocNeighbors backend. Candidates come from the graph
# or from the engine's brute force over the points stored in double
# precision; every candidate is then measured again in double precision and
# the neighbours are ranked by that distance, ties by row number, as
# BiocNeighbors' exhaustive search ranks them.

bioc_find_knn <- function(index, k, get.index = TRUE, get.distance = TRUE, last = k, BPPARAM = NULL,
                          subset = NULL, raw.index = FALSE, warn.ties = NA, ...) {
  count <- ncol(index@data)
  check_bioc_flags(get.index, get.distance, raw.index)
  k <- bioc_k(k, count - 1L, "'k' capped at the number of observations minus 1")
  last <- bioc_last(last, k)
  rows <- bioc_subset(subset, count, index@NAMES)
  queries <- t(index@data[, rows, drop = FALSE])
  # One more than `k` besides the point itself, for the tie check.
  found <- bioc_nearest(index, queries, min(count, k + 2L), bioc_threads(BPPARAM))
  nearest <- without_own_rows(found, rows, min(count - 1L, k + 1L))
  bioc_warn_ties(index, nearest$sums, k, warn.ties)
  bioc_knn_result(nearest, k, last, get.index, get.distance, index@distance)
}

bioc_query_knn <- function(index, query, k, get.index = TRUE, get.distance = TRUE, last = k, BPPARAM = NULL,
                           transposed = FALSE, subset = NULL, raw.index = FALSE, warn.ties = NA, ...) {
  count <- ncol(index@data)
  check_bioc_flags(get.index, get.distance, raw.index)
  queries <- bioc_queries(index, query, transposed, subset)
  k <- bioc_k(k, count, "'k' capped at the number of observations")
  last <- bioc_last(last, k)
  found <- bioc_nearest(index, queries, min(count, k + 1L), bioc_threads(BPPARAM))
  bioc_warn_ties(index, found$sums, k, warn.ties)
  bioc_knn_result(found, k, last, get.index, get.distance, index@distance)
}

bioc_find_range <- function(index, threshold, get.index = TRUE, get.distance = TRUE, BPPARAM = NULL,
                            subset = NULL, raw.index = FALSE, ...) {
  check_bioc_flags(get.index, get.distance, raw.index)
  rows <- bioc_subset(subset, ncol(index@data), index@NAMES)
  bioc_range(index, t(index@data[, rows, drop = FALSE]), threshold, bioc_threads(BPPARAM), get.index,
             get.distance)
}

bioc_query_range <- function(index, query, threshold, get.index = TRUE, get.distance = TRUE, BPPARAM = NULL,
                             transposed = FALSE, subset = NULL, raw.index = FALSE, ...) {
  check_bioc_flags(get.index, get.distance, raw.index)
  queries <- bioc_queries(index, query, transposed, subset)
  bioc_range(index, queries, threshold, bioc_threads(BPPARAM), get.index, get.distance)
}

check_bioc_flags <- function(get.index, get.distance, raw.index) {
  check_flag(get.index, "get.index")
  check_flag(get.distance, "get.distance")
  check_flag(raw.index, "raw.index")
}

# The query points of `index` as rows, in its scale, chosen by `subset`.
bioc_queries <- function(index, query, transposed, subset) {
  check_flag(transposed, "transposed")
  queries <- bioc_points(query, transposed, "query", index@distance)
  if (ncol(queries) != nrow(index@data)) {
    stop("'query' and 'X' have different dimensionality", call. = FALSE)
  }
  queries[bioc_subset(subset, nrow(queries), rownames(queries)), , drop = FALSE]
}

# `k` as a whole number: truncated, capped at `available` with `message`,
# and refused unless positive, as BiocNeighbors takes it.
bioc_k <- function(k, available, message) {
  if (!is.numeric(k) || length(k) != 1L || is.na(k)) {
    stop("'k' must be a single positive number.", call. = FALSE)
  }
  k <- trunc(k)
  if (k > available) {
    warning(message, call. = FALSE)
    k <- available
  }
  if (k < 1) stop("'k' must be positive", call. = FALSE)
  as.integer(k)
}

bioc_last <- function(last, k) {
  if (!is.numeric(last) || length(last) != 1L || is.na(last) || last < 0) {
    stop("'last' must be a single number from 0.", call. = FALSE)
  }
  as.integer(min(trunc(last), k))
}

# The positions of `subset` among `count` rows named `names`: row numbers
# (negative ones leave rows out), names or a logical vector.
bioc_subset <- function(subset, count, names) {
  rows <- seq_len(count)
  if (is.null(subset)) {
    return(rows)
  }
  names(rows) <- names
  chosen <- tryCatch(unname(rows[subset]), error = function(condition) NA_integer_)
  if (anyNA(chosen)) stop("'subset' indices out of range of 'x'", call. = FALSE)
  chosen
}

# The `wanted` nearest points of `index` to each query row, nearest first:
# `ids` (row numbers, NA where the graph found fewer) and `sums`, the sums
# that give their distances (bioc_distance()), in double precision. By
# brute force, the candidates reach past the `wanted` nearest by rounded
# distance until a strictly larger rounded distance ends them, so that every
# point whose double distance ranks among the `wanted` is a candidate
# (rounding to 32 bits never reverses an order); a run of equal rounded
# distances longer than `limit` ends the widening.
bioc_nearest <- function(index, queries, wanted, threads) {
  rows <- nrow(queries)
  if (rows == 0L || wanted == 0L) {
    return(list(ids = matrix(integer(), rows, wanted), sums = matrix(double(), rows, wanted)))
  }
  points <- bioc_engine_points(index)
  if (ncol(queries) == 0L) queries <- matrix(0, rows, 1L)
  count <- nrow(points)
  measure <- bioc_distances[[index@distance]]
  if (index@param@exact) {
    width <- min(count, wanted + 1L)
    limit <- min(count, max(4L * wanted, wanted + 256L))
    found <- exact_search(points, queries, k = width, metric = measure$engine, scalar = "f64", threads = threads)
    ids <- found$ids
    rounded <- found$distances
    unsure <- seq_len(rows)
    widen <- function(values) cbind(values, matrix(NA, rows, width - ncol(values)))
    while (width < limit) {
      unsure <- unsure[rounded[unsure, width] <= rounded[unsure, wanted]]
      if (length(unsure) == 0L) break
      width <- min(limit, 2L * width)
      wider <- exact_search(points, queries[unsure, , drop = FALSE], k = width, metric = measure$engine,
                            scalar = "f64", threads = threads)
      ids <- widen(ids)
      rounded <- widen(rounded)
      ids[unsure, ] <- wider$ids
      rounded[unsure, ] <- wider$distances
    }
  } else {
    graph <- bioc_graph(index, threads)
    breadth <- max(index@param@expansion_search, wanted + 1L)
    ids <- index_search(graph, queries, k = wanted, expansion = breadth, threads = threads)$ids
  }
  ranked_by_double_distance(points, queries, ids, wanted, measure$power)
}

# The candidates `ids` of each query row ranked by their distance in double
# precision, then by row number, the first `wanted` of each row.
ranked_by_double_distance <- function(points, queries, ids, wanted, power) {
  sums <- summed_differences(points, queries, ids, power = power)
  sums[is.na(ids)] <- Inf
  rows <- nrow(ids)
  order <- order(row(ids), sums, ids)
  ids <- matrix(ids[order], rows, byrow = TRUE)[, seq_len(wanted), drop = FALSE]
  sums <- matrix(sums[order], rows, byrow = TRUE)[, seq_len(wanted), drop = FALSE]
  sums[is.na(ids)] <- NA
  list(ids = ids, sums = sums)
}

# The absolute differences between query row `owner[i]` and point
# `ids[i, j]` to the power `power` for every cell, summed over the columns
# in order in double precision, a block of cells at a time.
summed_differences <- function(points, queries, ids, owner = seq_len(nrow(ids)), power = 2) {
  sums <- matrix(NA_real_, nrow(ids), ncol(ids))
  if (length(ids) == 0L) {
    return(sums)
  }
  block <- max(1L, 1048576L %/% max(1L, ncol(ids)))
  for (first in seq(1L, nrow(ids), by = block)) {
    rows <- first:min(nrow(ids), first + block - 1L)
    chosen <- ids[rows, , drop = FALSE]
    sum <- 0
    for (column in seq_len(ncol(points))) {
      difference <- points[, column][chosen] - queries[owner[rows], column]
      sum <- sum + if (power == 2) difference * difference else abs(difference)^power
    }
    sums[rows, ] <- sum
  }
  sums
}

# Each row of `found` (neighbours of the points `rows`) without the point
# itself, or without its farthest neighbour when the point is not among
# them, cut to `width` columns.
without_own_rows <- function(found, rows, width) {
  count <- nrow(found$ids)
  if (count == 0L) {
    return(list(ids = matrix(integer(), 0L, width), sums = matrix(double(), 0L, width)))
  }
  own <- found$ids == rows
  own[is.na(own)] <- FALSE
  dropped <- max.col(cbind(own, TRUE), ties.method = "first")
  dropped[dropped > ncol(found$ids)] <- ncol(found$ids)
  keep <- matrix(TRUE, count, ncol(found$ids))
  keep[cbind(seq_len(count), dropped)] <- FALSE
  take <- function(values) {
    kept <- matrix(t(values)[t(keep)], count, byrow = TRUE)
    kept[, seq_len(width), drop = FALSE]
  }
  list(ids = take(found$ids), sums = take(found$sums))
}

# The distances, in BiocNeighbors' scale `distance`, of the sums of
# summed_differences().
bioc_distance <- function(sums, distance) {
  power <- bioc_distances[[distance]]$power
  if (power == 2) sqrt(sums) else if (power == 1) sums else sums^(1 / power)
}

# BiocNeighbors' warning about tied distances among the `k + 1` nearest of
# any point, given by the exact searches only unless turned off.
bioc_warn_ties <- function(index, sums, k, warn.ties) {
  if (!is.logical(warn.ties) || length(warn.ties) != 1L) {
    stop("`warn.ties` must be TRUE, FALSE or NA.", call. = FALSE)
  }
  if (!index@param@exact || isFALSE(warn.ties) || ncol(sums) < 2L || nrow(sums) == 0L) {
    return(invisible())
  }
  columns <- seq_len(min(ncol(sums), k + 1L))
  if (length(columns) < 2L) {
    return(invisible())
  }
  near <- sums[, columns, drop = FALSE]
  if (any(near[, -1L, drop = FALSE] == near[, -ncol(near), drop = FALSE], na.rm = TRUE)) {
    warning("detected tied distances to neighbors, see ?'BiocNeighbors-ties'", call. = FALSE)
  }
}

# The matrices BiocNeighbors returns, with the last `last` of `k` columns.
bioc_knn_result <- function(nearest, k, last, get.index, get.distance, distance) {
  keep <- seq_len(k)[seq_len(k) > k - last]
  result <- list()
  shape <- function(values) {
    values <- values[, keep, drop = FALSE]
    # BiocNeighbors names the empty dimensions of a result without columns.
    if (last == 0L) dimnames(values) <- list(NULL, NULL)
    values
  }
  if (get.index) result$index <- shape(nearest$ids)
  if (get.distance) result$distance <- shape(bioc_distance(nearest$sums, distance))
  result
}

# Every point within `threshold` (one, or one per query) of each query row,
# nearest first, or with neither ids nor distances asked, their numbers.
bioc_range <- function(index, queries, threshold, threads, get.index, get.distance) {
  if (missing(threshold)) stop("`threshold` is missing: give the largest distance to keep.", call. = FALSE)
  if (!is.numeric(threshold) || anyNA(threshold) || any(threshold <= 0)) {
    stop("threshold should be positive", call. = FALSE)
  }
  if (!(length(threshold) %in% c(1L, nrow(queries)))) {
    stop("length of 'threshold' should be equal to number of points specified in 'subset'", call. = FALSE)
  }
  rows <- nrow(queries)
  thresholds <- rep_len(as.double(threshold), rows)
  found <- if (rows == 0L) list(ids = list(), sums = list()) else bioc_within(index, queries, thresholds, threads)
  if (!get.index && !get.distance) {
    return(lengths(found$ids))
  }
  result <- list()
  if (get.index) result$index <- found$ids
  if (get.distance) result$distance <- lapply(found$sums, bioc_distance, distance = index@distance)
  result
}

# The points within `thresholds` of each query row, measured in double
# precision. The engine is asked for a radius a little larger than each
# threshold, so that no point whose rounded distance is off by rounding is
# lost; the double distances then decide. Few distinct thresholds are
# searched one by one, many at once under the largest.
bioc_within <- function(index, queries, thresholds, threads) {
  points <- bioc_engine_points(index)
  if (ncol(queries) == 0L) queries <- matrix(0, nrow(queries), 1L)
  measure <- bioc_distances[[index@distance]]
  distinct <- unique(thresholds)
  groups <- if (length(distinct) <= 8L) lapply(distinct, function(value) which(thresholds == value))
            else list(seq_along(thresholds))
  ids <- vector("list", length(thresholds))
  for (group in groups) {
    radius <- max(thresholds[group])^measure$power * (1 + 1e-6)
    chosen <- queries[group, , drop = FALSE]
    found <- if (index@param@exact_range) {
      exact_search(points, chosen, metric = measure$engine, scalar = "f64", radius = radius, threads = threads)
    } else {
      index_search_radius(bioc_graph(index, threads), chosen, radius, threads = threads)
    }
    ids[group] <- found$ids
  }
  owner <- rep(seq_along(ids), lengths(ids))
  flat <- as.integer(unlist(ids))
  sums <- as.vector(summed_differences(points, queries, matrix(flat, ncol = 1L), owner, measure$power))
  kept <- bioc_distance(sums, index@distance) <= thresholds[owner]
  order <- order(owner[kept], sums[kept], flat[kept])
  by_query <- factor(owner[kept][order], levels = seq_along(ids))
  list(ids = unname(split(flat[kept][order], by_query)),
       sums = unname(split(sums[kept][order], by_query)))
}
