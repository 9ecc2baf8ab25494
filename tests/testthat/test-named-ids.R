vectors <- rbind(c(1, 0), c(0, 1), c(1, 1), c(2, 2))

# The id kinds a user names things with, four distinct ids of each.
id_kinds <- function() {
  kinds <- list(
    integer = list(ids = c(10L, 20L, 30L, 40L), renamed = 50L),
    character = list(ids = c("AAACCTG-1", "TTTGGTA-1", "caf\u00e9", "doc 7.txt"), renamed = "doc 8.txt")
  )
  if (requireNamespace("bit64", quietly = TRUE)) {
    kinds$integer64 <- list(ids = bit64::as.integer64(c("9007199254740993", "5", "4294967296", "0")),
                            renamed = bit64::as.integer64("9223372036854775807"))
  }
  kinds
}

test_that("every kind of id goes through add, search, remove, rename, compaction, save, reopen and view", {
  for (kind in names(id_kinds())) {
    ids <- id_kinds()[[kind]]$ids
    renamed <- id_kinds()[[kind]]$renamed
    directory <- scratch_directory()
    index <- index_open(directory, dimension = 2, metric = "l2sq")
    index_add(index, ids, vectors)

    found <- index_search(index, rbind(c(1, 0.1), c(2, 2)), k = 2)
    expect_identical(found$ids, rbind(ids[c(1, 3)], ids[c(4, 3)]), label = kind)
    single <- index_search(index, c(0, 1), k = 1, exclude = ids[2])
    expect_identical(single$ids, ids[3], label = kind)
    expect_identical(index_contains(index, ids[c(2, 1)]), c(TRUE, TRUE), label = kind)
    expect_identical(index_get(index, ids[3]), matrix(c(1, 1), 1), label = kind)
    expect_identical(index_search_radius(index, c(1, 1), radius = 0)$ids, list(ids[3]), label = kind)

    expect_equal(index_remove(index, ids[1]), 1, label = kind)
    expect_equal(index_rename(index, ids[2], renamed), 1, label = kind)
    expect_identical(index_contains(index, c(ids[1:2], renamed)), c(FALSE, FALSE, TRUE), label = kind)
    expect_setequal(as.character(index_ids(index)), as.character(c(ids[3:4], renamed)))
    index_compact(index)
    expect_identical(index_search(index, c(0, 1), k = 1)$ids, renamed, label = kind)
    index_close(index)

    for (reader in list(index_view, index_open)) {
      reopened <- reader(directory)
      expect_identical(index_search(reopened, c(0, 1), k = 1)$ids, renamed, label = kind)
      expect_identical(index_contains(reopened, ids[1:3]), c(FALSE, FALSE, TRUE), label = kind)
      index_close(reopened)
    }

    # A removed id comes back, and the copy saved elsewhere names the same.
    index <- index_open(directory)
    index_add(index, ids[1], c(5, 5))
    expect_identical(index_search(index, c(5, 5), k = 1)$ids, ids[1], label = kind)
    copy <- file.path(scratch_directory(), "copy")
    index_save(index, copy)
    index_close(index)
    view <- index_view(copy)
    expect_identical(index_search(view, c(5, 5), k = 1)$ids, ids[1], label = kind)
    index_close(view)
  }
})

test_that("an index kept in memory keeps its names through index_save()", {
  index <- index_open(NULL, dimension = 2)
  index_add(index, c("b", "a"), vectors[1:2, ])
  directory <- file.path(scratch_directory(), "saved")
  index_save(index, directory)
  expect_identical(readLines(file.path(directory, "index.ids")), c("quorvex ids 1 character", "b", "a"))
  reopened <- index_open(directory)
  on.exit(index_close(reopened))
  expect_identical(index_search(reopened, c(0, 1), k = 2)$ids, c("a", "b"))
})

