# The Fashion-MNIST reader the R benchmarks and the demo source.
# FASHION_MNIST names the data's directory.

fashion_mnist_directory <- Sys.getenv("FASHION_MNIST", "/usr/share/datasets/fashion-mnist")

# IDX files: a big-endian header (magic, counts, sizes), then unsigned bytes.
# Images come back as a matrix of doubles, one image a row; labels as an
# integer vector. Only the first `count` items are read.
read_idx <- function(name, count = Inf) {
  connection <- gzfile(file.path(fashion_mnist_directory, name), "rb")
  on.exit(close(connection))
  magic <- readBin(connection, "integer", n = 1, size = 4, endian = "big")
  dimensions <- magic %% 256
  sizes <- readBin(connection, "integer", n = dimensions, size = 4, endian = "big")
  rows <- min(sizes[1], count)
  cells <- prod(sizes[-1])
  values <- readBin(connection, "integer", n = rows * cells, size = 1, signed = FALSE)
  if (dimensions > 1) matrix(as.double(values), nrow = rows, byrow = TRUE) else values
}
