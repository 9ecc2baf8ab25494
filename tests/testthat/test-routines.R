# The registered routines called directly: their conversions and messages are
# what the R functions rely on.

test_that("arguments convert in the documented order and with the documented messages", {
  directory <- scratch_directory()
  handle <- routine("new")(2L, directory)
  add <- routine("add")
  expect_error(add(handle, 1L, c(1L, 2L)), "Invalid input type, expected 'double' actual 'integer'", fixed = TRUE)
  expect_error(add(handle, "x", c(1L, 2L)), "expected 'double' actual 'integer'", fixed = TRUE)
  expect_error(add(handle, 2.5, c(1, 2)), "Expected single integer value", fixed = TRUE)
  expect_error(add(handle, NA, c(1, 2)), "ID must be non-negative", fixed = TRUE)
  expect_error(add(handle, -1L, c(1, 2)), "ID must be non-negative", fixed = TRUE)
  expect_error(add(handle, -1L, c(1, 2, 3)), "Vector length (3) does not match index dimension (2)", fixed = TRUE)
  add(handle, 3, c(1, 2))
  expect_identical(routine("size")(handle), 1L)
  expect_error(routine("new")(2L, c("a", "b")), "Expected string vector of length 1", fixed = TRUE)
  expect_error(routine("new")(2.5, c("a", "b")), "Expected string vector of length 1", fixed = TRUE)
  expect_error(routine("new")(0L, directory), "Dimension must be positive", fixed = TRUE)
  expect_error(routine("new")(-3L, directory), "Dimension must be positive", fixed = TRUE)
})

test_that("errors carry no call", {
  directory <- scratch_directory()
  condition <- tryCatch(routine("new")(0L, directory), error = identity)
  expect_null(conditionCall(condition))
})

test_that("handle checks come first", {
  search <- routine("search")
  expect_error(routine("size")(NULL), "Index pointer is NULL", fixed = TRUE)
  expect_error(routine("size")(1L), "Expected external pointer", fixed = TRUE)
  expect_error(search(methods::new("externalptr"), c(1, 2), 1L), "Index has been freed or is invalid", fixed = TRUE)
})

test_that("the search routine checks k and the query shape", {
  directory <- scratch_directory()
  handle <- routine("new")(3L, directory)
  search <- routine("search")
  expect_error(search(handle, c(1, 2, 3), 0L), "k must be positive", fixed = TRUE)
  expect_error(search(handle, "not checked yet", 0L), "k must be positive", fixed = TRUE)
  expect_error(search(handle, matrix(1, 2, 4), 1L), "Query dimension (4) does not match index dimension (3)", fixed = TRUE)
  expect_error(search(handle, c(1, 2, 3, 4), 1L), "Query dimension (4) does not match index dimension (3)", fixed = TRUE)
  expect_error(search(handle, c(1L, 2L, 3L), 1L))
  result <- search(handle, c(1, 2, 3), 2L)
  expect_identical(result$ids, c(NA_integer_, NA_integer_))
})

test_that("a new index is granted 2048 entries and grows by doubling", {
  directory <- scratch_directory()
  handle <- routine("new")(1L, directory)
  add <- routine("add")
  for (id in 0:2047) add(handle, id, as.double(id %% 7 + 1))
  expect_identical(routine("size")(handle), 2048L)
  add(handle, 2048L, 1)
  expect_identical(routine("size")(handle), 2049L)
})

test_that("routines cannot be called by name", {
  expect_error(.Call("_davururorir_cpp_index_size", NULL, PACKAGE = "davururorir"))
})

test_that("an index dropped by R is finalized and its file stays loadable", {
  directory <- scratch_directory()
  local({
    handle <- routine("new")(2L, directory)
    routine("add")(handle, 1L, c(1, 2))
  })
  invisible(gc())
  handle <- routine("new")(2L, directory)
  expect_identical(routine("size")(handle), 1L)
  restored <- unserialize(serialize(handle, NULL))
  expect_error(routine("add")(restored, 2L, c(1, 2)), "Index has been freed or is invalid", fixed = TRUE)
})
