#' Measure recall against speed for several search expansions
#'
#' For each search expansion in `expansions`, searches `queries` with
#' [index_search()] and reports the recall@k (the share of the exact `k`
#' nearest neighbours that the search returns) and the queries answered per
#' second. The answer to "which expansion gives the recall I need, and how
#' fast?" is then [suggest_expansion()] of the result, and `plot()` draws the
#' trade-off.
#'
#' Without `truth`, the exact neighbours are found once by brute force, as
#' [exact_search()] does, over the vectors as the index stores them and in
#' the index's own metric and storage kind, so that a perfect search scores
#' 1. A returned id counts as a hit when its distance is at most the `k`-th
#' exact distance, so that a tie at the `k`-th place never counts against
#' the index. The exact search measures every query against every stored
#' vector: it costs as much as many graph searches, and it is paid once per
#' call. With `truth`, a returned id counts as a hit when it is among the
#' first `k` ids of its row.
#'
#' Speed is measured by repeating each search until it has run for about a
#' tenth of a second; the figures depend on `threads` and on what else the
#' machine runs, so compare expansions within one call rather than across
#' machines. The index is not changed: the handle's own search expansion
#' stays as it was.
#'
#' @param index An index made by [index_open()] or [index_view()], with at
#'   least one vector.
#' @param queries A numeric matrix (or data frame) with one query per row
#'   and the index's dimension as its number of columns, or one query vector.
#'   Queries taken from the stored vectors themselves make recall look
#'   better than it is for new data: use held-out vectors where there are
#'   some.
#' @param k A single whole number from 1: the neighbours per query, capped
#'   at the number of vectors stored.
#' @param expansions Whole numbers from 1: the search expansions to
#'   measure. They are measured, and reported, in ascending order.
#' @param threads A whole number from 1: the native threads that search. By
#'   default `getOption("davururorir.threads")`, else every processor the
#'   process may run on.
#' @param truth `NULL`, or a matrix of ids with one row per query and at
#'   least `k` columns (`min(k, index_size(index))` when the index holds
#'   fewer vectors): the true neighbours of each query, nearest first, for
#'   instance from an earlier call of [exact_search()] mapped to the
#'   index's ids (whole numbers, or a character or `bit64::integer64`
#'   matrix for an index of such ids).
#' @return A data frame of class `quorvex_tuning` with one row per
#'   expansion and the columns `expansion`, `recall` (from 0 to 1) and
#'   `queries_per_second`; its attributes record `k`, the number of queries,
#'   the index's size and the thread count. It has `print()` and `plot()`
#'   methods.
#' @seealso [suggest_expansion()], [plot.quorvex_tuning()]
#' @examples
#' directory <- tempfile("index")
#' index <- index_open(directory, dimension = 8, metric = "l2sq")
#' vectors <- matrix(runif(2000 * 8), ncol = 8)
#' index_add(index, seq_len(nrow(vectors)), vectors, threads = 2)
#' tuning <- index_tune(index, matrix(runif(100 * 8), ncol = 8),
#'                      expansions = c(4, 8, 16, 32), threads = 2)
#' tuning
#' suggest_expansion(tuning, recall = 0.9)
#' index_close(index)
#' unlink(directory, recursive = TRUE)
#' @export
index_tune <- function(index, queries, k = 10, expansions = c(10, 16, 32, 64, 128, 256),
                       threads = NULL, truth = NULL) {
  check_index(index)
  check_given(queries, "queries", "a matrix of typical queries, one per row")
  check_whole(k, "k", minimum = 1)
  expansions <- check_expansions(expansions)
  if (!is.data.frame(queries) && !is.numeric(queries)) {
    stop("`queries` must be a numeric matrix (one query per row), data frame or vector.", call. = FALSE)
  }
  queries <- check_matrix(queries, "queries", index$dimension, index$scalar, use = "searched",
                          metric = index$metric)
  if (nrow(queries) == 0L) {
    stop("`queries` must have at least one row.", call. = FALSE)
  }
  threads <- resolve_threads(threads)
  size <- index_size(index)
  if (size == 0L) {
    stop("`index` is empty: add vectors before tuning its search.", call. = FALSE)
  }
  wanted <- min(as.integer(k), size)
  if (is.null(truth)) {
    exact <- result_in_metric_scale(stored_exact_search(handle_of(index), queries, wanted, threads),
                                    index$metric)
    # Distances of one vector to one query agree to the bit between the
    # exact and the graph search, so the comparison needs no tolerance.
    boundary <- exact$distances[, wanted]
    hits_of <- function(found) !is.na(found$distances) & found$distances <= boundary
  } else {
    truth <- check_truth(truth, nrow(queries), wanted)
    hits_of <- function(found) {
      hits <- matrix(FALSE, nrow(found$ids), ncol(found$ids))
      for (row in seq_len(nrow(hits))) hits[row, ] <- found$ids[row, ] %in% truth[row, ]
      hits
    }
  }
  measured <- lapply(expansions, function(expansion) {
    run <- timed_search(index, queries, wanted, expansion, threads)
    c(recall = mean(rowSums(hits_of(run$found)) / wanted), queries_per_second = run$rate)
  })
  result <- data.frame(expansion = expansions,
                       recall = vapply(measured, `[[`, numeric(1), "recall"),
                       queries_per_second = vapply(measured, `[[`, numeric(1), "queries_per_second"))
  structure(result, class = c("quorvex_tuning", "data.frame"), k = wanted, queries = nrow(queries),
            size = size, threads = threads, truth = if (is.null(truth)) "exact" else "given",
            metric = index$metric, scalar = index$scalar)
}

