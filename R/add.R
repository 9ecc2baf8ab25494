#' Add vectors to an index
#'
#' Stores each row of `vectors` under the matching element of `ids`, on
#' `threads` native threads, then saves the whole index to its file once.
#'
#' Builds are reproducible: the rows are linked in rounds whose outcome
#' depends only on the index before the call and on the ids and rows in their
#' order, so the file saved is the same byte for byte whatever `threads` is
#' and whichever distance kernels the processor runs. New rows take new
#' places in the index; the places of removed entries are reclaimed by
#' [index_compact()].
#'
#' The rows are linked in a fixed shuffle of their order, so that rows sorted
#' by class or cluster link as well as rows in no order, and the first rounds
#' are small, so that rows far from those already stored still find each
#' other. When the rounds are done, every node that no search from the entry
#' node could reach is given a link from its nearest reached neighbour:
#' [index_verify()] then finds every node reachable.
#'
#' A batch that brings at least an eighth of the index's entries searches for
#' each row's links on 8-bit codes of the vectors, made for the call and
#' freed after it, and measures exactly only the candidates it links, which
#' builds 1.5 to 1.7 times as fast on one thread (Fashion-MNIST) with the
#' same recall. The codes take one byte a dimension of every vector while the
#' call runs, for the `"euclidean"`, `"cosine"` and `"ip"` metrics over
#' `"f32"`, `"f16"` and `"bf16"` storage. Where the codes cannot tell a row's
#' nearest apart, the row is searched again exactly.
#'
#' The call is all or nothing. Its arguments are checked before anything is
#' added; when an addition or the save fails, or the call is interrupted
#' (Ctrl-C), the index in memory is restored from the file it was last saved
#' to or loaded from (or emptied, when it was never saved), so that both hold
#' what they held before the call. The handle keeps that file open, so the
#' restoration works also when the directory was moved or deleted meanwhile.
#'
#' One index holds one kind of ids. An index that holds nothing and was
#' never given names takes any kind; once it holds whole numbers, names are
#' refused, and once it was given names it takes that kind only, also after
#' they were all removed (plain whole numbers are also taken as integer64
#' ids). Missing ids, empty strings and names with line breaks are
#' refused. Names are compared as UTF-8 text. Each name is given a key, its
#' position in a table that only grows and that is kept in the file
#' `index.ids` beside `index.quorvex`, written before the index file at
#' every save, by renaming a finished file over the old one, so that a
#' crash at any moment leaves a table that names every key of the index
#' file. A name keeps its key after its vectors are removed (adding it
#' again reuses it); [index_search()], [index_ids()] and the other functions
#' return the names given. Such an index is saved with [index_save()] only
#' into a directory that holds no other index.
#'
#' A save rewrites the whole file, so adding vectors one call at a time costs
#' a full save each, which grows with the index: give a matrix of many rows
#' instead. A progress bar (from the cli package) appears when a batch takes
#' more than a couple of seconds, in interactive sessions or when `progress`
#' is `TRUE`.
#'
#' @param index An index made by [index_open()].
#' @param ids One id per row of `vectors`: whole numbers from 0 to
#'   2147483647 (the fast path: they are the engine's keys), or names
#'   (a character vector such as cell barcodes or document names; factors
#'   give their labels), or `bit64::integer64` ids from 0. Names are kept in
#'   a table beside the index file (see Details). Unless the index was opened
#'   with `multi = TRUE`, they must differ from one another and from the ids
#'   already stored.
#' @param vectors A numeric matrix (or data frame of numeric columns, or
#'   sparse matrix of the Matrix package such as a `dgCMatrix`) with one
#'   vector per row and the index's dimension as its number of columns, or a
#'   single numeric vector of that length. The rows of a sparse matrix are
#'   made dense one at a time, as they are added, never the whole matrix. Missing, NaN and infinite
#'   values are refused, and so are values beyond the finite range of a float
#'   storage kind (about 3.4e38 for `"f32"` and `"bf16"`, 65504 for `"f16"`).
#'   Values are converted to the storage kind by the engine: rounded to the
#'   nearest value for `"f32"` and `"f16"`, cut to the upper half of the
#'   32-bit float for `"bf16"`; for `"i8"`, the vector is scaled to unit
#'   length and stored in steps of 1/127; for `"b1"`, a component sets its bit
#'   when it is positive (a logical matrix is accepted too).
#' @param threads A whole number from 1: the native threads that add. By
#'   default `getOption("davururorir.threads")`, else every processor the
#'   process may run on.
#' @param progress `TRUE` to show a progress bar for long batches; by default
#'   `getOption("davururorir.progress")`, else whether the session is
#'   interactive.
#' @return `index`, invisibly.
#' @seealso [index_search()], [index_remove()]
#' @examples
#' directory <- tempfile("index")
#' index <- index_open(directory, dimension = 2)
#' index_add(index, 1:3, rbind(c(0.5, 1), c(1, 0), c(0, 1)), threads = 2)
#' index_add(index, 7, c(1, 1))
#' index_size(index)
#' index_close(index)
#' unlink(directory, recursive = TRUE)
#'
#' cells <- index_open(NULL, dimension = 2)
#' index_add(cells, c("AAACCTG-1", "AAACGGG-1", "TTTGTCA-1"), rbind(c(1, 0), c(0, 1), c(1, 1)))
#' index_search(cells, c(0.9, 0.1), k = 2)$ids
#' @export
index_add <- function(index, ids, vectors, threads = NULL, progress = NULL) {
  check_index(index)
  check_writable(index)
  batch <- check_batch(ids, vectors, index$dimension, index$scalar, "index_add(index, ids, vectors)",
                       metric = index$metric)
  handle <- handle_of(index)
  vectors <- batch$vectors
  threads <- resolve_threads(threads)
  progress <- resolve_progress(progress)
  if (!index_info(index)$multi) {
    check_new_ids(index, ids, batch$ids)
  } else {
    check_id_kind(index, id_kind(ids, "ids"), "ids")
  }
  if (length(ids) == 0L) {
    return(invisible(index))
  }
  run_batch(handle, assign_keys(index, ids, "ids"), vectors, threads, progress)
  invisible(index)
}