test_that("ids of the wrong kind, missing, empty or repeated are refused with nothing changed", {
  directory <- scratch_directory()
  named <- index_open(directory, dimension = 2)
  on.exit(index_close(named))
  index_add(named, c("a", "b"), vectors[1:2, ])
  numbered <- index_open(NULL, dimension = 2)
  index_add(numbered, 1:2, vectors[1:2, ])
  cases <- list(
    list(numbered, "x", "holds whole-number ids, so character ids cannot be mixed"),
    list(named, 3, "holds character ids .* so whole-number ids cannot be mixed"),
    list(named, c("c", NA), "must not hold missing ids; element 2 is NA"),
    list(named, NA, "must not hold missing ids; element 1 is NA"),
    list(named, c("c", ""), "must not hold empty strings; element 2"),
    list(named, c("c", "line\nbreak"), "must not hold line breaks; element 2"),
    list(named, c("c", "c"), "holds \"c\" twice \\(rows 1 and 2\\)"),
    list(named, c("c", "a"), "id \"a\" \\(row 2\\) is already in the index"),
    list(numbered, 3e9, "give larger ids as bit64::integer64 or as character"),
    list(numbered, list("a", "b"), "must be whole numbers .* character ids or bit64::integer64 ids, not list")
  )
  for (case in cases) {
    expect_error(index_add(case[[1]], case[[2]], vectors[seq_along(case[[2]]), , drop = FALSE]), case[[3]])
  }
  expect_error(index_rename(named, "a", 7), "whole-number ids cannot be mixed")
  expect_error(index_rename(named, c("a", "b"), c("z", "z")), "`to` holds \"z\" twice")
  expect_error(index_rename(named, "a", "b"), "`to`: id \"b\" \\(element 1\\) is already in the index")
  expect_identical(index_ids(named), c("a", "b"))
  expect_identical(index_ids(numbered), 1:2)
  expect_identical(readLines(file.path(directory, "index.ids")), c("quorvex ids 1 character", "a", "b"))
})

test_that("names the index lacks are absent, and factors and encodings name the same ids", {
  index <- index_open(NULL, dimension = 2)
  index_add(index, factor(c("x", "y")), vectors[1:2, ])
  latin1 <- iconv("caf\u00e9", "UTF-8", "latin1")
  index_add(index, latin1, vectors[3, ])
  expect_identical(index_contains(index, c("caf\u00e9", "y", "nowhere")), c(TRUE, TRUE, FALSE))
  expect_equal(index_remove(index, "nowhere"), 0)
  expect_equal(index_rename(index, c("nowhere", "x"), c("p", "q")), 1)
  expect_identical(index_contains(index, c("p", "q", "x")), c(FALSE, TRUE, FALSE))
  expect_identical(index_search(index, c(1, 0), k = 1, exclude = "nowhere")$ids, "q")
})

test_that("integer64 ids take plain whole numbers too", {
  skip_if_not_installed("bit64")
  index <- index_open(NULL, dimension = 2)
  index_add(index, bit64::as.integer64(c("4294967296", "3")), vectors[1:2, ])
  index_add(index, 7, vectors[3, ])
  expect_identical(index_contains(index, c(3, 7, 8)), c(TRUE, TRUE, FALSE))
  expect_identical(index_ids(index), bit64::as.integer64(c("4294967296", "3", "7")))
  expect_error(index_add(index, bit64::as.integer64(-1), vectors[4, ]), "integer64 ids from 0; element 1 is -1")
  expect_error(index_add(index, "x", vectors[4, ]), "holds integer64 ids")
})

test_that("a writer killed between the table of ids and the index file leaves both readable", {
  directory <- scratch_directory()
  index <- index_open(directory, dimension = 2)
  index_add(index, c("a", "b"), vectors[1:2, ])
  index_close(index)
  before <- file_bytes(directory)
  child <- spawn_child(c(
    sprintf("index <- index_open(%s)", deparse(directory)),
    "trace('write_id_table', exit = quote({ ready(); Sys.sleep(120) }),",
    "      where = asNamespace('davururorir'), print = FALSE)",
    "index_add(index, c('c', 'd'), rbind(c(1, 1), c(2, 2)))"
  ))
  tools::pskill(child$pid, tools::SIGKILL)
  Sys.sleep(0.5)
  # The grown table is on disk, the index file is the one before.
  expect_identical(file_bytes(directory), before)
  expect_identical(readLines(file.path(directory, "index.ids"))[-1], c("a", "b", "c", "d"))
  writeLines("half a table", file.path(directory, "index.ids.tmp-4242"))
  reopened <- index_open(directory)
  on.exit(index_close(reopened))
  expect_false(file.exists(file.path(directory, "index.ids.tmp-4242")))
  expect_identical(index_ids(reopened), c("a", "b"))
  expect_identical(index_contains(reopened, c("c", "d")), c(FALSE, FALSE))
  index_add(reopened, c("d", "c"), rbind(c(2, 2), c(1, 1)))
  expect_identical(index_search(reopened, c(2, 2), k = 2)$ids, c("d", "c"))
})

