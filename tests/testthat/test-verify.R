# Saved files carry a digest beside them; index_open() refuses a file its
# digest does not vouch for, and index_verify() checks the digest and walks
# the graph, the ids and the counts.

# The parts of a saved file, for editing it as damage would. An index opened
# by index_open() with the default connectivity keeps 16 links per upper list
# and 32 on the base level.
file_layout <- function(bytes, connectivity = 16) {
  u32 <- function(at) readBin(bytes[at + 1:4], "integer", size = 4, endian = "little")
  rows <- u32(0)
  cols <- u32(4)
  header <- 8 + rows * cols
  graph <- header + 64
  nodes <- u32(graph)
  levels <- readBin(bytes[graph + 40 + seq_len(2 * nodes)], "integer", n = nodes, size = 2,
                    endian = "little")
  sizes <- 10 + (4 + 8 * connectivity) + levels * (4 + 4 * connectivity)
  list(header = header, records = graph + 40 + 2 * nodes + c(0, cumsum(sizes))[seq_len(nodes)],
       levels = levels)
}

put_u32 <- function(bytes, at, value) {
  bytes[at + 1:4] <- writeBin(as.integer(value), raw(), size = 4, endian = "little")
  bytes
}

put_u64 <- function(bytes, at, value) {
  bytes[at + 1:8] <- c(writeBin(as.integer(value), raw(), size = 4, endian = "little"), as.raw(rep(0, 4)))
  bytes
}

saved_index <- function(directory, count = 60) {
  set.seed(11)
  index <- index_open(directory, dimension = 4)
  index_add(index, seq_len(count), matrix(rnorm(count * 4), ncol = 4), threads = 1)
  index_close(index)
  invisible(file.path(directory, "index.quorvex"))
}

rewrite <- function(path, bytes) writeBin(bytes, path)

test_that("a whole index verifies, saved or not yet saved, loaded or viewed", {
  directory <- scratch_directory()
  fresh <- index_open(directory, dimension = 4)
  unsaved <- index_verify(fresh)
  expect_true(unsaved$ok)
  expect_identical(unsaved$digest, "not checked")
  expect_identical(unsaved$file, NA_character_)
  index_add(fresh, 1:30, matrix(rnorm(120), ncol = 4))
  expect_true(file.exists(file.path(directory, "index.quorvex.digest")))
  for (index in list(fresh, index_view(directory))) {
    result <- index_verify(index)
    expect_s3_class(result, "quorvex_verification")
    expect_true(result$ok)
    expect_identical(result$digest, "matches")
    expect_identical(result$nodes, 30)
    expect_gt(result$links, 30)
    expect_identical(result$fault_count, 0)
    expect_identical(result$unreachable, 0)
    expect_identical(nrow(result$faults), 0L)
    expect_output(print(result), "whole.*the file matches its digest.*30 nodes and .* links walked, no faults")
    overview <- summary(result)
    expect_identical(nrow(overview$faults), 0L)
    expect_output(print(overview), "verdict +whole\n.*faults +0$")
  }
  index_remove(fresh, 1:3)
  expect_true(index_verify(fresh)$ok)
})

test_that("a damaged file is refused by its digest, while a view opens and verify names the damage", {
  damages <- list(
    "one vector byte flipped" = function(bytes) {
      bytes[20] <- xor(bytes[20], as.raw(0x10))
      bytes
    },
    "trailing bytes" = function(bytes) c(bytes, as.raw(rep(0, 16))),
    "a graph link moved to another node" = function(bytes) {
      layout <- file_layout(bytes)
      link <- layout$records[13] + 14
      first <- readBin(bytes[link + 1:4], "integer", size = 4, endian = "little")
      put_u32(bytes, link, (first + 1) %% length(layout$levels))
    }
  )
  for (name in names(damages)) {
    directory <- scratch_directory()
    path <- saved_index(directory)
    rewrite(path, damages[[name]](file_bytes(directory)))
    # The open runs in a child process: whatever a damaged file does, it
    # cannot take this session with it.
    script <- child_script(c(
      sprintf("directory <- %s", deparse(directory)),
      "cat(tryCatch({ index_open(directory); 'opened' }, error = conditionMessage), '\\n')"
    ))
    output <- system2(rscript(), script, stdout = TRUE, stderr = TRUE)
    expect_match(paste(output, collapse = " "), "does not match its digest", fixed = TRUE, info = name)
    expect_match(paste(output, collapse = " "), path, fixed = TRUE, info = name)
    # The routine that opens an index the original way refuses it as well.
    expect_error(routine("new")(4L, directory), "Failed to load index: The file does not match its digest",
                 fixed = TRUE)

    view <- index_view(directory)
    result <- index_verify(view)
    expect_false(result$ok, info = name)
    expect_identical(result$digest, "mismatch", info = name)
    expect_output(print(result), "FAULTY.*DOES NOT MATCH ITS DIGEST")
    index_close(view)

    # The stream's own checks accept the damage: without its digest the
    # file opens, as a file saved by an earlier version would.
    file.remove(file.path(directory, "index.quorvex.digest"))
    reopened <- index_open(directory)
    expect_identical(index_size(reopened), 60L, info = name)
    expect_identical(index_verify(reopened)$digest, "no digest", info = name)
  }
})

