#' Verify an index and its saved file
#'
#' Checks that the saved file is whole and walks the index for faults of its
#' structure, then returns what it found; nothing is changed or repaired.
#'
#' Every save also writes a digest of the file beside it, `index.quorvex.digest`
#' (the XXH64 hash and the size of the file, in a small text file), and
#' [index_open()] refuses a file that its digest does not vouch for. A view
#' made by [index_view()] is not checked when it opens, so that it opens at
#' once; `index_verify()` checks it when asked. The digest part compares the
#' bytes with the digest: for a view the bytes it maps (against the digest as
#' it was when the view opened), for an index opened for writing the file on
#' disk, read once from start to end. A file saved by an earlier version of
#' the package, or one whose digest file was deleted, has no digest
#' (`digest` is `"no digest"`); such a file opens unchecked unless
#' `options(davururorir.require_digest = TRUE)` is set, which makes
#' [index_open()] and [index_view()] refuse it. Its next save writes a digest.
#'
#' The walk reads every node of the graph and checks that each link names an
#' existing node other than itself, at most once per list and only a node on
#' the link's level; that no list holds more links than it can, no node lies
#' above the top level and the entry node is on it; that every node has its
#' vector; that every id is found under its node and, unless the index keeps
#' several vectors per id, held by one node only; and that the counts of live
#' and removed entries agree with the index's own counts and, for a view,
#' with the file's header.
#'
#' It then walks the graph from its entry node as searches do, level by
#' level, and reports every node that no such walk reaches on one of its
#' levels (the fault "no search from the entry node reaches a node", with the
#' level): a node missed on level 0 is never returned by any search, however
#' large `expansion_search`. A graph with such a node is not whole. This walk
#' reads every link once; on the 60,000 images of Fashion-MNIST it takes a few
#' milliseconds.
#'
#' @param index An index made by [index_open()] or [index_view()].
#' @return An object of class `quorvex_verification`, a list with
#'   \describe{
#'     \item{`ok`}{`TRUE` when the digest matches (or there is none to check,
#'       unless `options(davururorir.require_digest = TRUE)` asks for one)
#'       and no fault was found.}
#'     \item{`digest`}{`"matches"`, `"no digest"` (a file saved before digests
#'       were kept, or whose digest was deleted), `"mismatch"` (the file was
#'       damaged or changed after its save), `"unreadable"` (the digest file is
#'       damaged), `"file missing"` (the index was loaded from or saved to its
#'       file, which is gone now; `ok` is then `FALSE`) or `"not checked"` (an
#'       index that has not been saved yet).}
#'     \item{`file`}{The file checked (or missing), or `NA` when there is none
#'       yet.}
#'     \item{`nodes`, `links`}{The nodes and links walked.}
#'     \item{`fault_count`}{The number of faults found.}
#'     \item{`unreachable`}{The number of nodes, counted once for each of
#'       their levels, that no walk from the entry node reaches; each is also
#'       a fault.}
#'     \item{`unreachable_base`}{Of those, the nodes not reached on level 0,
#'       which no search can return.}
#'     \item{`faults`}{A data frame with one row per fault (the first 1000):
#'       `fault` (what is wrong), `slot` (the node, 0-based, where it was
#'       found), `level` (the level of the list, `NA` outside one) and `other`
#'       (the node a link names, the first node of a repeated id, or a count).}
#'   }
#'   `print()` shows a summary and the first faults. Test `result$ok` to stop
#'   a script on a damaged index.
#' @seealso [index_open()], [index_view()]
#' @examples
#' directory <- tempfile("index")
#' index <- index_open(directory, dimension = 2)
#' index_add(index, 1:3, rbind(c(1, 0), c(0, 1), c(1, 1)))
#' index_verify(index)
#' index_close(index)
#' unlink(directory, recursive = TRUE)
#' @export
index_verify <- function(index) {
  check_index(index)
  found <- run_job(.Call(`_davururorir_cpp_index_verify_start`, handle_of(index)))
  faults <- data.frame(fault = found$fault, slot = found$slot, level = found$level,
                       other = found$other, stringsAsFactors = FALSE)
  structure(
    list(ok = found$digest %in% c("matches", "not checked", if (!digest_required()) "no digest") &&
           found$fault_count == 0 && !found$missing,
         digest = if (found$missing) "file missing" else found$digest,
         file = if (found$saved || found$missing) file.path(index$directory, "index.quorvex") else NA_character_,
         nodes = found$nodes, links = found$links, fault_count = found$fault_count,
         unreachable = found$unreachable, unreachable_base = found$unreachable_base, faults = faults),
    class = "quorvex_verification"
  )
}

#' @export
format.quorvex_verification <- function(x, ...) {
  digest <- switch(x$digest,
    "matches" = "the file matches its digest",
    "no digest" = paste0("THE FILE HAS NO DIGEST (no index.quorvex.digest beside it): it was saved by an earlier ",
                         "version, or its digest was deleted, so its bytes were not checked; ",
                         "options(davururorir.require_digest = TRUE) refuses such files"),
    "file missing" = "not checked: THE SAVED FILE IS GONE (deleted or moved); index_save() writes it again",
    "mismatch" = "THE FILE DOES NOT MATCH ITS DIGEST: it was damaged or changed after it was saved",
    "unreadable" = "THE DIGEST BESIDE THE FILE CANNOT BE READ: the file cannot be trusted",
    "not checked" = "no saved file to check yet")
  lines <- c(
    sprintf("<quorvex_verification> %s", if (x$ok) "whole" else "FAULTY"),
    sprintf("  file: %s", if (is.na(x$file)) "none yet" else x$file),
    sprintf("  digest: %s", digest),
    sprintf("  graph: %s and %s walked, %s", counted(x$nodes, "node", "nodes"),
            counted(x$links, "link", "links"),
            if (x$fault_count == 0) "no faults" else counted(x$fault_count, "fault", "faults"))
  )
  if (x$unreachable > 0) {
    lines <- c(lines, sprintf("  reachability: no search from the entry node reaches %s (%s of them on level 0: never found)",
                              counted(x$unreachable, "node", "nodes"), format_count(x$unreachable_base)))
  }
  shown <- utils::head(x$faults, 10)
  if (nrow(shown) > 0) {
    number <- function(x) format(x, scientific = FALSE, trim = TRUE)
    where <- ifelse(is.na(shown$level), sprintf("node %s", number(shown$slot)),
                    sprintf("node %s, level %d", number(shown$slot), shown$level))
    # A count fault names two counts rather than a node.
    counts <- shown$fault == "a count disagrees with the nodes"
    detail <- ifelse(counts, sprintf("the nodes give %s, the index or its file %s", number(shown$slot),
                                     number(shown$other)),
                     sprintf("%s; names %s", where, number(shown$other)))
    lines <- c(lines, sprintf("  - %s (%s)", shown$fault, detail))
    if (x$fault_count > nrow(shown)) {
      lines <- c(lines, sprintf("  ... and %s more in $faults", format(x$fault_count - nrow(shown), big.mark = ",")))
    }
  }
  paste(lines, collapse = "\n")
}

#' @export
print.quorvex_verification <- function(x, ...) {
  cat(format(x, ...), "\n", sep = "")
  invisible(x)
}
