# Measures this package where single-cell users meet it, each way in an R
# process of its own (time, recall and peak resident memory):
# - Seurat: the neighbours and shared-neighbour graph of simulated cells
#   (R_ECOSYSTEM_CELLS of them, 20,000 by default, 30 principal components,
#   k = 20) from FindNeighbors() with nn.method "rann" (exact) and "annoy",
#   and from seurat_neighbors() at its defaults and through the graph:
#   seconds, recall@20 against exact search, and the adjusted Rand index of
#   FindClusters() on each graph against the clusters on rann's.
# - BiocNeighbors: findKNN() (k = 10) of the 60,000 Fashion-MNIST training
#   images reduced to 50 principal components, queryKNN() of the 10,000 test
#   images and findNeighbors() of the first 10,000 training images at the
#   median distance to their 10th neighbour, through QuorvexParam() (the
#   graph, exact = TRUE, and exact_range = FALSE for the range search's
#   graph walk), HnswParam(), AnnoyParam(), KmknnParam() and
#   ExhaustiveParam() (which has no range search), on R_ECOSYSTEM_THREADS
#   threads (8 by default; BiocParallel's MulticoreParam for the others,
#   whose forked workers' memory is not in the parent's peak): seconds,
#   recall against exact search, peak resident memory.
#   Rscript bench/ecosystem_bench.R [RESULTS_DIRECTORY]
# R_ECOSYSTEM_SEURAT=0 or R_ECOSYSTEM_BIOC=0 leaves out a part. Writes
# r-ecosystem.{md,csv}.

bench_directory <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1]))
source(file.path(bench_directory, "fashion_mnist.R"))
source(file.path(bench_directory, "measures.R"))
cell_count <- as.integer(Sys.getenv("R_ECOSYSTEM_CELLS", "20000"))
threads <- as.integer(Sys.getenv("R_ECOSYSTEM_THREADS", "8"))
seurat_part <- Sys.getenv("R_ECOSYSTEM_SEURAT", "1") != "0"
bioc_part <- Sys.getenv("R_ECOSYSTEM_BIOC", "1") != "0"
seurat_ways <- c("rann", "annoy", "seurat_neighbors", "seurat_neighbors_graph")
bioc_ways <- c("QuorvexParam", "QuorvexParam_exact", "QuorvexParam_walk", "HnswParam", "AnnoyParam", "KmknnParam", "KmknnParam_serial",
               "ExhaustiveParam")
bioc_tasks <- c("findKNN", "queryKNN", "findNeighbors")
bioc_k <- 10L
range_rows <- 10000L

# The adjusted Rand index of two clusterings of the same cells.
adjusted_rand <- function(a, b) {
  counts <- table(a, b)
  pairs <- sum(choose(counts, 2))
  rows <- sum(choose(rowSums(counts), 2))
  columns <- sum(choose(colSums(counts), 2))
  expected <- rows * columns / choose(sum(counts), 2)
  (pairs - expected) / ((rows + columns) / 2 - expected)
}

# The share of the neighbour pairs of `truth` (one row of ids per point, or
# one vector per point) that `found` holds too.
pair_recall <- function(found, truth) {
  rows <- function(x) if (is.matrix(x)) lapply(seq_len(nrow(x)), function(row) x[row, ]) else x
  found <- rows(found)
  truth <- rows(truth)
  sum(mapply(function(f, t) length(intersect(f, t)), found, truth)) / sum(lengths(truth))
}

# ---- data, made once by the parent ------------------------------------------

simulated_cells <- function(count) {
  set.seed(20)
  centres <- matrix(rnorm(12 * 30, sd = 2.5), 12)
  spread <- runif(12, 0.6, 1.4)
  cluster <- sample(12, count, replace = TRUE)
  embeddings <- centres[cluster, ] + matrix(rnorm(count * 30), count) * spread[cluster]
  dimnames(embeddings) <- list(sprintf("cell%05d", seq_len(count)), paste0("PC_", 1:30))
  embeddings
}

# Fashion-MNIST's training and test images projected on the 50 leading
# principal components of the training images.
fashion_components <- function() {
  train <- read_idx("train-images-idx3-ubyte.gz")
  test <- read_idx("t10k-images-idx3-ubyte.gz")
  centre <- colMeans(train)
  train <- sweep(train, 2, centre)
  rotation <- eigen(crossprod(train) / (nrow(train) - 1), symmetric = TRUE)$vectors[, 1:50]
  list(train = train %*% rotation, test = sweep(test, 2, centre) %*% rotation)
}

