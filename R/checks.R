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

check_flag <- function(x, name) {
  if (!is.logical(x) || length(x) != 1L || is.na(x)) {
    stop(sprintf("`%s` must be TRUE or FALSE.", name), call. = FALSE)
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

# Ids: whole numbers from 0 to 2147483647, returned as an integer vector.
check_ids <- function(x, name) {
  if (!is.numeric(x) || !is.null(dim(x)) && length(dim(x)) > 1L) {
    stop(sprintf("`%s` must be a vector of whole numbers from 0 to 2147483647.", name), call. = FALSE)
  }
  bad <- which(is.na(x) | x != trunc(x) | x < 0 | x > .Machine$integer.max)
  if (length(bad) > 0L) {
    larger <- !is.na(x[bad[1]]) && x[bad[1]] > .Machine$integer.max && x[bad[1]] == trunc(x[bad[1]])
    stop(sprintf("`%s` must hold whole numbers from 0 to 2147483647; element %d is %s%s.",
                 name, bad[1], format(x[bad[1]], digits = 15),
                 if (larger) " (give larger ids as bit64::integer64 or as character)" else ""), call. = FALSE)
  }
  as.integer(x)
}

check_index <- function(index) {
  if (!inherits(index, "quorvex_index")) {
    stop("`index` must be an index made by index_open() or index_view().", call. = FALSE)
  }
  # The object is a plain list that can be built or altered by hand; every
  # field the functions read is checked here, so that a damaged object fails
  # with this message rather than deep inside.
  sound <- is.list(index) && is.environment(index$state) &&
    (is.null(index$directory) || is.character(index$directory) && length(index$directory) == 1L &&
       !is.na(index$directory)) &&
    is.numeric(index$dimension) && length(index$dimension) == 1L && !is.na(index$dimension) &&
    index$dimension >= 1 && is.character(index$scalar) && length(index$scalar) == 1L &&
    index$scalar %in% names(scalar_codes) && (is.null(index$read_only) || is_flag(index$read_only))
  if (!sound) {
    stop("`index` is a damaged quorvex_index object: make it with index_open() or index_view().", call. = FALSE)
  }
}

is_flag <- function(x) is.logical(x) && length(x) == 1L && !is.na(x)

check_writable <- function(index) {
  if (isTRUE(index$read_only)) {
    stop(sprintf(paste0("`index` is a read-only view of '%s': it cannot be changed. ",
                        "Open the directory with index_open() to change it."),
                 index$directory), call. = FALSE)
  }
  # A forked process (parallel::mcparallel, a multicore future) inherits a
  # copy of the handle: its changes would be lost to the process that holds
  # the lock, whose next save writes over them.
  owner <- index$state$process
  handle <- index$state$handle
  if (!is.null(index$directory) && !is.null(owner) && !is.null(handle) && !is_null_pointer(handle) &&
      owner != Sys.getpid()) {
    stop(sprintf(paste0("`index` was opened for writing by process %d, so this process (%d) cannot change it. ",
                        "Open '%s' with index_open() in this process once the other has closed it, ",
                        "or read it with index_view()."),
                 as.integer(owner), Sys.getpid(), index$directory), call. = FALSE)
  }
}

# The largest magnitude each float storage kind keeps finite: bfloat16 keeps
# the upper half of a 32-bit float, so it shares that limit. i8 and b1 take
# any finite value (i8 scales the vector to unit length, b1 sets a bit for
# each positive value).
float_limits <- c(f64 = .Machine$double.xmax, f32 = 3.4028234663852886e38,
                  bf16 = 3.4028234663852886e38, f16 = 65504)

# Returns `x` (a numeric matrix or data frame, or one vector) as a double
# matrix with `dimension` columns, refusing values the storage kind cannot
# hold and naming the first offending row. Queries are converted to the
# storage kind as stored vectors are, so they are held to the same range;
# `use` says which of the two the message speaks of.
check_matrix <- function(x, name, dimension, scalar, use = "stored", metric = NULL) {
  if (is.data.frame(x)) {
    numeric_columns <- vapply(x, function(column) is.numeric(column) || is.logical(column), logical(1))
    if (!all(numeric_columns)) {
      stop(sprintf("`%s` must have numeric columns only; column %s is not numeric.",
                   name, deparse(names(x)[which(!numeric_columns)[1]])), call. = FALSE)
    }
    # as.matrix() makes a logical matrix of a data frame without rows or columns.
    x <- as.matrix(x)
    if (length(x) == 0L) storage.mode(x) <- "double"
  }
  if (is.logical(x) && identical(scalar, "b1")) {
    storage.mode(x) <- "double"
  }
  if (!is.numeric(x) || length(dim(x)) > 2L) {
    stop(sprintf("`%s` must be a numeric matrix (one vector per row), data frame or vector.", name),
         call. = FALSE)
  }
  if (!is.matrix(x)) {
    if (length(x) != dimension) {
      stop(sprintf("`%s` must have length %d (the index's dimension), not %d.",
                   name, dimension, length(x)), call. = FALSE)
    }
    x <- matrix(x, nrow = 1L)
  }
  if (ncol(x) != dimension) {
    hint <- if (nrow(x) == dimension) sprintf("; rows are vectors: did you mean t(%s)?", name) else "."
    stop(sprintf("`%s` must have %d columns (the index's dimension), not %d%s",
                 name, dimension, ncol(x), hint), call. = FALSE)
  }
  # A replacement on a shared object copies it, also when nothing changes: a
  # matrix that is double already goes on as it is.
  if (!is.double(x)) storage.mode(x) <- "double"
  if (length(x) == 0L) {
    return(x)
  }
  limit <- if (scalar %in% names(float_limits)) float_limits[[scalar]] else .Machine$double.xmax
  # Two passes without copies (range() would copy the matrix) decide whether
  # the slower search for the row is needed.
  extremes <- c(min(x), max(x))
  if (anyNA(extremes) || any(abs(extremes) > limit)) {
    bad <- !is.finite(x) | abs(x) > limit
    row <- which(rowSums(bad) > 0)[1]
    column <- which(bad[row, ])[1]
    value <- x[row, column]
    reason <- if (is.finite(value)) {
      sprintf("%s is beyond the finite range of %s storage (largest magnitude %s)",
              format(value, digits = 15), scalar, format(limit, digits = 8))
    } else {
      sprintf("it holds %s", format(value))
    }
    stop(sprintf("`%s`: row %d cannot be %s: %s (column %d).", name, row, use, reason, column),
         call. = FALSE)
  }
  limit <- norm_limit(metric, scalar, dimension)
  # The largest magnitude bounds every norm; only a matrix it does not clear
  # pays for the norms of its rows.
  if (max(abs(extremes)) * sqrt(dimension) > limit) {
    refuse_norms(sqrt(rowSums(x * x)), limit, name, use, metric)
  }
  x
}

# Distances are 32-bit floats, summed in order: the square of a Euclidean
# distance between two vectors is at most (|a| + |b|)^2, so with each norm
# |a| at most 2^60 it stays 64 times below the largest float, whatever the
# rounding of a long sum; cosine and inner-product sums are bounded the same
# way, and a Manhattan distance is at most sqrt(dimension) <= 2^16 times the
# Euclidean one. The correlation's sums grow with the dimension as well. Integer and
# bit storage cannot overflow. Inf when nothing is to be checked.
norm_limit <- function(metric, scalar, dimension) {
  if (is.null(metric) || scalar %in% c("i8", "b1")) return(Inf)
  engine <- metric_translation(metric)$engine
  if (engine %in% bit_metrics) return(Inf)
  if (engine == "pearson") 2^30 / sqrt(dimension) else 2^60
}

# Refuses the first row whose norm in `norms` is above `limit`.
refuse_norms <- function(norms, limit, name, use, metric) {
  bad <- which(!(norms <= limit))
  if (length(bad) == 0L) return(invisible())
  row <- bad[1]
  stop(sprintf(paste0("`%s`: row %d cannot be %s: its Euclidean norm %s is beyond %s, the largest for which ",
                      "`metric` \"%s\" keeps distances finite in 32-bit floats; scale the vectors down."),
               name, row, use, format(norms[row], digits = 6), format(limit, digits = 6), metric), call. = FALSE)
}

# The thread count to use: the argument, else the option, else every
# processor the process may run on.
# Refuses an argument left out that has no default, saying what it wants.
check_given <- function(x, name, what) {
  if (missing(x)) {
    stop(sprintf("`%s` is missing: give %s.", name, what), call. = FALSE)
  }
}

# Refuses a matrix of points without columns, which are their dimensions.
check_has_columns <- function(x, name) {
  if (ncol(x) == 0L) {
    stop(sprintf("`%s` must have at least one column: its columns are the dimensions of the vectors.", name),
         call. = FALSE)
  }
}

# Makes `directory` with its parents unless it exists; refuses a file there.
make_directory <- function(directory, name = "directory") {
  if (dir.exists(directory)) {
    return(invisible(directory))
  }
  if (file.exists(directory)) {
    stop(sprintf("`%s`: '%s' is a file, not a directory.", name, directory), call. = FALSE)
  }
  if (!dir.create(directory, recursive = TRUE, showWarnings = FALSE)) {
    stop(sprintf("`%s`: cannot create '%s'.", name, directory), call. = FALSE)
  }
  invisible(directory)
}

resolve_threads <- function(threads) {
  if (is.null(threads)) {
    threads <- getOption("davururorir.threads", default_threads())
  }
  check_whole(threads, "threads", minimum = 1, maximum = 1024)
  as.integer(threads)
}

# The graph options index_open() and shards_open() share; returns the
# metric's own name.
check_graph_options <- function(metric, scalar, connectivity, expansion_add, expansion_search) {
  metric <- metric_translation(metric)$name
  check_choice(scalar, "scalar", names(scalar_codes))
  check_whole(connectivity, "connectivity", minimum = 2, maximum = 65535)
  check_whole(expansion_add, "expansion_add", minimum = 1)
  check_whole(expansion_search, "expansion_search", minimum = 1)
  metric
}

# The ids and the matrix of one batch of additions, checked together; `call`
# names the function in the message for a missing `vectors`.
check_batch <- function(ids, vectors, dimension, scalar, call, metric = NULL) {
  if (missing(vectors)) {
    stop(sprintf("`vectors` is missing: call %s with one id per row of `vectors`.", call), call. = FALSE)
  }
  ids <- check_any_ids(ids, "ids")
  vectors <- check_rows(vectors, "vectors", dimension, scalar, metric = metric)
  if (length(ids) != row_count(vectors)) {
    stop(sprintf("`ids` must hold one id per row of `vectors`: %d ids for %d rows.",
                 length(ids), row_count(vectors)), call. = FALSE)
  }
  list(ids = ids, vectors = vectors)
}

# Whether `x` is a sparse matrix of the Matrix package.
is_sparse <- function(x) isS4(x) && methods::is(x, "sparseMatrix")

# Returns `x` as what the native routines read row by row: a double matrix
# (as check_matrix() makes it), or for a sparse matrix of the Matrix package
# its compressed rows, so that no dense copy of the whole matrix is made: only
# one row at a time, in a native buffer. The checks are check_matrix()'s.
check_rows <- function(x, name, dimension, scalar, use = "stored", metric = NULL) {
  if (inherits(x, "quorvex_sparse_rows")) {
    if (x$dim[2] != dimension) {
      stop(sprintf("`%s` must have %d columns (the index's dimension), not %d.", name, dimension, x$dim[2]),
           call. = FALSE)
    }
    return(x)
  }
  if (!is_sparse(x)) {
    return(check_matrix(x, name, dimension, scalar, use = use, metric = metric))
  }
  if (ncol(x) != dimension) {
    hint <- if (nrow(x) == dimension) sprintf("; rows are vectors: did you mean t(%s)?", name) else "."
    stop(sprintf("`%s` must have %d columns (the index's dimension), not %d%s",
                 name, dimension, ncol(x), hint), call. = FALSE)
  }
  # The transpose of a column-compressed matrix holds its rows compressed.
  columns <- Matrix::t(methods::as(methods::as(methods::as(x, "CsparseMatrix"), "generalMatrix"), "dMatrix"))
  values <- as.double(columns@x)
  limit <- if (scalar %in% names(float_limits)) float_limits[[scalar]] else .Machine$double.xmax
  bad <- which(!is.finite(values) | abs(values) > limit)
  if (length(bad) > 0L) {
    entry <- bad[1]
    row <- findInterval(entry - 1L, columns@p, left.open = FALSE, rightmost.closed = FALSE)
    value <- values[entry]
    reason <- if (is.finite(value)) {
      sprintf("%s is beyond the finite range of %s storage (largest magnitude %s)",
              format(value, digits = 15), scalar, format(limit, digits = 8))
    } else {
      sprintf("it holds %s", format(value))
    }
    stop(sprintf("`%s`: row %d cannot be %s: %s (column %d).", name, row, use, reason,
                 columns@i[entry] + 1L), call. = FALSE)
  }
  limit <- norm_limit(metric, scalar, dimension)
  if (length(values) > 0L && max(abs(values)) * sqrt(dimension) > limit) {
    squares <- numeric(nrow(x))
    rows <- rep.int(seq_len(nrow(x)), diff(columns@p))
    sums <- rowsum(values * values, rows, reorder = TRUE)
    squares[as.integer(rownames(sums))] <- sums[, 1]
    refuse_norms(sqrt(squares), limit, name, use, metric)
  }
  structure(list(p = columns@p, i = columns@i, x = values, dim = c(nrow(x), ncol(x))),
            class = "quorvex_sparse_rows")
}

# The number of rows of what check_rows() returned.
row_count <- function(rows) if (inherits(rows, "quorvex_sparse_rows")) rows$dim[1] else nrow(rows)
