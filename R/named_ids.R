# Ids as users name things: character ids (cell barcodes, document names) and
# 64-bit ids (bit64::integer64) beside the plain whole numbers.
#
# The engine keys every vector by a number. Whole numbers from 0 to
# 2147483647 are those keys themselves, with no table between. Names go
# through a table instead: the name at position p (from 1) is held under key
# p - 1. The table only grows: a name keeps its key for the life of the
# index, also after its vectors were removed (adding it again reuses the
# key), and renaming gives the target name a key of its own. A name is stored
# exactly when the engine holds its key.
#
# The table is kept beside the index file, in the text file "index.ids": the
# line "quorvex ids 1 character" (or "... integer64"), then one name per line
# in key order, in UTF-8; integer64 ids are written in decimal. Since the
# table only grows, a save writes it before the index file: whatever a crash
# interrupts, the table on disk names every key of the index file on disk,
# and names that no key uses yet are harmless. It is replaced by renaming a
# finished file over it, so it is never seen half written.

id_table_name <- "index.ids"
id_table_header <- "quorvex ids 1"
id_table_kinds <- c("character", "integer64")

# The kind of ids `x` is: "integer" for numbers, "character" for strings
# (and factors, by their labels), "integer64" for bit64's numbers; else an
# error naming the argument.
id_kind <- function(x, name) {
  if (inherits(x, "integer64")) return("integer64")
  if (is.character(x) || is.factor(x)) return("character")
  if (is.numeric(x)) return("integer")
  if (is.logical(x) && length(x) > 0L && all(is.na(x))) {
    stop(sprintf("`%s` must not hold missing ids; element 1 is NA.", name), call. = FALSE)
  }
  stop(sprintf(paste0("`%s` must be whole numbers from 0 to 2147483647, character ids or ",
                      "bit64::integer64 ids, not %s."), name, class(x)[1]), call. = FALSE)
}

# Ids of any kind checked as `name`: an integer vector for numbers (as
# check_ids() gives it), otherwise the names as UTF-8 strings (integer64 ids
# in decimal). Missing ids are refused, and so are empty strings and names
# with line breaks, which the table file could not keep, and negative
# integer64 ids.
check_any_ids <- function(x, name) {
  kind <- id_kind(x, name)
  if (kind == "integer") {
    return(check_ids(x, name))
  }
  if (!is.null(dim(x)) && length(dim(x)) > 1L) {
    stop(sprintf("`%s` must be a vector of ids, not a matrix.", name), call. = FALSE)
  }
  if (kind == "integer64") {
    bad <- which(is.na(x) | x < 0)
    if (length(bad) > 0L) {
      stop(sprintf("`%s` must hold integer64 ids from 0; element %d is %s.", name, bad[1],
                   as.character(x[bad[1]])), call. = FALSE)
    }
    return(as.character(x))
  }
  x <- enc2utf8(as.character(x))
  missing_ids <- which(is.na(x))
  if (length(missing_ids) > 0L) {
    stop(sprintf("`%s` must not hold missing ids; element %d is NA.", name, missing_ids[1]), call. = FALSE)
  }
  empty <- which(!nzchar(x))
  if (length(empty) > 0L) {
    stop(sprintf("`%s` must not hold empty strings; element %d is \"\".", name, empty[1]), call. = FALSE)
  }
  broken <- which(grepl("[\r\n]", x, useBytes = TRUE))
  if (length(broken) > 0L) {
    stop(sprintf("`%s` must not hold line breaks; element %d does.", name, broken[1]), call. = FALSE)
  }
  x
}

# An id as a message shows it: numbers plain, names quoted.
format_id <- function(id) {
  if (is.character(id)) sprintf("\"%s\"", id) else format(id, scientific = FALSE)
}

# ---- the table of a handle --------------------------------------------------

# The ids state of `index`: its kind ("none" while it has no table, so that
# its ids are the engine's keys) and the table. A handle of a directory reads
# the table from the directory's file the first time it is asked; one kept in
# memory starts without.
id_state <- function(index) {
  state <- index$state
  if (is.null(state$id_kind)) {
    read <- if (is.null(index$directory)) list(kind = "none", table = character())
            else read_id_table(index$directory)
    state$id_kind <- read$kind
    state$id_table <- read$table
    state$id_table64 <- NULL
  }
  state
}

