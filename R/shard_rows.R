#' Rows that the workers read themselves
#'
#' Given to [shards_add()] in place of a matrix, these describe where the
#' rows are, so that every shard's worker reads its own rows and the main
#' process sends only ids and row numbers: no vector passes through it.
#'
#' `row_file()` reads the rows from a file in the `.npy` layout of NumPy
#' (format version 1, 2 or 3): a two-dimensional array of little-endian
#' 32-bit or 64-bit floats (`<f4` or `<f8`) in row-major order
#' (`fortran_order` false), one vector per row, as `numpy.save()` writes it
#' and [write_row_file()] too. Only the header is read here, to check the
#' shape; each worker then reads its rows from the file, which must be seen
#' under the same path by every worker.
#'
#' `row_reader()` calls `reader` on the worker with the row numbers it must
#' add, in increasing order and at most `chunk` at a time; it must return a
#' numeric matrix with one row per row number, in that order, and as many
#' columns as the index's dimension. The function travels to the workers as
#' it is, with its enclosing environment (keep that small: make the reader
#' in a function of its own, or give it everything as defaults of its
#' arguments); variables of the global environment do not travel with it.
#'
#' Every shard reads all its rows before it opens its index, so a file that
#' cannot be read or a reader that fails leaves that shard as it was: the
#' call fails with [shards_add()]'s error naming the shard.
#'
#' @param path A single string: the file's path.
#' @param rows `NULL`, or whole numbers from 1: the row of the file (or the
#'   row number handed to `reader`) for each id given to [shards_add()], in
#'   the order of the ids. By default the file's rows in order, all of them,
#'   or for a reader the numbers 1 to the count of ids.
#' @param reader A function of one argument, the row numbers, returning a
#'   numeric matrix with one row per row number.
#' @param chunk A whole number from 1: the most rows one call of `reader`
#'   reads (and that a worker reads from the file at once).
#' @return An object of class `quorvex_rows`, to give as `vectors` to
#'   [shards_add()].
#' @seealso [write_row_file()]
#' @examplesIf requireNamespace("future", quietly = TRUE)
#' directory <- tempfile("shards")
#' path <- tempfile(fileext = ".npy")
#' write_row_file(rbind(c(1, 0), c(0, 1), c(1, 1)), path)
#' sharded <- shards_open(directory, shards = 2, dimension = 2)
#' shards_add(sharded, 1:3, row_file(path))
#' shards_add(sharded, 4:5, row_reader(function(rows) cbind(rows, -rows)))
#' shards_size(sharded)
#' unlink(c(directory, path), recursive = TRUE)
#' @export
row_file <- function(path, rows = NULL, chunk = 65536) {
  check_string(path, "path")
  check_whole(chunk, "chunk", minimum = 1)
  path <- normalizePath(path.expand(path), mustWork = FALSE)
  header <- read_row_file_header(path)
  if (!is.null(rows)) {
    rows <- check_row_numbers(rows, "rows")
    beyond <- which(rows > header$count)
    if (length(beyond) > 0L) {
      stop(sprintf("`rows`: element %d is row %d, but '%s' holds %s rows.", beyond[1], rows[beyond[1]], path,
                   format_count(header$count)), call. = FALSE)
    }
  } else if (header$count > .Machine$integer.max) {
    stop(sprintf("`rows`: '%s' holds more rows than ids can number; give the rows to add.", path), call. = FALSE)
  }
  structure(c(list(kind = "file", path = path), header, list(rows = rows, chunk = as.integer(chunk))),
            class = "quorvex_rows")
}

#' @rdname row_file
#' @export
row_reader <- function(reader, rows = NULL, chunk = 65536) {
  if (!is.function(reader)) {
    stop("`reader` must be a function of the row numbers that returns their rows as a numeric matrix.",
         call. = FALSE)
  }
  if (!is.primitive(reader) && length(formals(reader)) == 0L) {
    stop("`reader` must take the row numbers as its argument, as function(rows) does.", call. = FALSE)
  }
  check_whole(chunk, "chunk", minimum = 1)
  if (!is.null(rows)) rows <- check_row_numbers(rows, "rows")
  structure(list(kind = "reader", reader = reader, rows = rows, chunk = as.integer(chunk)),
            class = "quorvex_rows")
}