#' The smallest search expansion that reaches a recall
#'
#' @param tuning The result of [index_tune()].
#' @param recall A single number above 0 and at most 1: the recall wanted.
#' @return The smallest expansion of `tuning` whose recall is at least
#'   `recall`, as an integer; `NA` with a warning naming the best recall
#'   measured when none reaches it.
#' @seealso [index_tune()]
#' @examples
#' directory <- tempfile("index")
#' index <- index_open(directory, dimension = 4)
#' index_add(index, 1:500, matrix(rnorm(500 * 4), ncol = 4), threads = 2)
#' tuning <- index_tune(index, matrix(rnorm(50 * 4), ncol = 4), threads = 2)
#' suggest_expansion(tuning, recall = 0.99)
#' index_close(index)
#' unlink(directory, recursive = TRUE)
#' @export
suggest_expansion <- function(tuning, recall = 0.95) {
  check_tuning(tuning, "tuning")
  check_fraction(recall, "recall")
  reached <- tuning$expansion[tuning$recall >= recall]
  if (length(reached) == 0L) {
    best <- which.max(tuning$recall)
    warning(sprintf(paste0("No expansion reaches recall %s: the best is %s, at expansion %d. ",
                           "Measure larger expansions, or rebuild the index with a larger connectivity."),
                    format(recall), format(round(tuning$recall[best], 4)), tuning$expansion[best]),
            call. = FALSE)
    return(NA_integer_)
  }
  as.integer(min(reached))
}

#' @export
format.quorvex_tuning <- function(x, ...) {
  header <- "<quorvex_tuning>"
  if (!is.null(attr(x, "k"))) {
    against <- if (identical(attr(x, "truth"), "exact")) {
      sprintf("the exact neighbours (metric %s, storage %s)", attr(x, "metric"), attr(x, "scalar"))
    } else {
      "the given truth"
    }
    header <- c(sprintf("%s recall@%d of %s queries against %s", header, attr(x, "k"),
                        format(attr(x, "queries"), big.mark = ","), against),
                sprintf("  in %s vectors, on %d thread%s", format(attr(x, "size"), big.mark = ","),
                        attr(x, "threads"), if (attr(x, "threads") == 1L) "" else "s"))
  }
  table <- data.frame(expansion = x$expansion, recall = sprintf("%.4f", x$recall),
                      `queries/s` = format(round(x$queries_per_second), big.mark = ",", trim = TRUE),
                      check.names = FALSE)
  c(header, utils::capture.output(print.data.frame(table, row.names = FALSE, right = TRUE)))
}

#' @export
print.quorvex_tuning <- function(x, ...) {
  cat(format(x, ...), sep = "\n")
  invisible(x)
}

