# A demonstration of the package on Fashion-MNIST: fill an index with a few
# thousand training images, show the neighbours of some test images with their
# labels, measure recall@10 against exact search, and reopen the directory in a
# fresh R process to show that it answers the same.
library(davururorir)

data_directory <- Sys.getenv("FASHION_MNIST", "/usr/share/datasets/fashion-mnist")
base_count <- as.integer(Sys.getenv("DEMO_BASE_COUNT", "2000"))
query_count <- 100L
labels_text <- c("T-shirt/top", "Trouser", "Pullover", "Dress", "Coat",
                 "Sandal", "Shirt", "Sneaker", "Bag", "Ankle boot")

# IDX files: a big-endian header (magic, counts, sizes), then unsigned bytes.
read_idx <- function(name, count) {
  connection <- gzfile(file.path(data_directory, name), "rb")
  on.exit(close(connection))
  magic <- readBin(connection, "integer", n = 1, size = 4, endian = "big")
  dimensions <- magic %% 256
  sizes <- readBin(connection, "integer", n = dimensions, size = 4, endian = "big")
  cells <- if (dimensions > 1) prod(sizes[-1]) else 1
  values <- readBin(connection, "integer", n = count * cells, size = 1, signed = FALSE)
  if (dimensions > 1) matrix(as.double(values), nrow = count, byrow = TRUE) else values
}

images <- read_idx("train-images-idx3-ubyte.gz", base_count)
tests <- read_idx("t10k-images-idx3-ubyte.gz", query_count)
train_labels <- read_idx("train-labels-idx1-ubyte.gz", base_count)
test_labels <- read_idx("t10k-labels-idx1-ubyte.gz", query_count)

directory <- tempfile("fashion-index")
index <- index_open(directory, ncol(images))
started <- Sys.time()
index_add(index, seq_len(nrow(images)), images, threads = 2)
cat(sprintf("Added %d images in one call on 2 threads in %.1f s (the index file is written once).\n",
            index_size(index), as.numeric(Sys.time() - started, units = "secs")))
print(index)

found <- index_search(index, tests, k = 10)
cat("\nNearest training images of the first five test images:\n")
for (q in 1:5) {
  neighbours <- found$ids[q, 1:5]
  cat(sprintf("  test %d (%s): %s\n", q, labels_text[test_labels[q] + 1],
              paste(sprintf("%d %s", neighbours, labels_text[train_labels[neighbours] + 1]), collapse = ", ")))
}

# Exact cosine neighbours by brute force.
exact <- exact_search(images, tests, k = 10, threads = 2)$ids
recall <- mean(vapply(seq_len(query_count), function(q) length(intersect(found$ids[q, ], exact[q, ])) / 10, 0))
cat(sprintf("\nrecall@10 against exact search over %d queries: %.3f\n", query_count, recall))
agreement <- mean(train_labels[found$ids[, 1]] == test_labels)
cat(sprintf("nearest neighbour has the query's label for %.0f%% of the queries\n", 100 * agreement))

# The writer's lock goes with the handle, so that the fresh process may open it.
index_close(index)
answers <- tempfile(fileext = ".rds")
saveRDS(list(tests = tests, found = found), answers)
script <- tempfile(fileext = ".R")
writeLines(c(
  sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
  "library(davururorir)",
  sprintf("saved <- readRDS(%s)", deparse(answers)),
  sprintf("index <- index_open(%s, %d)", deparse(directory), ncol(images)),
  "cat(identical(index_search(index, saved$tests, k = 10), saved$found))"
), script)
same <- system2(file.path(R.home("bin"), "Rscript"), script, stdout = TRUE)
cat(sprintf("a fresh R process reopening the index directory gives the same answers: %s\n", tail(same, 1)))
unlink(directory, recursive = TRUE)
if (!identical(tail(same, 1), "TRUE")) quit(status = 1)
