#' Summarise a sharded index or a verification
#'
#' `summary()` of a sharded index made by [shards_open()] counts the vectors
#' of every shard (on the workers of the caller's future plan, as
#' [shards_size()] does) and shows how evenly they are spread, with the
#' settings the shards share and the bytes their files take. `summary()` of
#' the result of [index_verify()] counts the faults by kind.
#'
#' @param object A sharded index made by [shards_open()], or the result of
#'   [index_verify()].
#' @param ... Unused.
#' @return For a sharded index, a list of class `summary_quorvex_shards`:
#'   the settings, `size` (every vector), `sizes` (one count per shard),
#'   `saved` (the shards with a saved file) and `disk_bytes`. For a
#'   verification, a list of class `summary_quorvex_verification`: `ok`,
#'   `digest`, `file`, `nodes`, `links`, `fault_count` and `faults`, a data
#'   frame of one row per kind of fault with its `count` among the faults
#'   listed. Both print as a table.
#' @examplesIf requireNamespace("future.apply", quietly = TRUE)
#' directory <- tempfile("shards")
#' sharded <- shards_open(directory, shards = 3, dimension = 2)
#' shards_add(sharded, 1:10, matrix(runif(20), ncol = 2))
#' summary(sharded)
#' unlink(directory, recursive = TRUE)
#'
#' index <- index_open(NULL, dimension = 2)
#' index_add(index, 1:3, rbind(c(1, 0), c(0, 1), c(1, 1)))
#' summary(index_verify(index))
#' @name summaries
NULL

#' @rdname summaries
#' @export
summary.quorvex_shards <- function(object, ...) {
  check_shards(object)
  sizes <- shards_size(object, per_shard = TRUE)
  files <- file.size(file.path(object$directories, "index.quorvex"))
  structure(c(object[c("directory", "shards", "dimension", "metric", "scalar", "connectivity",
                       "expansion_add", "expansion_search")],
              list(size = sum(sizes), sizes = sizes, saved = sum(!is.na(files)),
                   disk_bytes = sum(files, na.rm = TRUE))),
            class = "summary_quorvex_shards")
}

#' @export
print.summary_quorvex_shards <- function(x, ...) {
  spread <- if (length(x$sizes) == 0L) "none" else
    sprintf("%s to %s (median %s)", format_count(min(x$sizes)), format_count(max(x$sizes)),
            format_count(middle_value(x$sizes)))
  shown <- c(directory = x$directory, shards = format_count(x$shards), size = format_count(x$size),
             per_shard = spread, dimension = format_count(x$dimension), metric = x$metric, scalar = x$scalar,
             connectivity = format_count(x$connectivity), expansion_add = format_count(x$expansion_add),
             expansion_search = format_count(x$expansion_search),
             saved = sprintf("%s of %s shards", format_count(x$saved), format_count(x$shards)),
             disk = format_bytes(x$disk_bytes))
  print_settings_table(shown)
  invisible(x)
}

#' @rdname summaries
#' @export
summary.quorvex_verification <- function(object, ...) {
  kinds <- table(as.character(object$faults$fault))
  faults <- data.frame(fault = as.character(names(kinds)), count = as.integer(kinds), stringsAsFactors = FALSE)
  faults <- faults[order(-faults$count, faults$fault), , drop = FALSE]
  rownames(faults) <- NULL
  structure(c(object[c("ok", "digest", "file", "nodes", "links", "fault_count")], list(faults = faults)),
            class = "summary_quorvex_verification")
}

#' @export
print.summary_quorvex_verification <- function(x, ...) {
  shown <- c(verdict = if (x$ok) "whole" else "FAULTY", file = if (is.na(x$file)) "none yet" else x$file,
             digest = x$digest, nodes = format_count(x$nodes), links = format_count(x$links),
             faults = format_count(x$fault_count))
  print_settings_table(shown)
  if (nrow(x$faults) > 0L) {
    listed <- sum(x$faults$count)
    cat(sprintf("faults by kind%s:\n",
                if (listed < x$fault_count) sprintf(" (of the first %s listed)", format_count(listed)) else ""))
    cat(paste0("  ", format(x$faults$count, big.mark = ","), "  ", x$faults$fault, collapse = "\n"), "\n", sep = "")
  }
  invisible(x)
}

middle_value <- function(values) {
  sorted <- sort(values)
  (sorted[floor((length(sorted) + 1) / 2)] + sorted[ceiling((length(sorted) + 1) / 2)]) / 2
}

# Prints named values as a table of two aligned columns.
print_settings_table <- function(shown) {
  cat(paste(format(names(shown)), shown, collapse = "\n"), "\n", sep = "")
}
