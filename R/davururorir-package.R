#' davururorir: approximate nearest-neighbour search over persistent indexes
#'
#' Open an index kept in a directory with [index_open()] (or read-only with
#' [index_view()]), add a matrix of vectors with [index_add()], query it with
#' [index_search()], and work with its ids through [index_contains()],
#' [index_get()], [index_remove()] and [index_rename()]. [exact_search()]
#' gives the exact neighbours by brute force. The index is saved after every
#' change.
#'
#' Functions that take `threads` default to `getOption("davururorir.threads")`,
#' else to every processor the process may run on (shared out among the
#' futures that run at once, for the `shards_` functions); `index_add()`,
#' `index_search()`, `index_search_radius()`, `exact_search()` and
#' `knn_graph()` show a progress bar on calls that take more than a couple of
#' seconds when `getOption("davururorir.progress")` is `TRUE`, by default in
#' interactive sessions only. With `options(davururorir.require_digest =
#' TRUE)`, [index_open()] and [index_view()] refuse an index file that has no
#' digest beside it to be checked against, and [index_verify()] counts such a
#' file as not ok. `options(davururorir.kept_writers = n)` sets how many shard
#' writers each worker of a sharded index keeps between calls (1 by default;
#' see [shards_add()]).
#'
#' @keywords internal
#' @useDynLib davururorir, .registration = TRUE
"_PACKAGE"
