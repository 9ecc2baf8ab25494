#' Distance kernels in use
#'
#' The package measures distances with a set of processor instructions:
#' `"avx512"`, `"avx2"`, or the portable `"serial"` code. At its first
#' distance it times the sets the processor runs on a short probe (well under
#' a millisecond) and keeps the fastest, which is not always the widest.
#' Every set gives exactly the bits of the serial definition, so the choice
#' changes speed only: indexes, their files and search results stay the same.
#' Switching affects every index of the R session; do it between operations.
#' Printing an index shows the set in use.
#'
#' @param set `NULL` to ask which set is in use, or one of `"serial"`,
#'   `"avx2"` and `"avx512"` to switch to it. A set this processor lacks is
#'   an error, and the set in use stays.
#' @return Without `set`, the name of the set in use. With `set`, the name of
#'   the set used before the switch, invisibly.
#' @examples
#' distance_kernels()
#' previous <- distance_kernels("serial")
#' distance_kernels()
#' distance_kernels(previous)
#' @export
distance_kernels <- function(set = NULL) {
  if (is.null(set)) {
    return(.Call(`_davururorir_cpp_distance_kernels`, NULL))
  }
  check_string(set, "set")
  known <- c("serial", "avx2", "avx512")
  if (!set %in% known) {
    stop(sprintf("`set` must be one of %s, not \"%s\".",
                 paste0("\"", known, "\"", collapse = ", "), set), call. = FALSE)
  }
  invisible(.Call(`_davururorir_cpp_distance_kernels`, set))
}