#' Write a matrix as a file of rows
#'
#' Writes `x` in the `.npy` layout that [row_file()] reads (and NumPy's
#' `numpy.load()` too): a header of 128 bytes, then the rows one after
#' another as little-endian floats. The file is written to a temporary name
#' beside `path` and renamed over it when complete.
#'
#' @param x A numeric matrix with one vector per row.
#' @param path A single string: the file to write.
#' @param type `"f32"` (4 bytes per component, rounded to the nearest
#'   32-bit float) or `"f64"` (8 bytes, exact).
#' @return `path`, invisibly.
#' @examples
#' path <- tempfile(fileext = ".npy")
#' write_row_file(matrix(runif(6), nrow = 3), path)
#' file.size(path)
#' unlink(path)
#' @export
write_row_file <- function(x, path, type = "f32") {
  check_string(path, "path")
  check_choice(type, "type", names(row_file_types))
  if (!is.matrix(x) || !is.numeric(x) || ncol(x) == 0L) {
    stop("`x` must be a numeric matrix with one vector per row and at least one column.", call. = FALSE)
  }
  path <- path.expand(path)
  header <- sprintf("{'descr': '%s', 'fortran_order': False, 'shape': (%.0f, %d), }",
                    row_file_types[[type]], nrow(x), ncol(x))
  # The magic, the version and the header's length take 10 bytes; the
  # header is padded with spaces and ends in a newline, so that the rows
  # start at a multiple of 64 bytes.
  total <- ceiling((10 + nchar(header) + 1) / 64) * 64
  header <- paste0(header, strrep(" ", total - 10 - nchar(header) - 1), "\n")
  write_atomically(path, function(temporary) {
    connection <- file(temporary, "wb")
    on.exit(close(connection))
    writeBin(as.raw(c(0x93, charToRaw("NUMPY"), 1, 0)), connection)
    writeBin(as.integer(nchar(header)), connection, size = 2L, endian = "little")
    writeBin(charToRaw(header), connection)
    size <- if (type == "f32") 4L else 8L
    for (first in seq(1, max(1, nrow(x)), by = 65536)) {
      block <- x[seq(first, min(nrow(x), first + 65535)), , drop = FALSE]
      if (length(block)) writeBin(as.vector(t(block)), connection, size = size, endian = "little")
    }
  })
  invisible(path)
}

#' @export
format.quorvex_rows <- function(x, ...) {
  rows <- if (is.null(x$rows)) "every row" else sprintf("%s rows", format_count(length(x$rows)))
  if (identical(x$kind, "file")) {
    sprintf("<quorvex_rows> %s of '%s' (%s rows of %d %s columns), read by the workers %s at a time",
            rows, x$path, format_count(x$count), x$columns, x$type, format_count(x$chunk))
  } else {
    sprintf("<quorvex_rows> %s from a reader function, run on the workers %s rows at a time", rows,
            format_count(x$chunk))
  }
}

#' @export
print.quorvex_rows <- function(x, ...) {
  cat(format(x, ...), "\n", sep = "")
  invisible(x)
}

row_file_types <- c(f32 = "<f4", f64 = "<f8")

check_row_numbers <- function(rows, name) {
  if (!is.numeric(rows) || !is.null(dim(rows))) {
    stop(sprintf("`%s` must be a vector of whole numbers from 1.", name), call. = FALSE)
  }
  bad <- which(is.na(rows) | rows != trunc(rows) | rows < 1 | rows > .Machine$integer.max)
  if (length(bad) > 0L) {
    stop(sprintf("`%s` must hold whole numbers from 1 to 2147483647; element %d is %s.", name, bad[1],
                 format(rows[bad[1]], digits = 15)), call. = FALSE)
  }
  as.integer(rows)
}

