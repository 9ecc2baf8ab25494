# Argument checks. Each message names the argument, so that a caller sees what
# to fix without reading the native error.

check_string <- function(x, name) {
  if (!is.character(x) || length(x) != 1L || is.na(x) || !nzchar(x)) {
    stop(sprintf("`%s` must be a single non-empty string.", name), call. = FALSE)
  }
}

check_whole <- function(x, name, minimum, maximum = .Machine$integer.max) {
  ok <- is.numeric(x) && length(x) == 1L && !is.na(x) && is.finite(x) &&
    x == trunc(x) && x >= minimum && x <= maximum
  if (!ok) {
    stop(sprintf("`%s` must be a single whole number from %s to %s.",
                 name, format(minimum), format(maximum)), call. = FALSE)
  }
}

# Returns `x` as a plain double vector.
check_numbers <- function(x, name) {
  if (!is.numeric(x) || !is.null(dim(x)) && length(dim(x)) > 1L) {
    stop(sprintf("`%s` must be a numeric vector.", name), call. = FALSE)
  }
  if (any(!is.finite(x))) {
    stop(sprintf("`%s` must not contain missing, NaN or infinite values.", name), call. = FALSE)
  }
  as.double(x)
}

check_index <- function(index) {
  if (!inherits(index, "quorvex_index")) {
    stop("`index` must be an index made by index_open().", call. = FALSE)
  }
}