test_that("a table that does not fit its index file, or is damaged, is refused", {
  directory <- scratch_directory()
  index <- index_open(directory, dimension = 2)
  index_add(index, c("a", "b", "c"), vectors[1:3, ])
  index_close(index)
  table <- file.path(directory, "index.ids")
  writeLines(c("quorvex ids 1 character", "a"), table)
  expect_error(index_open(directory), "names 1 id, but the index file beside it holds key 2")
  expect_error(index_view(directory), "do not belong together")
  writeLines(c("quorvex ids 1 character", "a", "a", "b"), table)
  expect_error(index_open(directory), "is damaged")
  writeLines(c("quorvex ids 9 character", "a", "b", "c"), table)
  expect_error(index_view(directory), "is damaged")
  # The refusals released the directory.
  writeLines(c("quorvex ids 1 character", "a", "b", "c"), table)
  reopened <- index_open(directory)
  expect_identical(index_ids(reopened), c("a", "b", "c"))
  index_close(reopened)
})

test_that("an index with names is not saved over another index", {
  named <- index_open(NULL, dimension = 2)
  index_add(named, "a", vectors[1, ])
  directory <- scratch_directory()
  other <- index_open(directory, dimension = 2)
  index_add(other, 1L, vectors[2, ])
  index_close(other)
  before <- file_bytes(directory)
  expect_error(index_save(named, directory), "holds an index already")
  expect_identical(file_bytes(directory), before)
  expect_false(file.exists(file.path(directory, "index.ids")))
})

test_that("a sharded index routes, finds, merges and removes names and integer64 ids", {
  skip_if_not_installed("future.apply")
  for (kind in setdiff(names(id_kinds()), "integer")) {
    ids <- id_kinds()[[kind]]$ids
    sharded <- shards_open(scratch_directory(), shards = 3, dimension = 2, metric = "l2sq")
    shards_add(sharded, ids, vectors)
    routes <- shards_route(sharded, ids)
    expect_true(all(routes %in% 1:3), label = kind)
    if (kind == "integer64") expect_identical(routes, as.integer(ids %% 3L) + 1L)
    queries <- rbind(c(1, 0.1), c(2, 1.9))
    truth <- exact_search(vectors, queries, k = 3, metric = "l2sq", threads = 1)
    expected <- ids[as.vector(truth$ids)]
    dim(expected) <- dim(truth$ids)
    expect_identical(shards_search(sharded, queries, k = 3)$ids, expected, label = kind)
    expect_identical(shards_exact_search(sharded, queries, k = 3)$ids, expected, label = kind)
    expect_identical(shards_search_radius(sharded, c(2, 2), radius = 2.5)$ids[[1]], ids[c(4, 3)], label = kind)
    expect_identical(shards_remove(sharded, ids[1:2]), 2)
    expect_identical(shards_contains(sharded, ids), c(FALSE, FALSE, TRUE, TRUE), label = kind)
  }
})

test_that("index_tune() takes the true neighbours in the index's ids", {
  for (kind in names(id_kinds())) {
    ids <- id_kinds()[[kind]]$ids
    index <- index_open(NULL, dimension = 2, metric = "l2sq")
    index_add(index, ids, vectors)
    truth <- ids[c(1, 4, 3, 3)]
    dim(truth) <- c(2, 2)
    tuning <- index_tune(index, rbind(c(1, 0.1), c(2, 2)), k = 2, expansions = 16, truth = truth)
    expect_identical(tuning$recall, 1, label = kind)
  }
})

test_that("print() and summary() name the kind of ids", {
  named <- index_open(NULL, dimension = 2)
  index_add(named, c("a", "b"), vectors[1:2, ])
  expect_output(print(named), "storage f32, character ids")
  expect_identical(summary(named)$ids, "character")
  numbered <- index_open(NULL, dimension = 2)
  expect_identical(summary(numbered)$ids, "integer")
  expect_no_match(format(numbered), " ids\n")
})
