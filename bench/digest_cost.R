# What the digest beside every saved file costs, on the 60,000 Fashion-MNIST
# training images (784 dimensions, f32, cosine): the time of a save (one
# addition rewrites the whole file), of reopening the index (the load hashes
# every byte it reads), of opening a view (no hashing), and of index_verify()
# on a view (hashes the mapped bytes) and on a writer (reads the file once).
# Reopening is timed with and without the digest file, which shows what the
# check itself costs. Medians of `DIGEST_REPEATS` runs (5 by default).
#
#   R_LIBS=build/r-library Rscript bench/digest_cost.R [index directory]
#
# The directory defaults to a temporary one; an index already there (the
# demo's build/demo/fashion-index, for instance) is used as it is.
library(davururorir)

source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])),
                 "fashion_mnist.R"))
arguments <- commandArgs(trailingOnly = TRUE)
directory <- if (length(arguments) > 0) arguments[1] else file.path(tempdir(), "fashion-index")
repeats <- as.integer(Sys.getenv("DIGEST_REPEATS", "5"))
threads <- as.integer(Sys.getenv("DIGEST_THREADS", getOption("davururorir.threads", parallel::detectCores())))
path <- file.path(directory, "index.quorvex")
digest_path <- paste0(path, ".digest")

# A library without index_verify() (one from before digests) is measured for
# its save and reopening alone, as the baseline.
verifies <- exists("index_verify", envir = asNamespace("davururorir"))

median_seconds <- function(run) {
  median(vapply(seq_len(repeats), function(i) system.time(run(i))[["elapsed"]], numeric(1)))
}

if (!file.exists(path)) {
  images <- read_idx("train-images-idx3-ubyte.gz")
  index <- index_open(directory, ncol(images))
  index_add(index, seq_len(nrow(images)), images, threads = threads)
  index_close(index)
}
cat(sprintf("index file: %s, %.1f MB\n", path, file.size(path) / 1e6))

index <- index_open(directory)
first <- max(index_ids(index)) + 1L
save_seconds <- median_seconds(function(i) index_add(index, first + i, runif(index$dimension)))
verify_writer_seconds <- if (verifies) median_seconds(function(i) index_verify(index)) else NA
index_close(index)

load_seconds <- median_seconds(function(i) index_close(index_open(directory)))
view_seconds <- median_seconds(function(i) index_close(index_view(directory)))
view <- index_view(directory)
verify_view_seconds <- if (verifies) median_seconds(function(i) index_verify(view)) else NA
if (verifies) print(index_verify(view))
index_close(view)

load_without_seconds <- NA
if (file.exists(digest_path)) {
  kept <- readLines(digest_path)
  file.remove(digest_path)
  load_without_seconds <- median_seconds(function(i) index_close(index_open(directory)))
  writeLines(kept, digest_path)
}

cat(sprintf(paste0("save (one addition, whole file rewritten): %.3f s\n",
                   "reopen with the digest check:              %.3f s\n",
                   "reopen without a digest file:              %.3f s\n",
                   "open a view:                               %.4f s\n",
                   "index_verify() on the view:                %.3f s\n",
                   "index_verify() on the writer:              %.3f s\n"),
            save_seconds, load_seconds, load_without_seconds, view_seconds, verify_view_seconds,
            verify_writer_seconds))