# The shape of the .npy file at `path`: its element type, columns, rows and
# the offset of its first row.
read_row_file_header <- function(path) {
  fail <- function(reason) {
    stop(sprintf("`path`: '%s' %s.", path, reason), call. = FALSE)
  }
  if (!file.exists(path) || dir.exists(path)) fail("is not a file")
  connection <- file(path, "rb")
  on.exit(close(connection))
  lead <- readBin(connection, "raw", 8L)
  if (length(lead) < 8L || !identical(lead[1:6], as.raw(c(0x93, charToRaw("NUMPY"))))) {
    fail("is not a .npy file (it does not start with the bytes \\x93NUMPY)")
  }
  version <- as.integer(lead[7])
  if (!version %in% 1:3) fail(sprintf("is a .npy file of version %d; versions 1 to 3 are read", version))
  length_bytes <- if (version == 1L) 2L else 4L
  header_length <- readBin(connection, "integer", 1L, size = length_bytes, signed = length_bytes == 4L,
                           endian = "little")
  if (length(header_length) != 1L || header_length < 0) fail("ends inside its header")
  header <- rawToChar(readBin(connection, "raw", header_length))
  if (nchar(header, type = "bytes") != header_length) fail("ends inside its header")
  field <- function(key, pattern) {
    found <- regmatches(header, regexec(sprintf("'%s'\\s*:\\s*%s", key, pattern), header))[[1]]
    if (length(found) < 2L) fail(sprintf("has no readable '%s' in its header", key))
    trimws(found[2])
  }
  descr <- field("descr", "'([^']*)'")
  type <- names(row_file_types)[match(descr, row_file_types)]
  if (is.na(type)) {
    fail(sprintf("holds elements of type %s; rows of little-endian floats (<f4 or <f8) are read", descr))
  }
  if (field("fortran_order", "(True|False)") != "False") {
    fail("stores its array by columns (fortran_order); rows are read")
  }
  shape_text <- field("shape", "\\(([^)]*)\\)")
  shape <- suppressWarnings(as.numeric(strsplit(gsub(" ", "", shape_text), ",")[[1]]))
  if (length(shape) != 2L || anyNA(shape) || any(shape < 0) || shape[2] < 1 || shape[2] > .Machine$integer.max) {
    fail(sprintf("holds an array of shape (%s); a matrix of one vector per row is read", shape_text))
  }
  offset <- 6 + 2 + length_bytes + header_length
  size <- if (type == "f32") 4 else 8
  if (file.size(path) < offset + shape[1] * shape[2] * size) {
    fail(sprintf("is cut short: its header gives %s rows of %d columns", format_count(shape[1]), shape[2]))
  }
  list(type = type, count = shape[1], columns = as.integer(shape[2]), offset = offset)
}

# The rows `rows` of `source` as a double matrix, in the order given, read
# on the worker.
read_source_rows <- function(source, rows, settings) {
  if (source$kind == "file" && source$columns != settings$dimension) {
    stop(sprintf("the rows of '%s' have %d columns, but the index's dimension is %d.", source$path,
                 source$columns, settings$dimension), call. = FALSE)
  }
  sorted <- order(rows)
  chunks <- split(sorted, (seq_along(sorted) - 1L) %/% source$chunk)
  read <- if (source$kind == "file") read_file_rows else read_reader_rows
  vectors <- matrix(0, length(rows), settings$dimension)
  connection <- if (source$kind == "file") file(source$path, "rb")
  on.exit(if (!is.null(connection)) close(connection), add = TRUE)
  for (chunk in chunks) {
    vectors[chunk, ] <- read(source, rows[chunk], settings$dimension, connection)
  }
  vectors
}

read_reader_rows <- function(source, rows, dimension, connection) {
  block <- tryCatch(source$reader(rows), error = function(condition) {
    stop(sprintf("the reader failed on rows %d to %d: %s", rows[1], rows[length(rows)],
                 conditionMessage(condition)), call. = FALSE)
  })
  if (is.data.frame(block)) block <- as.matrix(block)
  if (!is.numeric(block) || !is.matrix(block) || nrow(block) != length(rows) || ncol(block) != dimension) {
    shape <- if (is.matrix(block)) sprintf("a %d x %d matrix", nrow(block), ncol(block)) else class(block)[1]
    stop(sprintf("the reader returned %s for rows %d to %d; a numeric matrix of %d rows and %d columns was due.",
                 shape, rows[1], rows[length(rows)], length(rows), dimension), call. = FALSE)
  }
  block
}

# Reads increasing row numbers from the file: the whole span at once when the
# rows lie close together, else each run of consecutive rows.
read_file_rows <- function(source, rows, dimension, connection) {
  size <- if (source$type == "f32") 4L else 8L
  span <- rows[length(rows)] - rows[1] + 1
  runs <- if (span <= 4 * length(rows)) list(rows) else split(rows, cumsum(c(1L, diff(rows) != 1L)))
  parts <- lapply(runs, function(run) {
    first <- run[1]
    count <- run[length(run)] - first + 1
    seek(connection, source$offset + (first - 1) * dimension * size)
    values <- readBin(connection, "double", n = count * dimension, size = size, endian = "little")
    if (length(values) != count * dimension) {
      stop(sprintf("'%s' ends before its row %d.", source$path, run[length(run)]), call. = FALSE)
    }
    matrix(values, ncol = dimension, byrow = TRUE)[run - first + 1, , drop = FALSE]
  })
  if (length(parts) == 1L) parts[[1]] else do.call(rbind, parts)
}