make_data <- function(work) {
  library(davururorir)
  if (seurat_part) {
    cells <- simulated_cells(cell_count)
    truth <- exact_search(cells, cells, k = 20, scalar = "f64", threads = threads)$ids
    saveRDS(list(cells = cells, truth = truth), file.path(work, "cells.rds"))
  }
  if (bioc_part) {
    data <- fashion_components()
    own <- exact_search(data$train, data$train, k = bioc_k + 1L, scalar = "f64", threads = threads)
    query <- exact_search(data$train, data$test, k = bioc_k, scalar = "f64", threads = threads)
    rows <- seq_len(range_rows)
    threshold <- stats::median(own$distances[rows, bioc_k + 1L])
    within <- exact_search(data$train, data$train[rows, ], radius = threshold, scalar = "f64", threads = threads)
    saveRDS(list(data = data, find = t(apply(own$ids, 1, function(ids) ids[-match(ids[1], ids)])),
                 query = query$ids, threshold = threshold, range = within$ids),
            file.path(work, "fashion.rds"))
  }
}

# ---- the work of one child ----------------------------------------------------

run_seurat <- function(way, work, output) {
  suppressPackageStartupMessages({library(Seurat); library(davururorir)})
  data <- readRDS(file.path(work, "cells.rds"))
  counts <- Matrix::Matrix(0, 2, nrow(data$cells), sparse = TRUE,
                           dimnames = list(c("gene1", "gene2"), rownames(data$cells)))
  object <- suppressWarnings(CreateSeuratObject(counts))
  object[["pca"]] <- CreateDimReducObject(data$cells, key = "PC_", assay = "RNA")
  invisible(gc())
  reset_peak()
  time <- seconds(object <- switch(way,
    rann = FindNeighbors(object, dims = 1:30, nn.method = "rann", verbose = FALSE),
    annoy = FindNeighbors(object, dims = 1:30, nn.method = "annoy", verbose = FALSE),
    seurat_neighbors = suppressMessages(seurat_neighbors(object, dims = 1:30, threads = threads)),
    seurat_neighbors_graph = suppressMessages(seurat_neighbors(object, dims = 1:30, exact = FALSE,
                                                              threads = threads))))
  peak <- memory_of_process()[["peak"]]
  nn <- methods::as(object[["RNA_nn"]], "TsparseMatrix")
  found <- split(nn@j + 1L, factor(nn@i + 1L, levels = seq_len(nrow(nn))))
  clusters <- FindClusters(object, graph.name = "RNA_snn", verbose = FALSE)$seurat_clusters
  if (way == "rann") saveRDS(clusters, file.path(work, "rann-clusters.rds"))
  reference <- readRDS(file.path(work, "rann-clusters.rds"))
  saveRDS(data.frame(part = "Seurat", task = "FindNeighbors", way = way,
                     threads = if (way %in% c("rann", "annoy")) 1L else threads, seconds = time,
                     recall = pair_recall(found, data$truth), ari = adjusted_rand(clusters, reference),
                     peak_bytes = peak), output)
}

bioc_param <- function(way) {
  switch(way,
    QuorvexParam = davururorir::QuorvexParam(),
    QuorvexParam_exact = davururorir::QuorvexParam(exact = TRUE),
    QuorvexParam_walk = davururorir::QuorvexParam(exact_range = FALSE),
    HnswParam = BiocNeighbors::HnswParam(),
    AnnoyParam = BiocNeighbors::AnnoyParam(),
    KmknnParam = , KmknnParam_serial = BiocNeighbors::KmknnParam(),
    ExhaustiveParam = BiocNeighbors::ExhaustiveParam())
}

