# Clustered points: radius searches then find many neighbours per query.
clustered <- function(count, dimension, seed) {
  withr::with_seed(seed, {
    centres <- matrix(rnorm(20 * dimension, sd = 4), 20)
    centres[sample(20, count, replace = TRUE), ] + matrix(rnorm(count * dimension), count)
  })
}

# Every row of `dataset` within `radius` of each query, from the full
# ranking of the exact search filtered in R.
filtered_in_r <- function(dataset, queries, radius, metric) {
  ranked <- exact_search(dataset, queries, k = nrow(dataset), metric = metric, threads = 1)
  rows <- seq_len(nrow(queries))
  list(ids = lapply(rows, function(row) ranked$ids[row, ranked$distances[row, ] <= radius]),
       distances = lapply(rows, function(row) ranked$distances[row, ranked$distances[row, ] <= radius]))
}

test_that("the exact mode of every radius search equals the brute-force filter", {
  dataset <- clustered(300, 8, 1)
  queries <- dataset[c(1, 50, 299), ] + 0.1
  cases <- list(list(metric = "l2sq", radius = 8), list(metric = "l2sq", radius = 0),
                list(metric = "euclidean", radius = 2.8), list(metric = "euclidean", radius = 0),
                list(metric = "cosine", radius = 0.05), list(metric = "ip", radius = -0.5 + 1e3))
  for (case in cases) {
    expected <- filtered_in_r(dataset, queries, case$radius, case$metric)
    directory <- scratch_directory()
    index <- index_open(directory, dimension = 8, metric = case$metric)
    index_add(index, seq_len(nrow(dataset)), dataset, threads = 2)
    expect_identical(index_search_radius(index, queries, case$radius, exact = TRUE, threads = 2), expected,
                     label = case$metric)
    expect_identical(exact_search(dataset, queries, metric = case$metric, radius = case$radius, threads = 2),
                     expected, label = case$metric)
    index_close(index)
  }
})

test_that("the graph mode finds nearly every vector within the radius, and only those", {
  dataset <- clustered(3000, 16, 2)
  queries <- dataset[seq(1, 3000, by = 30), ] + withr::with_seed(3, matrix(rnorm(1600, sd = 0.3), 100))
  directory <- scratch_directory()
  index <- index_open(directory, dimension = 16, metric = "l2sq")
  index_add(index, seq_len(nrow(dataset)), dataset, threads = 2)
  for (radius in c(16, 28)) {
    exact <- index_search_radius(index, queries, radius, exact = TRUE)
    found <- index_search_radius(index, queries, radius, expansion = 16)
    expect_gt(mean(lengths(exact$ids)), 5)
    hits <- mapply(function(got, truth) length(intersect(got, truth)), found$ids, exact$ids)
    expect_gte(sum(hits) / sum(lengths(exact$ids)), 0.99)
    expect_true(all(mapply(function(got, truth) all(got %in% truth), found$ids, exact$ids)))
    expect_true(all(vapply(found$distances, function(d) !is.unsorted(d) && all(d <= radius), logical(1))))
  }
  index_close(index)
})

test_that("radius arguments are checked", {
  directory <- scratch_directory()
  index <- index_open(directory, dimension = 2, metric = "l2sq")
  index_add(index, 1:2, rbind(c(0, 0), c(1, 1)))
  cases <- list(
    list(call = quote(index_search_radius(index, c(0, 0))), message = "`radius` is missing"),
    list(call = quote(index_search_radius(index, c(0, 0), -1)), message = "`radius` must be a single number from 0"),
    list(call = quote(index_search_radius(index, c(0, 0), c(1, 2))), message = "`radius` must be a single number"),
    list(call = quote(index_search_radius(index, c(0, 0), NA)), message = "`radius` must be a single number"),
    list(call = quote(index_search_radius(index, c(0, 0), 1, exact = NA)), message = "`exact` must be TRUE or FALSE"),
    list(call = quote(index_search_radius(index, c(0, 0, 0), 1)), message = "`query` must have length 2"),
    list(call = quote(exact_search(diag(2), c(0, 0), radius = -2)), message = "`radius` must be a single number")
  )
  for (case in cases) expect_error(eval(case$call), case$message, fixed = TRUE)
  expect_identical(index_search_radius(index, c(0, 0), 0)$ids, list(1L))
  index_close(index)
})

test_that("a radius search of a data set's own rows makes the frNN object dbscan makes", {
  skip_if_not_installed("dbscan")
  dataset <- clustered(400, 2, 4) / 4
  eps <- 0.3
  index <- index_open(NULL, dimension = 2)
  index_add(index, seq_len(nrow(dataset)), dataset, threads = 1)
  reference <- dbscan::frNN(dataset, eps = eps)
  exact <- as_dbscan_frnn(exact_search(dataset, dataset, radius = eps), eps = eps)
  expect_s3_class(exact, "frNN")
  expect_identical(lapply(exact$id, sort), lapply(reference$id, sort))
  expect_equal(lapply(exact$dist, sort), lapply(reference$dist, sort), tolerance = 1e-6)
  expect_identical(dbscan::dbscan(exact, minPts = 5)$cluster, dbscan::dbscan(dataset, eps = eps, minPts = 5)$cluster)
  graph <- as_dbscan_frnn(index_search_radius(index, dataset, eps), eps = eps)
  expect_false(any(mapply(function(found, point) point %in% found, graph$id, seq_along(graph$id))))
  expect_true(all(mapply(function(found, truth) all(found %in% truth), graph$id, reference$id)))
  expect_gte(sum(lengths(graph$id)) / sum(lengths(reference$id)), 0.99)
  expect_error(as_dbscan_frnn(list(ids = list(1:2), distances = list(0)), eps = 1), "as many distances as ids")
  index_close(index)
})

test_that("a sharded radius search merges the shards into the exact answer", {
  skip_if_not_installed("future")
  skip_if_not_installed("future.apply")
  previous <- future::plan(future::sequential)
  withr::defer(future::plan(previous))
  dataset <- clustered(500, 4, 5)
  queries <- dataset[1:10, ] + 0.05
  sharded <- shards_open(scratch_directory(), shards = 3, dimension = 4, metric = "l2sq")
  shards_add(sharded, seq_len(nrow(dataset)), dataset)
  expected <- filtered_in_r(dataset, queries, 3, "l2sq")
  expect_identical(shards_search_radius(sharded, queries, 3, exact = TRUE), expected)
  found <- shards_search_radius(sharded, queries, 3)
  expect_true(all(mapply(function(got, truth) all(got %in% truth), found$ids, expected$ids)))
})
