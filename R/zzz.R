# The BiocNeighbors backend extends BiocNeighbors' classes, so it is defined
# while this package loads, and only when BiocNeighbors is loaded already:
# loading it (and the Bioconductor packages under it) here would cost every
# session seconds and change how it takes interrupts.
.onLoad <- function(libname, pkgname) {
  if (isNamespaceLoaded("BiocNeighbors")) {
    define_bioc_backend(topenv(environment()))
  }
}
