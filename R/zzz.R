# The BiocNeighbors backend extends BiocNeighbors' classes, so it can only be
# defined once BiocNeighbors is loaded. Loading it (and the Bioconductor
# packages under it) here would cost every session seconds and change how it
# takes interrupts, so the backend is defined now when BiocNeighbors is
# loaded already, and otherwise by a hook the moment it loads. The classes
# and methods live in an environment of their own, which, unlike the sealed
# namespace, can still take them after this package has loaded.
bioc_backend_home <- new.env()

.onLoad <- function(libname, pkgname) {
  home <- bioc_backend_home
  if (isNamespaceLoaded("BiocNeighbors")) {
    define_bioc_backend(home)
  } else {
    setHook(packageEvent("BiocNeighbors", "onLoad"), bioc_backend_hook)
  }
}

.onUnload <- function(libpath) {
  event <- packageEvent("BiocNeighbors", "onLoad")
  hooks <- getHook(event)
  kept <- Filter(function(hook) !identical(hook, bioc_backend_hook), hooks)
  if (length(kept) != length(hooks)) setHook(event, kept, "replace")
}

bioc_backend_hook <- function(...) {
  if (!bioc_backend_defined()) define_bioc_backend(bioc_backend_home)
}

bioc_backend_defined <- function() methods::isClass("QuorvexParam", where = bioc_backend_home)
