# A demonstration of the package on the whole of Fashion-MNIST: index the
# 60,000 training images in one threaded call, search the 10,000 test images,
# measure recall@10 against exact search, show the labels of a few
# neighbours, tune the search expansion over 1,000 test images and plot it,
# and open the directory as a read-only view in a fresh R process.
library(davururorir)

source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])),
                 "..", "bench", "fashion_mnist.R"))
output_directory <- Sys.getenv("DEMO_OUTPUT", file.path(tempdir(), "demo"))
# The package's own default: the processors this process may run on, which
# a container or an affinity mask may hold below the machine's count.
threads <- getOption("davururorir.threads", davururorir:::default_threads())
labels_text <- c("T-shirt/top", "Trouser", "Pullover", "Dress", "Coat",
                 "Sandal", "Shirt", "Sneaker", "Bag", "Ankle boot")

say <- function(...) {
  cat(sprintf(...), "\n", sep = "")
  flush(stdout())
}
seconds_since <- function(started) as.numeric(Sys.time() - started, units = "secs")

say("Reading Fashion-MNIST from %s ...", fashion_mnist_directory)
images <- read_idx("train-images-idx3-ubyte.gz")
tests <- read_idx("t10k-images-idx3-ubyte.gz")
train_labels <- read_idx("train-labels-idx1-ubyte.gz")
test_labels <- read_idx("t10k-labels-idx1-ubyte.gz")
say("  %s training and %s test images of %d pixels", format(nrow(images), big.mark = ","),
    format(nrow(tests), big.mark = ","), ncol(images))

dir.create(output_directory, recursive = TRUE, showWarnings = FALSE)
directory <- file.path(output_directory, "fashion-index")
unlink(directory, recursive = TRUE)
index <- index_open(directory, ncol(images))
say("\nAdding the training images in one index_add() call on %d threads ...", threads)
started <- Sys.time()
index_add(index, seq_len(nrow(images)), images, threads = threads, progress = TRUE)
say("  added %s images in %.1f s; the index file was written once, %.0f MB",
    format(index_size(index), big.mark = ","), seconds_since(started),
    file.size(file.path(directory, "index.quorvex")) / 1e6)
print(index)

say("\nSearching the %s test images for 10 neighbours each ...", format(nrow(tests), big.mark = ","))
started <- Sys.time()
found <- index_search(index, tests, k = 10, threads = threads)
elapsed <- seconds_since(started)
say("  %.2f s, %s queries per second", elapsed, format(round(nrow(tests) / elapsed), big.mark = ","))

say("\nNearest training images of the first five test images:")
for (q in 1:5) {
  neighbours <- found$ids[q, 1:4]
  say("  test %d (%s): %s", q, labels_text[test_labels[q] + 1],
      paste(sprintf("%d %s", neighbours, labels_text[train_labels[neighbours] + 1]), collapse = ", "))
}
agreement <- mean(train_labels[found$ids[, 1]] == test_labels)
say("  the nearest neighbour has the query's label for %.1f%% of the test images", 100 * agreement)

say("\nExact search of the same neighbours by brute force (%s distances) ...",
    format(nrow(images) * nrow(tests), big.mark = ","))
started <- Sys.time()
exact <- exact_search(images, tests, k = 10, threads = threads)
say("  %.1f s", seconds_since(started))
recall <- mean(vapply(seq_len(nrow(tests)), function(q) length(intersect(found$ids[q, ], exact$ids[q, ])), 0)) / 10
say("  recall@10 of the graph search against exact search: %.4f", recall)

say("\nTuning the search expansion over 1,000 test images (index_tune() finds their exact neighbours itself) ...")
started <- Sys.time()
tuning <- index_tune(index, tests[1:1000, ], k = 10, expansions = c(10, 16, 32, 64, 128, 256), threads = threads)
say("  %.1f s", seconds_since(started))
print(tuning)
say("  the smallest expansion reaching recall 0.99: %d", suggest_expansion(tuning, recall = 0.99))
plot_path <- file.path(output_directory, "tuning.png")
grDevices::png(plot_path, width = 720, height = 480, res = 110)
plot(tuning, target = 0.99)
invisible(grDevices::dev.off())
say("  plot written to %s", normalizePath(plot_path))

# The writer's lock goes with the handle; a view would not need it, but a
# closed handle shows that the directory alone holds the index.
index_close(index)
say("\nOpening the directory as a read-only view in a fresh R process ...")
answers <- file.path(output_directory, "answers.rds")
saveRDS(list(tests = tests, found = found), answers, compress = FALSE)
script <- file.path(output_directory, "view.R")
writeLines(c(
  sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
  "library(davururorir)",
  sprintf("saved <- readRDS(%s)", deparse(answers)),
  "started <- Sys.time()",
  sprintf("view <- index_view(%s)", deparse(directory)),
  "opened <- as.numeric(Sys.time() - started, units = 'secs')",
  sprintf("same <- identical(index_search(view, saved$tests, k = 10, threads = %d), saved$found)", threads),
  "cat(sprintf('  the view opened in %.1f ms; its answers to the %s test images are identical: %s\\n',",
  "            1000 * opened, format(nrow(saved$tests), big.mark = ','), same))",
  "quit(status = if (same) 0 else 1)"
), script)
status <- system2(file.path(R.home("bin"), "Rscript"), script)
unlink(c(answers, script))
if (status != 0) quit(status = 1)
say("\nThe index stays in %s. To open it in your own R, install the package", normalizePath(directory))
say("with `make install`, then in R:")
say("  library(davururorir)")
say("  view <- index_view(%s)", deparse(normalizePath(directory)))
say("  index_search(view, matrix(runif(%d), nrow = 1), k = 5)", ncol(images))