test_that("verify finds each fault of a file the stream's checks accept", {
  faults <- list(
    list(name = "self link", fault = "a node links to itself", slot = 4, level = 0L, other = 4,
         edit = function(bytes, layout) put_u32(bytes, layout$records[5] + 14, 4)),
    list(name = "repeated link", fault = "a neighbour list names one node twice", slot = 6, level = 0L,
         edit = function(bytes, layout) {
           list <- layout$records[7] + 10
           bytes[list + 9:12] <- bytes[list + 5:8]
           bytes
         }),
    list(name = "repeated id", fault = "a key is held by more than one node", slot = 9, level = NA_integer_,
         other = 2,
         edit = function(bytes, layout) put_u64(bytes, layout$records[10], 3)),
    list(name = "header count", fault = "a count disagrees with the nodes", slot = 0, level = NA_integer_,
         other = 2, printed = "the nodes give 0, the index or its file 2",
         edit = function(bytes, layout) put_u64(bytes, layout$header + 25, 2))
  )
  for (case in faults) {
    directory <- scratch_directory()
    path <- saved_index(directory)
    bytes <- file_bytes(directory)
    rewrite(path, case$edit(bytes, file_layout(bytes)))
    # A view checks the file's header as well, and opens without the digest check.
    result <- index_verify(index_view(directory))
    expect_false(result$ok, info = case$name)
    expect_identical(result$digest, "mismatch", info = case$name)
    found <- result$faults[result$faults$fault == case$fault, ]
    expect_identical(nrow(found), 1L, info = case$name)
    expect_identical(found$slot, case$slot, info = case$name)
    expect_identical(found$level, case$level, info = case$name)
    if (!is.null(case$other)) expect_identical(found$other, case$other, info = case$name)
    expect_output(print(result), if (is.null(case$printed)) case$fault else case$printed, fixed = TRUE)
    overview <- summary(result)
    expect_identical(overview$faults$count[overview$faults$fault == case$fault], 1L, info = case$name)
    expect_identical(sum(overview$faults$count), nrow(result$faults), info = case$name)
    expect_output(print(overview), sprintf("verdict +FAULTY.*1  %s", case$fault), info = case$name)
  }
})

# Removes every link to `slot` (0-based) from the level-0 lists of the file.
cut_links_to <- function(bytes, layout, slot, connectivity = 16) {
  for (record in layout$records) {
    list <- record + 10
    count <- readBin(bytes[list + 1:4], "integer", size = 4, endian = "little")
    if (count == 0) next
    cells <- readBin(bytes[list + 4 + seq_len(4 * count)], "integer", n = count, size = 4, endian = "little")
    kept <- cells[cells != slot]
    bytes <- put_u32(bytes, list, length(kept))
    for (i in seq_along(kept)) bytes <- put_u32(bytes, list + 4 * i, kept[i])
  }
  bytes
}

test_that("verify reports a node that no search can reach, and searches indeed miss it", {
  directory <- scratch_directory()
  path <- saved_index(directory)
  bytes <- file_bytes(directory)
  layout <- file_layout(bytes)
  cut <- which(layout$levels == 0)[10] - 1
  rewrite(path, cut_links_to(bytes, layout, cut))
  # Without the digest, which the edit no longer matches, the file opens.
  file.remove(file.path(directory, "index.quorvex.digest"))
  index <- index_open(directory, expansion_search = 100)
  result <- index_verify(index)
  expect_false(result$ok)
  expect_identical(result$unreachable, 1)
  expect_identical(result$unreachable_base, 1)
  expect_identical(result$fault_count, 1)
  expect_identical(result$faults$fault, "no search from the entry node reaches a node")
  expect_identical(result$faults$slot, cut)
  expect_identical(result$faults$level, 0L)
  expect_output(print(result), "no search from the entry node reaches 1 node (1 of them on level 0: never found)",
                fixed = TRUE)
  # Its id is the row it was added from; even a search for every vector misses it.
  set.seed(11)
  rows <- matrix(rnorm(60 * 4), ncol = 4)
  found <- index_search(index, rows[cut + 1, ], k = 60)
  expect_false((cut + 1) %in% found$ids)
  expect_identical(sum(!is.na(found$ids)), 59L)
})

test_that("a file left by a crash between the file and its digest opens", {
  directory <- scratch_directory()
  path <- saved_index(directory, count = 10)
  digest_path <- file.path(directory, "index.quorvex.digest")
  old_bytes <- file_bytes(directory)
  old_record <- readLines(digest_path)[2]
  index <- index_open(directory)
  index_add(index, 11:20, matrix(rnorm(40), ncol = 4))
  index_close(index)
  new_bytes <- file_bytes(directory)
  new_record <- readLines(digest_path)[2]
  # A save lists the new record before the old one until its file is in
  # place, so a crash leaves either file with a record that vouches for it.
  writeLines(c("quorvex digest 1", new_record, old_record), digest_path)
  for (state in list(list(bytes = old_bytes, size = 10L), list(bytes = new_bytes, size = 20L))) {
    rewrite(path, state$bytes)
    index <- index_open(directory)
    expect_identical(index_size(index), state$size)
    expect_true(index_verify(index)$ok)
    index_close(index)
  }
  index <- index_open(directory)
  index_add(index, 21, c(1, 2, 3, 4))
  expect_length(readLines(digest_path), 2L)
  expect_true(index_verify(index)$ok)
})

test_that("index_verify() refuses what is not an index", {
  expect_error(index_verify("nope"), "`index`")
})