#' Plot recall against speed
#'
#' Draws the recall of each expansion measured by [index_tune()] against its
#' queries per second, in base graphics: one point per expansion, labelled
#' with it, joined in ascending order, on a logarithmic speed axis. Up and
#' to the right is better.
#'
#' @param x The result of [index_tune()].
#' @param target `NULL`, or the recall wanted, drawn as a dashed line.
#' @param main,xlab,ylab Titles, as in [plot()].
#' @param ... Further graphical parameters for [plot()].
#' @return `x`, invisibly.
#' @examples
#' directory <- tempfile("index")
#' index <- index_open(directory, dimension = 4)
#' index_add(index, 1:500, matrix(rnorm(500 * 4), ncol = 4), threads = 2)
#' tuning <- index_tune(index, matrix(rnorm(50 * 4), ncol = 4), threads = 2)
#' plot(tuning, target = 0.95)
#' index_close(index)
#' unlink(directory, recursive = TRUE)
#' @export
plot.quorvex_tuning <- function(x, target = NULL, main = "Recall against speed by search expansion",
                                xlab = "queries per second",
                                ylab = if (is.null(attr(x, "k"))) "recall" else sprintf("recall@%d", attr(x, "k")),
                                ...) {
  check_tuning(x, "x")
  if (!is.null(target)) check_fraction(target, "target")
  speed <- x$queries_per_second
  lowest <- min(c(x$recall, target))
  graphics::plot(speed, x$recall, type = "b", pch = 19, log = if (all(speed > 0)) "x" else "",
                 ylim = c(max(0, lowest - 0.05 * (1 - lowest)), 1), main = main, xlab = xlab,
                 ylab = ylab, ...)
  graphics::text(speed, x$recall, labels = x$expansion, pos = 3, cex = 0.8, xpd = NA)
  if (!is.null(target)) {
    graphics::abline(h = target, lty = 2, col = "firebrick")
    graphics::legend("bottomleft", legend = sprintf("target recall %s", format(target)), lty = 2,
                     col = "firebrick", bty = "n", cex = 0.8)
  }
  invisible(x)
}

# The rate of the first search that ran long enough to time, with its answers.
timed_search <- function(index, queries, k, expansion, threads) {
  runs <- 0L
  started <- Sys.time()
  repeat {
    found <- index_search(index, queries, k = k, expansion = expansion, threads = threads, progress = FALSE)
    runs <- runs + 1L
    seconds <- as.numeric(Sys.time() - started, units = "secs")
    if (seconds >= timing_seconds) break
  }
  list(found = found, rate = runs * nrow(queries) / seconds)
}

timing_seconds <- 0.1

check_expansions <- function(x) {
  ok <- is.numeric(x) && length(x) > 0L && !anyNA(x) && all(is.finite(x)) &&
    all(x == trunc(x)) && all(x >= 1) && all(x <= .Machine$integer.max)
  if (!ok) {
    stop("`expansions` must be whole numbers from 1 to 2147483647.", call. = FALSE)
  }
  sort(unique(as.integer(x)))
}

check_fraction <- function(x, name) {
  if (!is.numeric(x) || length(x) != 1L || is.na(x) || x <= 0 || x > 1) {
    stop(sprintf("`%s` must be a single number above 0 and at most 1.", name), call. = FALSE)
  }
}

check_tuning <- function(x, name) {
  if (!inherits(x, "quorvex_tuning")) {
    stop(sprintf("`%s` must be the result of index_tune().", name), call. = FALSE)
  }
}

# Returns the first `wanted` columns of `truth` as an integer matrix, or as
# the character or integer64 matrix it is.
check_truth <- function(truth, queries, wanted) {
  if (is.data.frame(truth)) truth <- as.matrix(truth)
  named <- is.character(truth) || inherits(truth, "integer64")
  if (length(dim(truth)) != 2L || !(is.numeric(truth) || named)) {
    stop("`truth` must be a matrix of ids, one row per query.", call. = FALSE)
  }
  if (nrow(truth) != queries || ncol(truth) < wanted) {
    stop(sprintf("`truth` must have %d rows (one per query) and at least %d columns, not %d by %d.",
                 queries, wanted, nrow(truth), ncol(truth)), call. = FALSE)
  }
  truth <- truth[, seq_len(wanted), drop = FALSE]
  if (named) {
    if (anyNA(truth)) {
      stop(sprintf("`truth` must not hold missing ids in its first %d columns.", wanted), call. = FALSE)
    }
    return(truth)
  }
  if (anyNA(truth) || any(truth != trunc(truth)) || any(truth < 0) || any(truth > .Machine$integer.max)) {
    stop(sprintf("`truth` must hold whole numbers from 0 to 2147483647 in its first %d columns.", wanted),
         call. = FALSE)
  }
  storage.mode(truth) <- "integer"
  truth
}
