# What index_save() leaves behind when it is refused, crashes or meets a
# directory that crashes left untidy, and what verification reports after.

test_that("a forked process cannot save an inherited writer over the opener's newer file", {
  skip_on_os("windows")
  skip_on_cran()
  for (autosave in c(TRUE, FALSE)) {
    directory <- scratch_directory()
    index <- index_open(directory, 2, autosave = autosave)
    index_add(index, 1:100, matrix(runif(200), ncol = 2))
    if (!autosave) index_save(index)
    go <- withr::local_tempfile()
    child <- parallel::mcparallel({
      while (!file.exists(go)) Sys.sleep(0.02)
      tryCatch({ index_save(index); "saved" }, error = conditionMessage)
    })
    index_add(index, 101:200, matrix(runif(200), ncol = 2))
    if (!autosave) index_save(index)
    newer <- file_bytes(directory)
    file.create(go)
    message <- parallel::mccollect(child)[[1]]
    expect_match(message, sprintf("opened for writing by process %d, so process [0-9]+ cannot save it over its file",
                                  Sys.getpid()), info = autosave)
    expect_identical(file_bytes(directory), newer, info = autosave)
    index_close(index)
    expect_identical(index_size(index_open(directory)), 200L, info = autosave)
  }
})

test_that("a crash right after the native save leaves the metric's name beside the new file", {
  skip_on_os("windows")
  vectors <- rbind(c(3, 0), c(0, 4), c(1, 1))
  for (metric in c("euclidean", "cosine")) {
    directory <- scratch_directory()
    script <- child_script(c(
      sprintf("index <- index_open(NULL, 2, metric = %s)", deparse(metric)),
      sprintf("index_add(index, 1:3, %s)", paste(deparse(vectors), collapse = "")),
      # The process ends, as a crash would, at the step after the native save.
      "steps <- as.list(body(index_save))",
      "after <- which(vapply(steps, function(step) any(grepl('cpp_index_save', deparse(step))), logical(1))) + 1L",
      "trace('index_save', at = after, tracer = quote(tools::pskill(Sys.getpid(), tools::SIGKILL)),",
      "      where = asNamespace('davururorir'), print = FALSE)",
      sprintf("davururorir:::index_save(index, %s)", deparse(directory)),
      "cat('not killed\\n')"
    ))
    output <- suppressWarnings(system2(rscript(), script, stdout = TRUE, stderr = TRUE))
    expect_false(any(grepl("not killed", output)), info = metric)
    reopened <- index_open(directory)
    expect_identical(reopened$metric, metric)
    expected <- exact_search(vectors, c(3, 0), k = 2, metric = metric, threads = 1)
    expect_identical(index_search(reopened, c(3, 0), k = 2, threads = 1), expected, info = metric)
    index_close(reopened)
  }
})

test_that("a crash while a save replaces a file of another name leaves that file its own name", {
  skip_on_os("windows")
  for (case in list(list(old = "l2sq", new = "euclidean"), list(old = "euclidean", new = "l2sq"))) {
    directory <- scratch_directory()
    old <- index_open(directory, 16, metric = case$old)
    index_add(old, 1:3, diag(16)[1:3, ])
    index_close(old)
    before <- file_bytes(directory)
    # A file size limit kills the child (SIGXFSZ) while it writes the new file.
    script <- child_script(c(
      sprintf("index <- index_open(NULL, 16, metric = %s)", deparse(case$new)),
      "index_add(index, 1:2000, matrix(runif(32000), ncol = 16), threads = 1)",
      sprintf("index_save(index, %s)", deparse(directory)),
      "cat('not killed\\n')"
    ))
    output <- suppressWarnings(system2("sh", c("-c", shQuote(sprintf("ulimit -f 32; exec %s %s", rscript(), script))),
                                       stdout = TRUE, stderr = TRUE))
    expect_false(any(grepl("not killed", output)), info = case$new)
    expect_identical(file_bytes(directory), before, info = case$new)
    reopened <- index_open(directory)
    expect_identical(reopened$metric, case$old, info = case$new)
    expect_identical(index_search(reopened, diag(16)[2, ], k = 1, threads = 1)$distances, 0, info = case$new)

    # A save that finishes leaves the new name alone.
    replacement <- index_open(NULL, 16, metric = case$new)
    index_add(replacement, 1:5, diag(16)[1:5, ])
    index_close(reopened)
    index_save(replacement, directory)
    expect_identical(readLines(file.path(directory, "index.metric")), case$new, info = case$new)
    expect_identical(index_open(directory)$metric, case$new, info = case$new)
  }
})