run_bioc <- function(way, task, work, output) {
  suppressPackageStartupMessages({library(BiocNeighbors); library(davururorir)})
  fashion <- readRDS(file.path(work, "fashion.rds"))
  train <- fashion$data$train
  test <- fashion$data$test
  serial <- threads == 1L || way == "KmknnParam_serial"
  parallel <- if (serial) BiocParallel::SerialParam() else BiocParallel::MulticoreParam(threads)
  param <- bioc_param(way)
  invisible(gc())
  reset_peak()
  found <- NULL
  time <- seconds(found <- switch(task,
    findKNN = findKNN(train, k = bioc_k, BNPARAM = param, BPPARAM = parallel, get.distance = FALSE)$index,
    queryKNN = queryKNN(train, test, k = bioc_k, BNPARAM = param, BPPARAM = parallel, get.distance = FALSE)$index,
    findNeighbors = findNeighbors(train, threshold = fashion$threshold, subset = seq_len(range_rows),
                                  BNPARAM = param, BPPARAM = parallel, get.distance = FALSE)$index))
  peak <- memory_of_process()[["peak"]]
  truth <- switch(task, findKNN = fashion$find, queryKNN = fashion$query, findNeighbors = fashion$range)
  saveRDS(data.frame(part = "BiocNeighbors", task = task, way = way, threads = if (serial) 1L else threads,
                     seconds = time,
                     recall = pair_recall(found, truth), ari = NA_real_, peak_bytes = peak), output)
}

# ---- the parent -----------------------------------------------------------------

write_markdown <- function(results, path) {
  lines <- c(sprintf("# R ecosystem: Seurat and BiocNeighbors (%s, %d threads where the way takes them)",
                     format(Sys.Date()), threads), "",
             paste("Each way in an R process of its own; peak resident memory counted from after the data were",
                   "read. The machine is shared with other work, so compare the seconds within one run."), "",
             "| part | task | way | threads | seconds | recall | ARI vs rann | peak MiB |",
             "|---|---|---|--:|--:|--:|--:|--:|")
  for (row in seq_len(nrow(results))) {
    r <- results[row, ]
    lines <- c(lines, sprintf("| %s | %s | %s | %d | %.2f | %.4f | %s | %.0f |", r$part, r$task, r$way, r$threads,
                              r$seconds, r$recall, if (is.na(r$ari)) "" else sprintf("%.4f", r$ari),
                              r$peak_bytes / 2^20))
  }
  writeLines(lines, path)
}

arguments <- commandArgs(trailingOnly = TRUE)
if (length(arguments) > 0 && arguments[1] == "--child") {
  if (arguments[2] == "data") make_data(arguments[3])
  else if (arguments[2] == "seurat") run_seurat(arguments[3], arguments[4], arguments[5])
  else run_bioc(arguments[3], arguments[4], arguments[5], arguments[6])
} else {
  results_directory <- if (length(arguments) > 0) arguments[1] else "bench/results"
  dir.create(results_directory, recursive = TRUE, showWarnings = FALSE)
  work <- tempfile("r-ecosystem")
  dir.create(work)
  on.exit(unlink(work, recursive = TRUE))
  message("data and exact neighbours")
  run_child("data", work)
  results <- list()
  for (way in if (seurat_part) seurat_ways else character()) {
    message("Seurat, ", way)
    output <- file.path(work, paste0("seurat-", way, ".rds"))
    run_child("seurat", way, work, output)
    results[[length(results) + 1L]] <- readRDS(output)
  }
  for (task in if (bioc_part) bioc_tasks else character()) {
    for (way in bioc_ways) {
      # Only Kmknn (of these) searches ranges; the walk differs from the
      # default only there.
      if (task == "findNeighbors" && way %in% c("ExhaustiveParam", "HnswParam", "AnnoyParam")) next
      # KmknnParam's range search on forked workers misses most pairs (in
      # BiocNeighbors 1.16), so it runs once more on one.
      if (task != "findNeighbors" && way %in% c("QuorvexParam_walk", "KmknnParam_serial")) next
      message("BiocNeighbors, ", task, ", ", way)
      output <- file.path(work, sprintf("bioc-%s-%s.rds", task, way))
      run_child("bioc", way, task, work, output)
      results[[length(results) + 1L]] <- readRDS(output)
    }
  }
  results <- do.call(rbind, results)
  write.csv(cbind(date = format(Sys.Date()), results), file.path(results_directory, "r-ecosystem.csv"),
            row.names = FALSE)
  write_markdown(results, file.path(results_directory, "r-ecosystem.md"))
  message("wrote ", file.path(results_directory, "r-ecosystem.{md,csv}"))
}
