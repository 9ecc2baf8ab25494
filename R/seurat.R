#' Neighbours and the shared-neighbour graph of a Seurat object
#'
#' Finds the `k` nearest cells of every cell in a dimensional reduction of a
#' Seurat object with [knn_graph()] and stores what Seurat's
#' `FindNeighbors()` and `RunUMAP()` read: the neighbours as a SeuratObject
#' `Neighbor` named `<assay>.nn`, the k-nearest-neighbour graph as a `Graph`
#' named `<assay>_nn`, and the shared-nearest-neighbour graph as a `Graph`
#' named `<assay>_snn`, where `<assay>` is the reduction's assay. Then
#' `Seurat::FindClusters(object)` clusters on `<assay>_snn` as it would after
#' `FindNeighbors()`, and `Seurat::RunUMAP(object, nn.name = "<assay>.nn")`
#' lays out the cells from the stored neighbours without searching again.
#'
#' The defaults are those of `FindNeighbors()`: 20 neighbours per cell, the
#' cell itself first and counted among them, Euclidean distance over the
#' first 10 dimensions of `"pca"`. The shared-neighbour weight of two cells
#' is the Jaccard index of their neighbour sets, `s / (2k - s)` for `s`
#' shared neighbours, and weights below `prune` (1/15, as in Seurat) are
#' dropped, as Seurat computes it. With neighbours equal to Seurat's exact
#' ones (`nn.method = "rann"`), the graphs, and so the clusters, are equal
#' too. For `RunUMAP()`, whose own search takes 30 neighbours under the
#' cosine distance, `seurat_neighbors(object, k = 30, metric = "cosine")`
#' gives it the same neighbours.
#'
#' The cells are matched by name: the reduction's rows are taken in the
#' object's cell order (a reduction holding other cells is refused), and the
#' `Neighbor` carries those names, which `RunUMAP()` needs for the row names
#' of its layout.
#'
#' @section Keeping the neighbours: Seurat's `subset()` and `merge()` drop
#'   `Neighbor` objects (and `subset()` the cells' rows of each `Graph`), so
#'   call `seurat_neighbors()` again after them rather than reusing the old
#'   neighbours.
#'
#' @param object A Seurat object.
#' @param reduction The name of a dimensional reduction of `object`.
#' @param dims Whole numbers: the columns of the reduction to use.
#' @param k A single whole number from 1: the neighbours per cell, the cell
#'   itself included.
#' @param metric The distance, as for [knn_graph()]: `"euclidean"` by default,
#'   or `"cosine"`.
#' @param prune A single number from 0 to 1: shared-neighbour weights below
#'   it are dropped.
#' @param exact `NULL` (the faster of the graph and brute force, as
#'   [knn_graph()] chooses), `TRUE` for brute force or `FALSE` for the graph.
#' @param threads A whole number from 1: the native threads; by default
#'   `getOption("davururorir.threads")`, else every processor the process
#'   may run on.
#' @param ... Settings of the index, as for [knn_graph()].
#' @return `object`, with `<assay>.nn`, `<assay>_nn` and `<assay>_snn` set.
#' @seealso [as_seurat_neighbor()] to make a `Neighbor` of a [knn_graph()]
#'   result.
#' @examplesIf requireNamespace("SeuratObject", quietly = TRUE)
#' cells <- matrix(rnorm(300 * 10), 300, dimnames = list(paste0("cell", 1:300), paste0("PC_", 1:10)))
#' counts <- Matrix::Matrix(rpois(300 * 5, 3), 5, 300, sparse = TRUE,
#'                          dimnames = list(paste0("gene", 1:5), rownames(cells)))
#' object <- SeuratObject::CreateSeuratObject(counts)
#' object[["pca"]] <- SeuratObject::CreateDimReducObject(cells, key = "PC_", assay = "RNA")
#' object <- seurat_neighbors(object, k = 10, threads = 1)
#' SeuratObject::Graphs(object)
#' SeuratObject::Neighbors(object)
#' @export
seurat_neighbors <- function(object, reduction = "pca", dims = 1:10, k = 20, metric = "euclidean",
                             prune = 1 / 15, exact = NULL, threads = NULL, ...) {
  check_seurat_installed()
  if (!methods::is(object, "Seurat")) {
    stop("`object` must be a Seurat object.", call. = FALSE)
  }
  check_string(reduction, "reduction")
  if (!reduction %in% SeuratObject::Reductions(object)) {
    known <- SeuratObject::Reductions(object)
    stop(sprintf("`reduction`: the object has no reduction \"%s\"; it has %s.", reduction,
                 if (length(known) == 0L) "none" else paste0('"', known, '"', collapse = ", ")), call. = FALSE)
  }
  check_whole(k, "k", minimum = 1)
  if (!is.numeric(prune) || length(prune) != 1L || is.na(prune) || prune < 0 || prune > 1) {
    stop("`prune` must be a single number from 0 to 1.", call. = FALSE)
  }
  metric <- metric_translation(metric)$name
  embeddings <- SeuratObject::Embeddings(object[[reduction]])
  if (!is.numeric(dims) || length(dims) == 0L || anyNA(dims) || any(dims != trunc(dims)) ||
      any(dims < 1) || any(dims > ncol(embeddings))) {
    stop(sprintf("`dims` must be whole numbers from 1 to %d, the columns of the reduction \"%s\".",
                 ncol(embeddings), reduction), call. = FALSE)
  }
  cells <- SeuratObject::Cells(object)
  rows <- reduction_rows(rownames(embeddings), cells, reduction)
  assay <- SeuratObject::DefaultAssay(object[[reduction]])
  graph <- knn_graph(embeddings[rows, dims, drop = FALSE], k = k, metric = metric, include_self = TRUE,
                     threads = threads, exact = exact, ...)
  object[[paste0(assay, ".nn")]] <- as_seurat_neighbor(graph, cells)
  graphs <- seurat_graphs(graph$idx, cells, prune)
  for (name in names(graphs)) {
    SeuratObject::DefaultAssay(graphs[[name]]) <- assay
    object[[paste0(assay, "_", name)]] <- graphs[[name]]
  }
  if (!isTRUE(seurat_notice$shown)) {
    seurat_notice$shown <- TRUE
    message(sprintf(paste0("seurat_neighbors(): Seurat's subset() and merge() drop the neighbours in \"%s.nn\"; ",
                           "call seurat_neighbors() again after them. (Shown once per session.)"), assay))
  }
  object
}