test_that("saving an index kept in memory removes the temporary files that crashed saves left", {
  skip_on_os("windows")
  directory <- scratch_directory()
  # A file size limit kills the child (SIGXFSZ) in the middle of its save.
  script <- child_script(c(
    "index <- index_open(NULL, 16)",
    "index_add(index, 1:2000, matrix(runif(32000), ncol = 16), threads = 1)",
    sprintf("index_save(index, %s)", deparse(directory)),
    "cat('not killed\\n')"
  ))
  for (attempt in 1:2) {
    output <- suppressWarnings(system2("sh", c("-c", shQuote(sprintf("ulimit -f 32; exec %s %s", rscript(), script))),
                                       stdout = TRUE, stderr = TRUE))
    expect_false(any(grepl("not killed", output)))
  }
  expect_gte(length(list.files(directory, pattern = "^index\\.quorvex\\.tmp-")), 1L)
  writeLines("notes", file.path(directory, "notes.txt"))

  index <- index_open(NULL, 2)
  index_add(index, 1:3, rbind(c(1, 0), c(0, 1), c(1, 1)))
  index_save(index, directory)
  expect_setequal(list.files(directory), c("index.quorvex", "index.quorvex.digest", "index.metric", "index.lock",
                                           "notes.txt"))
  expect_identical(index_size(index_open(directory)), 3L)
})

test_that("verification and print() say plainly when the saved file or its digest is gone", {
  directory <- scratch_directory()
  index <- index_open(directory, 2)
  index_add(index, 1:3, rbind(c(1, 0), c(0, 1), c(1, 1)))
  expect_true(index_verify(index)$ok)

  file.remove(file.path(directory, "index.quorvex.digest"))
  expect_match(format(index), "its file has no digest (index.quorvex.digest), so its bytes cannot be checked",
               fixed = TRUE)
  unchecked <- index_verify(index)
  expect_identical(unchecked$digest, "no digest")
  expect_match(format(unchecked), "THE FILE HAS NO DIGEST", fixed = TRUE)
  expect_match(format(unchecked), "davururorir.require_digest", fixed = TRUE)
  expect_true(unchecked$ok)
  withr::with_options(list(davururorir.require_digest = TRUE), expect_false(index_verify(index)$ok))
  index_close(index)
  withr::with_options(list(davururorir.require_digest = TRUE), {
    expect_error(index_open(directory), "has no digest (index.quorvex.digest) to check it against", fixed = TRUE)
    expect_error(index_view(directory), "has no digest (index.quorvex.digest) to check it against", fixed = TRUE)
  })
  index <- index_open(directory)
  index_add(index, 4, c(2, 2))
  expect_true(file.exists(file.path(directory, "index.quorvex.digest")), label = "the next save writes a digest")

  file.remove(file.path(directory, "index.quorvex"))
  gone <- index_verify(index)
  expect_false(gone$ok)
  expect_identical(gone$digest, "file missing")
  expect_identical(gone$file, file.path(directory, "index.quorvex"))
  expect_match(format(gone), "FAULTY", fixed = TRUE)
  expect_match(format(gone), "THE SAVED FILE IS GONE", fixed = TRUE)
  index_save(index)
  expect_true(index_verify(index)$ok)
})

test_that("a damaged file with a digest is reported as not matching it, whatever check it trips", {
  directory <- scratch_directory()
  index <- index_open(directory, 4)
  index_add(index, 1:50, matrix(runif(200), ncol = 4))
  index_close(index)
  whole <- file_bytes(directory)
  header <- 8 + 50 * 16 + 1
  damages <- list(
    "the matrix counts" = function(bytes) { bytes[1] <- as.raw(99); bytes },
    "the magic" = function(bytes) { bytes[header] <- as.raw(0); bytes },
    "the last node cut" = function(bytes) bytes[seq_len(length(bytes) - 9)]
  )
  path <- file.path(directory, "index.quorvex")
  for (damage in names(damages)) {
    writeBin(damages[[damage]](whole), path)
    expect_error(index_open(directory), "Failed to load index: The file does not match its digest", fixed = TRUE,
                 info = damage)
    expect_error(index_open(directory), path, fixed = TRUE, info = damage)
  }
  writeBin(whole, path)
  expect_identical(index_size(index_open(directory)), 50L)
})
