.onLoad <- function(libname, pkgname) {
  if (requireNamespace("BiocNeighbors", quietly = TRUE)) {
    define_bioc_backend(topenv(environment()))
  }
}
