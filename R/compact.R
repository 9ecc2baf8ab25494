#' Rebuild an index from its live entries
#'
#' Removed entries stay in the graph as waypoints until later additions reuse
#' their slots, so an index that lost many entries keeps paying for them in
#' every search. `index_compact()` rebuilds the graph from the live entries
#' only (same ids, the same stored vectors bit for bit, the same options),
#' on `threads` native threads, then saves the whole index once. `print()`
#' shows how many removed entries an index still carries, which tells when
#' compaction pays: after removals that no additions will refill.
#'
#' The call is all or nothing: when the rebuild fails (out of memory, for
#' instance) or is interrupted (Ctrl-C), the index and its file are left as
#' they were, and a failed save restores the previous contents. The rebuild
#' costs about as much as adding the live entries anew, and holds both graphs
#' in memory while it runs. With one thread the result is the same on every
#' run.
#'
#' @param index An index made by [index_open()] (a view cannot be compacted).
#' @param threads A whole number from 1: the native threads that rebuild. By
#'   default `getOption("davururorir.threads")`, else every processor the
#'   process may run on.
#' @return The number of removed entries dropped, invisibly.
#' @seealso [index_remove()]
#' @examples
#' directory <- tempfile("index")
#' index <- index_open(directory, dimension = 2)
#' index_add(index, 1:100, matrix(runif(200), ncol = 2), threads = 2)
#' index_remove(index, 1:90)
#' index
#' index_compact(index, threads = 2)
#' index
#' index_close(index)
#' unlink(directory, recursive = TRUE)
#' @export
index_compact <- function(index, threads = NULL) {
  check_index(index)
  check_writable(index)
  threads <- resolve_threads(threads)
  invisible(run_job(.Call(`_davururorir_cpp_index_compact_start`, handle_of(index), threads)))
}