# Refuses ids repeated within the batch or already stored, naming the first;
# `given` are the ids as passed, `checked` as check_any_ids() made them.
check_new_ids <- function(index, given, checked) {
  repeated <- anyDuplicated(checked)
  if (repeated > 0L) {
    first <- match(checked[repeated], checked)
    stop(sprintf("`ids` holds %s twice (rows %d and %d); an index without `multi` keeps one vector per id.",
                 format_id(checked[repeated]), first, repeated), call. = FALSE)
  }
  present <- .Call(`_davururorir_cpp_index_contains`, handle_of(index), lookup_keys(index, given, "ids"))
  if (any(present)) {
    row <- which(present)[1]
    stop(sprintf("`ids`: id %s (row %d) is already in the index; remove it first or open the index with `multi = TRUE`.",
                 format_id(checked[row]), row), call. = FALSE)
  }
}

# Adds the rows on native workers while run_job() draws the progress bar.
run_batch <- function(handle, ids, vectors, threads, progress) {
  job <- .Call(`_davururorir_cpp_index_add_batch`, handle, ids, vectors, threads)
  invisible(run_job(job, "Adding vectors", progress))
}

# Drives a native job (an addition, a search, an exact search, a compaction,
# a verification): its workers run while this loop, on R's main thread,
# polls them every 100 ms, draws a progress bar of the steps done (from the
# cli package, shown once the job has run for a couple of seconds) and lets
# R take interrupts between polls. Leaving the loop any other way than by
# the finish aborts the job, which stops its workers and undoes its changes.
# Returns the job's result.
run_job <- function(job, label = NULL, progress = FALSE) {
  settled <- FALSE
  on.exit(if (!settled) .Call(`_davururorir_cpp_job_abort`, job), add = TRUE)
  bar <- NULL
  repeat {
    steps <- .Call(`_davururorir_cpp_job_wait`, job, 100L)
    if (steps[1] >= steps[2]) break
    if (progress && is.null(bar)) {
      bar <- cli::cli_progress_bar(label, total = steps[2], clear = TRUE, .auto_close = FALSE)
      on.exit(cli::cli_progress_done(id = bar), add = TRUE)
    }
    if (!is.null(bar)) cli::cli_progress_update(set = steps[1], id = bar)
  }
  settled <- TRUE
  .Call(`_davururorir_cpp_job_finish`, job)
}

# Whether to draw progress bars: `progress` when given, else the option
# davururorir.progress, else whether the session is interactive.
resolve_progress <- function(progress) {
  if (is.null(progress)) progress <- getOption("davururorir.progress", interactive())
  check_flag(progress, "progress")
  progress
}
