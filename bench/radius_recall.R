# The recall of the graph range search against the exact one on Fashion-MNIST,
# the figures of index_search_radius()'s help page. Run from the source tree
# with the package installed: R_LIBS=build/r-library Rscript bench/radius_recall.R
library(davururorir)
source("bench/fashion_mnist.R")
train <- read_idx("train-images-idx3-ubyte.gz")
test <- read_idx("t10k-images-idx3-ubyte.gz", 1000)
index <- index_open(tempfile("fm"), dimension = 784, metric = "l2sq", scalar = "f32")
t0 <- Sys.time(); index_add(index, seq_len(nrow(train)), train, threads = 4, progress = FALSE)
cat("build", format(Sys.time() - t0), "\n")
ranked <- exact_search(train, test, k = 1000, metric = "l2sq", threads = 4)
for (k in c(10, 100, 1000)) {
  radius <- median(ranked$distances[, k])
  exact <- index_search_radius(index, test, radius, exact = TRUE, threads = 4)
  t0 <- Sys.time()
  graph <- index_search_radius(index, test, radius, threads = 4)
  elapsed <- as.double(Sys.time() - t0, units = "secs")
  has <- lengths(exact$ids) > 0
  per_query <- mapply(function(g, e) length(intersect(g, e)) / length(e), graph$ids[has], exact$ids[has])
  total <- sum(mapply(function(g, e) length(intersect(g, e)), graph$ids, exact$ids)) / sum(lengths(exact$ids))
  cat(sprintf("k=%d radius=%.0f mean_found=%.1f queries_with_any=%d mean_recall=%.4f pooled=%.4f min=%.3f graph_s=%.2f\n",
              k, radius, mean(lengths(exact$ids)), sum(has), mean(per_query), total, min(per_query), elapsed))
}