# Reads the table beside the index file of `directory`; no file means no
# table. A file that is not a table is an error naming it, not a table lost.
read_id_table <- function(directory) {
  path <- file.path(directory, id_table_name)
  if (!file.exists(path)) {
    return(list(kind = "none", table = character()))
  }
  lines <- tryCatch(readLines(path, encoding = "UTF-8", warn = FALSE), error = function(condition) NULL)
  kind <- if (length(lines) >= 1L) sub(paste0("^", id_table_header, " "), "", lines[1]) else ""
  table <- lines[-1]
  sound <- length(lines) >= 1L && startsWith(lines[1], paste0(id_table_header, " ")) &&
    kind %in% id_table_kinds && !anyNA(table) && all(nzchar(table)) && anyDuplicated(table) == 0L &&
    (kind != "integer64" || all(grepl("^[0-9]+$", table)))
  if (!sound) {
    stop(sprintf("The id table '%s' is damaged: it cannot name the ids of the index beside it.", path),
         call. = FALSE)
  }
  list(kind = kind, table = table)
}

# Replaces the table file of `directory` with the table of `state`, by
# renaming a finished file over it.
write_id_table <- function(directory, state) {
  lines <- c(paste(id_table_header, state$id_kind), state$id_table)
  write_atomically(file.path(directory, id_table_name), function(path) {
    connection <- file(path, open = "wb")
    on.exit(close(connection))
    writeLines(lines, connection, useBytes = TRUE)
  })
}

# Removes the temporary table files that a crash left in `directory`; only
# the holder of the directory's lock calls it.
remove_leftover_id_tables <- function(directory) {
  unlink(list.files(directory, pattern = "^index\\.ids\\.tmp-", full.names = TRUE, all.files = TRUE))
}

# Refuses a directory whose table does not name every key of its index: the
# two files do not belong together.
check_id_table_fits <- function(index) {
  state <- id_state(index)
  if (state$id_kind == "none" || index_size(index) == 0L) {
    return(invisible())
  }
  keys <- .Call(`_davururorir_cpp_index_ids`, handle_of(index))
  if (max(keys) >= length(state$id_table)) {
    stop(sprintf("The id table '%s' names %s, but the index file beside it holds key %d: the two do not belong together.",
                 file.path(index$directory, id_table_name), counted(length(state$id_table), "id", "ids"),
                 max(keys)), call. = FALSE)
  }
}

# Whether changes of `index` are saved to its directory as they are made, so
# that its table file must be written before each of them.
saves_table_with_changes <- function(index) {
  !is.null(index$directory) && !isTRUE(index$read_only) && isTRUE(index_info(index)$saves_each_change)
}

# ---- between ids and keys -----------------------------------------------------

# Refuses ids of `kind` for `index` when it holds ids of another kind. An
# index without a table takes numbers and, while it holds nothing, becomes
# one of names at its first named addition; one with a table takes its own
# kind only (plain whole numbers also for integer64).
check_id_kind <- function(index, kind, name, state = id_state(index)) {
  held <- state$id_kind
  if (held == "none") {
    if (kind == "integer" || index_size(index) == 0L) return(invisible())
    stop(sprintf(paste0("`%s`: the index holds whole-number ids, so %s ids cannot be mixed with them; ",
                        "give whole numbers, or keep %s ids in an index of their own."),
                 name, kind, kind), call. = FALSE)
  }
  if (kind == held || (kind == "integer" && held == "integer64")) return(invisible())
  stop(sprintf("`%s`: the index holds %s ids (its table '%s'), so %s ids cannot be mixed with them.",
               name, held, id_table_name, if (kind == "integer") "whole-number" else kind), call. = FALSE)
}

# The engine keys of the ids `x` (checked as `name`) for a lookup: an integer
# vector, with a key no entry has for a name the table lacks.
lookup_keys <- function(index, x, name) {
  kind <- id_kind(x, name)
  state <- id_state(index)
  check_id_kind(index, kind, name, state)
  if (state$id_kind == "none") {
    if (kind == "integer") return(check_ids(x, name))
    # Such an index holds nothing (check_id_kind() saw to it): no key is there.
    return(rep(0L, length(check_any_ids(x, name))))
  }
  names <- if (kind == "integer") as.character(check_ids(x, name)) else check_any_ids(x, name)
  keys <- match(names, state$id_table) - 1L
  keys[is.na(keys)] <- absent_key(state)
  keys
}

# A key that no entry of an index with this table holds: every key of a named
# index is a position of its table.
absent_key <- function(state) length(state$id_table)

