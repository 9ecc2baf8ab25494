skip_if_not_installed("Seurat")
skip_if_not_installed("SeuratObject")
skip_if_not_installed("Matrix")

# A Seurat object of simulated cells around a few centres, with a "pca"
# reduction whose rows are the cells.
simulated_cells <- function(count = 500, dimensions = 12, seed = 7) {
  withr::with_seed(seed, {
    centres <- matrix(rnorm(6 * dimensions, sd = 4), 6)
    embeddings <- centres[sample(6, count, replace = TRUE), ] + matrix(rnorm(count * dimensions), count)
    cells <- sprintf("cell%03d", seq_len(count))
    dimnames(embeddings) <- list(cells, paste0("PC_", seq_len(dimensions)))
    counts <- Matrix::Matrix(rpois(count * 8, 2), 8, count, sparse = TRUE,
                             dimnames = list(paste0("gene", 1:8), cells))
    object <- suppressWarnings(SeuratObject::CreateSeuratObject(counts))
    object[["pca"]] <- SeuratObject::CreateDimReducObject(embeddings, key = "PC_", assay = "RNA")
    object
  })
}

test_that("seurat_neighbors() gives FindClusters() the clusters of Seurat's exact neighbours", {
  object <- simulated_cells()
  seurat_notice$shown <- FALSE
  expect_message(ours <- seurat_neighbors(object, dims = 1:10, threads = 2),
                 "Seurat's subset() and merge() drop the neighbours in \"RNA.nn\"", fixed = TRUE)
  expect_no_message(seurat_neighbors(object, dims = 1:10, threads = 2))
  theirs <- Seurat::FindNeighbors(object, dims = 1:10, nn.method = "rann", verbose = FALSE)
  expect_setequal(c("RNA_nn", "RNA_snn"), SeuratObject::Graphs(ours))
  expect_identical(SeuratObject::Neighbors(ours), "RNA.nn")
  for (name in c("RNA_nn", "RNA_snn")) {
    expect_equal(methods::as(ours[[name]], "dgCMatrix"), methods::as(theirs[[name]], "dgCMatrix"), label = name)
    expect_identical(SeuratObject::DefaultAssay(ours[[name]]), "RNA")
  }
  neighbor <- ours[["RNA.nn"]]
  expect_identical(SeuratObject::Cells(neighbor), SeuratObject::Cells(object))
  expect_identical(unname(SeuratObject::Indices(neighbor)[, 1]), seq_len(ncol(object)))
  expect_identical(dim(SeuratObject::Distances(neighbor)), c(ncol(object), 20L))
  clusters <- function(x) Seurat::FindClusters(x, graph.name = "RNA_snn", verbose = FALSE)$seurat_clusters
  expect_identical(clusters(ours), clusters(theirs))
})

test_that("seurat_neighbors() takes the reduction's rows by cell name and refuses other cells", {
  object <- simulated_cells(count = 200)
  expected <- seurat_neighbors(object, dims = 1:5, k = 10, threads = 1)[["RNA_snn"]]
  shuffled <- object
  embeddings <- SeuratObject::Embeddings(object[["pca"]])
  order <- withr::with_seed(1, sample(nrow(embeddings)))
  shuffled[["pca"]] <- SeuratObject::CreateDimReducObject(embeddings[order, ], key = "PC_", assay = "RNA")
  expect_equal(seurat_neighbors(shuffled, dims = 1:5, k = 10, threads = 1)[["RNA_snn"]], expected)

  cases <- list(
    list(call = quote(seurat_neighbors(object, reduction = "umap")), message = "has no reduction \"umap\""),
    list(call = quote(seurat_neighbors(object, dims = 1:40)), message = "`dims` must be whole numbers from 1 to 12"),
    list(call = quote(seurat_neighbors(object, k = 0)), message = "`k` must be a single whole number"),
    list(call = quote(seurat_neighbors(object, prune = 2)), message = "`prune` must be a single number"),
    list(call = quote(seurat_neighbors(object, metric = "l2")), message = "did you mean \"euclidean\"?"),
    list(call = quote(seurat_neighbors(embeddings)), message = "`object` must be a Seurat object."),
    list(call = quote(as_seurat_neighbor(knn_graph(embeddings, k = 3, threads = 1), rownames(embeddings)[-1])),
         message = "`cells` must hold 200 unique cell names")
  )
  for (case in cases) expect_error(eval(case$call), case$message, fixed = TRUE)
  # Seurat refuses to add such a reduction, but a reduction carried over in
  # the slot by hand holds the cells it was computed on.
  reduction <- object[["pca"]]
  object <- subset(object, cells = SeuratObject::Cells(object)[-1])
  object@reductions$pca <- reduction
  expect_error(seurat_neighbors(object, dims = 1:5), "holds other cells than the object (200 rows for 199 cells)",
               fixed = TRUE)
})

test_that("RunUMAP() lays the cells out from the stored neighbours, named by cell", {
  skip_if_not_installed("uwot")
  object <- seurat_neighbors(simulated_cells(count = 300), k = 30, metric = "cosine", threads = 1)
  object <- suppressWarnings(Seurat::RunUMAP(object, nn.name = "RNA.nn", n.epochs = 20, verbose = FALSE))
  layout <- SeuratObject::Embeddings(object[["umap"]])
  expect_identical(rownames(layout), SeuratObject::Cells(object))
  expect_true(all(is.finite(layout)))
})