# Whether this session has been told what subset() and merge() drop.
seurat_notice <- new.env(parent = emptyenv())

#' A knn_graph() result as a SeuratObject Neighbor
#'
#' Makes the `Neighbor` object that Seurat's `RunUMAP(nn.name = )` and
#' `FindClusters()` pipelines read, from the neighbours that [knn_graph()]
#' found with `include_self = TRUE`, as Seurat counts the cell itself among
#' its `k` neighbours. Store it in a Seurat object under a name of the form
#' `<assay>.nn`, as `FindNeighbors(return.neighbor = TRUE)` does.
#'
#' @param graph A list of `idx` and `dist` matrices, as [knn_graph()] returns
#'   them, whose rows are the cells in the order of `cells`.
#' @param cells The names of the cells, one per row of `graph`, in the
#'   Seurat object's cell order (`SeuratObject::Cells(object)`); they must be
#'   unique and not missing.
#' @return A SeuratObject `Neighbor`.
#' @seealso [seurat_neighbors()] for the whole route in one call.
#' @examplesIf requireNamespace("SeuratObject", quietly = TRUE)
#' x <- matrix(rnorm(200 * 5), 200)
#' neighbor <- as_seurat_neighbor(knn_graph(x, k = 10, threads = 1), paste0("cell", 1:200))
#' SeuratObject::Indices(neighbor)[1:2, ]
#' @export
as_seurat_neighbor <- function(graph, cells) {
  check_seurat_installed()
  if (!is.list(graph) || !is.matrix(graph$idx) || !is.matrix(graph$dist) ||
      !identical(dim(graph$idx), dim(graph$dist))) {
    stop("`graph` must be a list of `idx` and `dist` matrices of one shape, as knn_graph() returns.",
         call. = FALSE)
  }
  if (!is.character(cells) || length(cells) != nrow(graph$idx) || anyNA(cells) || anyDuplicated(cells) > 0L) {
    stop(sprintf("`cells` must hold %d unique cell names, one per row of `graph`.", nrow(graph$idx)),
         call. = FALSE)
  }
  idx <- graph$idx
  storage.mode(idx) <- "integer"
  if (anyNA(idx) || any(idx < 1L | idx > length(cells))) {
    stop("`graph$idx` must hold row numbers of `graph` only, without missing values.", call. = FALSE)
  }
  dist <- graph$dist
  storage.mode(dist) <- "double"
  methods::new(methods::getClass("Neighbor", where = asNamespace("SeuratObject")),
               nn.idx = unname(idx), nn.dist = unname(dist), cell.names = cells, alg.info = list())
}

check_seurat_installed <- function() {
  if (!requireNamespace("SeuratObject", quietly = TRUE) || !requireNamespace("Matrix", quietly = TRUE)) {
    stop("This function needs the SeuratObject and Matrix packages; install them first.", call. = FALSE)
  }
}

# The rows of a reduction whose row names are `names` that hold the object's
# `cells`, in the object's order.
reduction_rows <- function(names, cells, reduction) {
  if (is.null(names) || anyNA(names) || anyDuplicated(names) > 0L) {
    stop(sprintf("The reduction \"%s\" must name its rows by cell, each once.", reduction), call. = FALSE)
  }
  rows <- match(cells, names)
  if (anyNA(rows) || length(names) != length(cells)) {
    stop(sprintf("The reduction \"%s\" holds other cells than the object (%s): compute it again on this object.",
                 reduction, if (anyNA(rows)) sprintf("cell \"%s\" is missing", cells[which(is.na(rows))[1]])
                            else sprintf("%d rows for %d cells", length(names), length(cells))),
         call. = FALSE)
  }
  rows
}

# The k-nearest-neighbour graph of the neighbour ids `idx` (one row per
# cell, the cell first) and the shared-neighbour graph made from it, whose
# weights are the Jaccard index s / (2k - s) of s shared neighbours, those
# below `prune` dropped.
seurat_graphs <- function(idx, cells, prune) {
  count <- nrow(idx)
  k <- ncol(idx)
  nn <- Matrix::sparseMatrix(i = rep(seq_len(count), k), j = as.vector(idx), x = 1, dims = c(count, count),
                             dimnames = list(cells, cells))
  # The product of two matrices is general (one argument would make it a
  # symmetric one, whose conversion costs as much again).
  shared <- Matrix::tcrossprod(nn, nn)
  weights <- shared@x / (2 * k - shared@x)
  keep <- weights >= prune
  column <- rep.int(seq_len(count), diff(shared@p))
  shared@i <- shared@i[keep]
  shared@x <- weights[keep]
  shared@p <- c(0L, cumsum(tabulate(column[keep], count)))
  dimnames(shared) <- list(cells, cells)
  list(nn = SeuratObject::as.Graph(nn), snn = SeuratObject::as.Graph(shared))
}