# The engine keys of the ids `x` (checked as `name`) for an addition or the
# target of a rename: names the table lacks get new keys, and the grown table
# is written beside the index file first when the index saves each change. An
# index without a table that takes its first names gets one. Returns the
# integer keys.
assign_keys <- function(index, x, name) {
  kind <- id_kind(x, name)
  state <- id_state(index)
  check_id_kind(index, kind, name, state)
  if (state$id_kind == "none" && kind == "integer") {
    return(check_ids(x, name))
  }
  names <- if (kind == "integer") as.character(check_ids(x, name)) else check_any_ids(x, name)
  if (state$id_kind == "none") start_id_table(index, kind, state)
  positions <- match(names, state$id_table)
  fresh <- unique(names[is.na(positions)])
  if (length(fresh) > 0L) {
    if (length(state$id_table) + length(fresh) > .Machine$integer.max) {
      stop(sprintf("`%s`: the index can name at most 2147483647 ids.", name), call. = FALSE)
    }
    grown <- c(state$id_table, fresh)
    if (saves_table_with_changes(index)) {
      write_id_table(index$directory, list(id_kind = state$id_kind, id_table = grown))
    }
    state$id_table <- grown
    state$id_table64 <- NULL
    positions[is.na(positions)] <- match(names[is.na(positions)], grown)
  }
  positions - 1L
}

# What index_save() runs once it holds the lock of `directory` and before it
# writes the index file there: the table written beside it, or NULL when
# there is nothing to write. In the index's `own` directory the table on
# disk is an earlier state of the same table. The table of another index in
# `directory` could be replaced only out of step with that index's file, so
# a directory that holds an index already is refused when either has a
# table.
id_table_saver <- function(index, directory, own) {
  state <- id_state(index)
  named <- state$id_kind != "none"
  if (own) {
    return(if (named) function() write_id_table(directory, state))
  }
  path <- file.path(directory, id_table_name)
  if (!named && !file.exists(path)) {
    return(NULL)
  }
  function() {
    remove_leftover_id_tables(directory)
    if (file.exists(file.path(directory, "index.quorvex"))) {
      stop(sprintf(paste0("`directory`: '%s' holds an index already; an index with a table of ids (%s) is saved ",
                          "only into a directory without one, so that no crash can pair one index's ids with ",
                          "the other's file."), directory, id_table_name), call. = FALSE)
    }
    if (named) write_id_table(directory, state) else unlink(path)
  }
}

# Makes `index`, which holds nothing yet, an index of names of `kind`. A
# directory index saved only by index_save() must hold nothing on disk
# either, or the file there would be left without the keys it names.
start_id_table <- function(index, kind, state) {
  if (!is.null(index$directory) && !saves_table_with_changes(index) &&
      isTRUE(index_info(index)$unsaved) && file.exists(file.path(index$directory, "index.quorvex"))) {
    stop(sprintf("`ids`: save the emptied index with index_save() before giving it %s ids.", kind), call. = FALSE)
  }
  state$id_kind <- kind
  state$id_table <- character()
  state$id_table64 <- NULL
}

# The ids the user gave for the engine keys `keys` (a vector or matrix, NA
# where there is none), in the index's kind: the keys themselves for an
# index without a table.
ids_of_keys <- function(index, keys) {
  state <- id_state(index)
  if (state$id_kind == "none") {
    return(keys)
  }
  table <- if (state$id_kind == "integer64") integer64_table(state) else state$id_table
  ids <- table[as.vector(keys) + 1L]
  dim(ids) <- dim(keys)
  ids
}

integer64_table <- function(state) {
  if (!requireNamespace("bit64", quietly = TRUE)) {
    stop("The index holds bit64::integer64 ids: install the package 'bit64' to read them.", call. = FALSE)
  }
  if (is.null(state$id_table64)) state$id_table64 <- bit64::as.integer64(state$id_table)
  state$id_table64
}

# The kind of ids `index` holds, as summary() names it.
id_kind_name <- function(index) {
  kind <- id_state(index)$id_kind
  if (kind == "none") "integer" else kind
}

# The words format() adds for an index of names: nothing for whole numbers.
id_kind_phrase <- function(index) {
  kind <- id_state(index)$id_kind
  if (kind == "none") "" else sprintf(", %s ids", kind)
}

# A search result with the engine's keys replaced by the index's ids, for
# matrices of keys and for lists of key vectors alike.
result_with_ids <- function(index, result) {
  if (id_state(index)$id_kind == "none") {
    return(result)
  }
  result$ids <- if (is.list(result$ids)) lapply(result$ids, ids_of_keys, index = index)
                else ids_of_keys(index, result$ids)
  result
}
