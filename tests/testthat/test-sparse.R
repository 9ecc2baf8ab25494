skip_if_not_installed("Matrix")

# A sparse matrix with empty rows and columns, and its dense twin.
sparse_fixture <- function(rows, columns, seed) {
  sparse <- withr::with_seed(seed, Matrix::rsparsematrix(rows, columns, density = 0.15))
  sparse[2, ] <- 0
  sparse[, 3] <- 0
  list(sparse = methods::as(sparse, "CsparseMatrix"), dense = as.matrix(sparse))
}

test_that("sparse input equals the same matrix densified in every routine that takes rows", {
  data <- sparse_fixture(200, 12, 1)
  queries <- sparse_fixture(15, 12, 2)
  for (scalar in c("f32", "i8")) {
    sparse_index <- index_open(scratch_directory(), dimension = 12, metric = "l2sq", scalar = scalar)
    dense_index <- index_open(scratch_directory(), dimension = 12, metric = "l2sq", scalar = scalar)
    index_add(sparse_index, 1:200, data$sparse)
    index_add(dense_index, 1:200, data$dense)
    expect_identical(index_get(sparse_index, 1:200), index_get(dense_index, 1:200), label = scalar)
    expect_identical(file_bytes(sparse_index$directory), file_bytes(dense_index$directory), label = scalar)
    expect_identical(index_search(sparse_index, queries$sparse, k = 7),
                     index_search(sparse_index, queries$dense, k = 7), label = scalar)
    expect_identical(index_search_radius(sparse_index, queries$sparse, 1.5),
                     index_search_radius(sparse_index, queries$dense, 1.5), label = scalar)
    expect_identical(exact_search(data$sparse, queries$sparse, k = 7, metric = "l2sq", scalar = scalar),
                     exact_search(data$dense, queries$dense, k = 7, metric = "l2sq", scalar = scalar),
                     label = scalar)
    expect_identical(exact_search(data$sparse, queries$dense, metric = "cos", scalar = scalar, radius = 0.5),
                     exact_search(data$dense, queries$sparse, metric = "cos", scalar = scalar, radius = 0.5),
                     label = scalar)
    index_close(sparse_index)
    index_close(dense_index)
  }
})

test_that("knn_graph() of a sparse matrix equals that of the matrix densified", {
  data <- sparse_fixture(150, 10, 5)
  for (exact in c(TRUE, FALSE)) {
    expect_identical(knn_graph(data$sparse, k = 6, exact = exact, threads = 1),
                     knn_graph(data$dense, k = 6, exact = exact, threads = 1), label = exact)
  }
})

test_that("other sparse classes are read as their general double form", {
  data <- sparse_fixture(30, 5, 3)
  index <- index_open(scratch_directory(), dimension = 5, metric = "l2sq", scalar = "f64")
  index_add(index, 1:30, methods::as(data$sparse, "TsparseMatrix"))
  expect_identical(index_get(index, 1:30), unname(data$dense))
  symmetric <- Matrix::forceSymmetric(Matrix::crossprod(data$sparse))
  expect_identical(exact_search(symmetric, symmetric, k = 2, metric = "l2sq"),
                   exact_search(as.matrix(symmetric), as.matrix(symmetric), k = 2, metric = "l2sq"))
  index_close(index)
})

test_that("sparse input is checked as dense input is", {
  data <- sparse_fixture(10, 4, 4)
  bad <- data$sparse
  bad[7, 2] <- Inf
  index <- index_open(scratch_directory(), dimension = 4, metric = "l2sq", scalar = "f16")
  huge <- data$sparse
  huge[5, 4] <- 1e6
  cases <- list(
    list(call = quote(index_add(index, 1:10, bad)), message = "`vectors`: row 7 cannot be stored: it holds Inf (column 2)."),
    list(call = quote(index_add(index, 1:10, huge)), message = "`vectors`: row 5 cannot be stored: 1e+06 is beyond"),
    list(call = quote(index_add(index, 1:9, data$sparse)), message = "one id per row of `vectors`: 9 ids for 10 rows"),
    list(call = quote(index_search(index, Matrix::t(data$sparse))), message = "did you mean t(query)?")
  )
  for (case in cases) expect_error(eval(case$call), case$message, fixed = TRUE)
  expect_identical(index_size(index), 0L)
  index_close(index)
})
