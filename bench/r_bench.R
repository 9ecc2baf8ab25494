# Measures this package against RcppHNSW and RcppAnnoy from R on Fashion-MNIST:
# build time on 1 thread and on every thread, search time of the test images at
# several search breadths, recall@10 against exact_search(), and the peak
# resident memory of each library's R process. Then the neighbours of every
# training image (k = 15, self included) from knn_graph() against RcppHNSW's
# hnsw_knn(), BiocNeighbors' findKNN(HnswParam()) and uwot's own Annoy search,
# on 1 thread and on every thread: seconds, recall@15 against exact search of
# a sample of rows, and peak resident memory counted from after the data were
# read.
#   Rscript bench/r_bench.R [RESULTS_DIRECTORY]
# Environment: FASHION_MNIST (the data's directory), R_BENCH_BASE and
# R_BENCH_QUERIES (how many training and test images), R_BENCH_SINGLE=0 to skip
# the single-thread builds, R_BENCH_KNN=0 to skip the all-neighbours rows,
# R_BENCH_SEARCH=0 to skip the search rows, R_BENCH_RADIUS=0 to skip the
# radius rows (every training image within a radius of each of the first
# R_BENCH_RADIUS_QUERIES test images, 1000 by default, through exact_search()
# and index_search_radius() in both modes). Writes r-fashion-mnist.{md,csv,png}.
#
# Every library runs in an R process of its own, so that its peak memory is
# its own; the ground truth is computed once, in another.

bench_directory <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1]))
source(file.path(bench_directory, "fashion_mnist.R"))
source(file.path(bench_directory, "measures.R"))
base_count <- as.integer(Sys.getenv("R_BENCH_BASE", "60000"))
query_count <- as.integer(Sys.getenv("R_BENCH_QUERIES", "10000"))
single_thread_builds <- Sys.getenv("R_BENCH_SINGLE", "1") != "0"
knn_rows <- Sys.getenv("R_BENCH_KNN", "1") != "0"
search_rows <- Sys.getenv("R_BENCH_SEARCH", "1") != "0"
radius_rows <- Sys.getenv("R_BENCH_RADIUS", "1") != "0"
radius_queries <- as.integer(Sys.getenv("R_BENCH_RADIUS_QUERIES", "1000"))
knn_k <- 15L
knn_sample <- 2000L
knn_libraries <- c("davururorir", "RcppHNSW", "BiocNeighbors", "uwot")
expansions <- c(10, 16, 32, 64, 128, 256)
annoy_search_k <- c(500, 1000, 2000, 5000, 10000, 20000)
libraries <- c("davururorir", "RcppHNSW", "RcppAnnoy")
metrics <- c("l2sq", "cos")
k <- 10L

load_data <- function() {
  list(base = read_idx("train-images-idx3-ubyte.gz", base_count),
       queries = read_idx("t10k-images-idx3-ubyte.gz", query_count))
}

figure <- function(library, metric, threads, name, expansion, value) {
  data.frame(library = library, metric = metric, threads = threads, figure = name,
             expansion = expansion, value = value)
}

# ---- the work of one child process ---------------------------------------

all_threads <- function() davururorir:::default_threads()

run_truth <- function(metric, output) {
  library(davururorir)
  data <- load_data()
  truth <- exact_search(data$base, data$queries, k = k, metric = metric, scalar = "f32",
                        threads = all_threads())
  saveRDS(truth$ids, output)
}

build_davururorir <- function(base, metric, threads) {
  directory <- tempfile("r-bench-index")
  index <- davururorir::index_open(directory, ncol(base), metric = metric, scalar = "f32",
                                   connectivity = 16, expansion_add = 128)
  davururorir::index_add(index, seq_len(nrow(base)), base, threads = threads, progress = FALSE)
  index
}

drop_davururorir <- function(index) {
  directory <- index$directory
  davururorir::index_close(index)
  unlink(directory, recursive = TRUE)
}

build_hnsw <- function(base, metric, threads) {
  RcppHNSW::hnsw_build(base, distance = if (metric == "l2sq") "l2" else "cosine", M = 16, ef = 128,
                       n_threads = threads, progress = "none")
}

build_annoy <- function(base, metric) {
  annoy <- if (metric == "l2sq") methods::new(RcppAnnoy::AnnoyEuclidean, ncol(base))
           else methods::new(RcppAnnoy::AnnoyAngular, ncol(base))
  annoy$setSeed(42)
  for (row in seq_len(nrow(base))) annoy$addItem(row - 1L, base[row, ])
  annoy$build(50)
  annoy
}

search_annoy <- function(annoy, queries, search_k) {
  ids <- matrix(NA_integer_, nrow(queries), k)
  for (row in seq_len(nrow(queries))) {
    ids[row, ] <- annoy$getNNsByVectorList(queries[row, ], k, search_k, FALSE)$item + 1L
  }
  ids
}

run_library <- function(name, metric, truth_file, output) {
  suppressPackageStartupMessages(library(name, character.only = TRUE))
  data <- load_data()
  truth <- readRDS(truth_file)
  threads <- all_threads()
  figures <- list(figure(name, metric, 0, "data_resident_bytes", 0, memory_of_process()[["current"]]))
  add <- function(...) figures[[length(figures) + 1L]] <<- figure(name, metric, ...)

  if (name == "RcppAnnoy") {
    # Annoy's R interface builds and searches on one thread.
    built <- NULL
    add(1, "build_seconds", 0, seconds(built <- build_annoy(data$base, metric)))
    for (search_k in annoy_search_k) {
      found <- NULL
      time <- seconds(found <- search_annoy(built, data$queries, search_k))
      add(1, "search_seconds", search_k, time)
      add(1, "queries_per_second", search_k, nrow(data$queries) / time)
      add(1, "recall_at_10", search_k, recall_at_k(found, truth))
    }
  } else {
    build <- if (name == "davururorir") build_davururorir else build_hnsw
    if (single_thread_builds) {
      single <- NULL
      add(1, "build_seconds", 0, seconds(single <- build(data$base, metric, 1L)))
      if (name == "davururorir") drop_davururorir(single)
      rm(single)
      invisible(gc())
    }
    built <- NULL
    add(threads, "build_seconds", 0, seconds(built <- build(data$base, metric, threads)))
    for (expansion in expansions) {
      found <- NULL
      time <- seconds(found <- if (name == "davururorir") {
        davururorir::index_search(built, data$queries, k = k, expansion = expansion, threads = threads)$ids
      } else {
        RcppHNSW::hnsw_search(data$queries, built, k = k, ef = expansion, n_threads = threads,
                              progress = "none")$idx
      })
      add(threads, "search_seconds", expansion, time)
      add(threads, "queries_per_second", expansion, nrow(data$queries) / time)
      add(threads, "recall_at_10", expansion, recall_at_k(found, truth))
    }
    if (name == "davururorir") drop_davururorir(built)
  }
  add(0, "peak_resident_bytes", 0, memory_of_process()[["peak"]])
  saveRDS(do.call(rbind, figures), output)
}

# ---- the all-neighbours job -------------------------------------------------

knn_rows_of_sample <- function(count) {
  set.seed(15)
  sort(sample.int(count, min(count, knn_sample)))
}

run_knn_truth <- function(output) {
  library(davururorir)
  base <- read_idx("train-images-idx3-ubyte.gz", base_count)
  rows <- knn_rows_of_sample(nrow(base))
  truth <- exact_search(base, base[rows, , drop = FALSE], k = knn_k, threads = all_threads())
  saveRDS(list(rows = rows, ids = truth$ids), output)
}

# The k = 15 neighbours of every row, self included, as each library's users
# ask for them: knn_graph() at its defaults, hnsw_knn() with the same graph
# settings (M = 16, ef_construction = 128, ef = 96), findKNN() with
# HnswParam()'s defaults (self is left out there, so 14 others are asked for),
# and the Annoy search uwot::umap() runs by default on this many rows.
knn_of <- function(name, base, threads) {
  switch(name,
    davururorir = davururorir::knn_graph(base, k = knn_k, threads = threads, progress = FALSE)$idx,
    RcppHNSW = RcppHNSW::hnsw_knn(base, k = knn_k, distance = "l2", M = 16, ef_construction = 128, ef = 96,
                                  n_threads = threads, progress = "none")$idx,
    BiocNeighbors = {
      parallel <- if (threads == 1L) BiocParallel::SerialParam() else BiocParallel::MulticoreParam(threads)
      found <- BiocNeighbors::findKNN(base, k = knn_k - 1L, BNPARAM = BiocNeighbors::HnswParam(),
                                      BPPARAM = parallel, get.distance = FALSE)
      cbind(seq_len(nrow(base)), found$index)
    },
    uwot = uwot:::annoy_nn(base, k = knn_k, n_threads = threads)$idx)
}

run_knn <- function(name, threads, truth_file, output) {
  suppressPackageStartupMessages(library(name, character.only = TRUE))
  base <- read_idx("train-images-idx3-ubyte.gz", base_count)
  truth <- readRDS(truth_file)
  invisible(gc())
  data_bytes <- memory_of_process()[["current"]]
  reset_peak()
  found <- NULL
  time <- seconds(found <- knn_of(name, base, threads))
  peak <- memory_of_process()[["peak"]]
  figures <- rbind(figure(name, "euclidean", threads, "knn_seconds", knn_k, time),
                   figure(name, "euclidean", threads, "knn_recall_at_15", knn_k,
                          recall_at_k(found[truth$rows, , drop = FALSE], truth$ids)),
                   figure(name, "euclidean", threads, "knn_data_resident_bytes", knn_k, data_bytes),
                   figure(name, "euclidean", threads, "knn_peak_resident_bytes", knn_k, peak))
  saveRDS(figures, output)
}

# ---- the radius job ----------------------------------------------------------

# Every training image within a Euclidean radius of each query: the median
# distance to a query's 10th nearest image, so that a query finds a few
# dozen on average. exact_search() with a radius measures the data set;
# index_search_radius() measures the index's stored vectors (exact = TRUE) or
# walks its graph, both on every thread.
run_radius <- function(output) {
  library(davururorir)
  data <- load_data()
  queries <- data$queries[seq_len(min(radius_queries, nrow(data$queries))), , drop = FALSE]
  threads <- all_threads()
  nearest <- exact_search(data$base, queries, k = 10, threads = threads, progress = FALSE)
  radius <- stats::median(nearest$distances[, 10])
  index <- index_open(NULL, ncol(data$base))
  index_add(index, seq_len(nrow(data$base)), data$base, threads = threads, progress = FALSE)
  found <- list()
  modes <- list(
    exact_search = function() exact_search(data$base, queries, radius = radius, threads = threads, progress = FALSE),
    index_exact = function() index_search_radius(index, queries, radius, exact = TRUE, threads = threads,
                                                 progress = FALSE),
    index_graph = function() index_search_radius(index, queries, radius, threads = threads, progress = FALSE))
  figures <- list()
  for (mode in names(modes)) {
    time <- seconds(found[[mode]] <- modes[[mode]]())
    kept <- sum(lengths(found[[mode]]$ids))
    figures[[mode]] <- rbind(figure(mode, "euclidean", threads, "radius_seconds", 0, time),
                             figure(mode, "euclidean", threads, "radius_found", 0, kept),
                             figure(mode, "euclidean", threads, "radius", 0, radius))
  }
  saveRDS(do.call(rbind, figures), output)
}

radius_markdown <- function(results) {
  times <- results[results$figure == "radius_seconds", ]
  if (nrow(times) == 0L) return(character())
  value <- function(row, name) results$value[results$library == row$library & results$figure == name]
  exact_found <- value(times[times$library == "exact_search", ], "radius_found")
  lines <- c("", sprintf("## Radius: every training image within a radius of %d test images", radius_queries), "",
             sprintf(paste("The radius (%.1f) is the median Euclidean distance of a query to its 10th nearest",
                           "image. exact_search() measures the data set on the blocked exact kernels and keeps",
                           "only the images within the radius; index_search_radius() measures the index's stored",
                           "vectors the same way (exact = TRUE) or walks its graph. The machine's processors are",
                           "shared with other work, so compare ratios within one run."),
                     value(times[1, ], "radius")), "",
             "| search | threads | seconds | ms per query | images found | share of the exact ones |",
             "|---|--:|--:|--:|--:|--:|")
  for (row in seq_len(nrow(times))) {
    t <- times[row, ]
    found <- value(t, "radius_found")
    lines <- c(lines, sprintf("| %s | %d | %.2f | %.2f | %.0f | %.4f |", t$library, t$threads, t$value,
                              1000 * t$value / radius_queries, found, found / exact_found))
  }
  lines
}

# ---- the parent: runs the children, then writes the results ----------------

processor_name <- function() {
  line <- grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)[1]
  if (is.na(line)) "unknown processor" else trimws(sub("^[^:]*:", "", line))
}

write_markdown <- function(results, header, path) {
  lines <- c("# R packages on Fashion-MNIST", "", header, "")
  builds <- results[results$figure == "build_seconds", ]
  memory <- results[results$figure == "peak_resident_bytes", ]
  resident <- results[results$figure == "data_resident_bytes", ]
  lines <- c(lines, "## Build", "",
             "| library | metric | threads | build s | vectors/s |", "|---|---|--:|--:|--:|")
  for (row in seq_len(nrow(builds))) {
    b <- builds[row, ]
    lines <- c(lines, sprintf("| %s | %s | %d | %.2f | %.0f |", b$library, b$metric, b$threads, b$value,
                              base_count / b$value))
  }
  lines <- c(lines, "", "## Peak resident memory of each R process", "",
             "The data (training and test images as R doubles) alone hold the resident size in the second column.", "",
             "| library | metric | data resident MiB | peak resident MiB |", "|---|---|--:|--:|")
  for (row in seq_len(nrow(memory))) {
    m <- memory[row, ]
    r <- resident[resident$library == m$library & resident$metric == m$metric, ]
    lines <- c(lines, sprintf("| %s | %s | %.0f | %.0f |", m$library, m$metric, r$value / 2^20, m$value / 2^20))
  }
  lines <- c(lines, knn_markdown(results), radius_markdown(results))
  lines <- c(lines, "", "## Search: recall@10 / queries per second", "",
             "Breadths are the search expansion (`ef` for RcppHNSW) or `search_k` for RcppAnnoy.", "",
             "| library | metric | threads | breadth | search s | queries/s | recall@10 |",
             "|---|---|--:|--:|--:|--:|--:|")
  speed <- results[results$figure == "search_seconds", ]
  for (row in seq_len(nrow(speed))) {
    s <- speed[row, ]
    same <- results$library == s$library & results$metric == s$metric & results$expansion == s$expansion
    lines <- c(lines, sprintf("| %s | %s | %d | %d | %.3f | %.0f | %.4f |", s$library, s$metric, s$threads,
                              s$expansion, s$value, query_count / s$value,
                              results$value[same & results$figure == "recall_at_10"]))
  }
  writeLines(lines, path)
}

knn_markdown <- function(results) {
  times <- results[results$figure == "knn_seconds", ]
  if (nrow(times) == 0L) return(character())
  value <- function(row, name) {
    results$value[results$library == row$library & results$threads == row$threads & results$figure == name]
  }
  lines <- c("", sprintf("## All neighbours: k = %d of every training image, self included", knn_k), "",
             paste("knn_graph() at its defaults; RcppHNSW's hnsw_knn() with M = 16, ef_construction = 128,",
                   "ef = 96; BiocNeighbors' findKNN() with HnswParam() at its defaults (threads through",
                   "BiocParallel's MulticoreParam, whose forked workers' memory is not in the parent's peak);",
                   "uwot's Annoy search as umap() runs it by default (50 trees). Recall@15 against exact",
                   sprintf("search of %d sampled rows. Peak resident memory is counted from after reading the data,", knn_sample),
                   "which alone hold the resident size in its column. The machine's processors are shared with",
                   "other work, so the seconds are noisy."), "",
             "| library | threads | seconds | recall@15 | data resident MiB | peak resident MiB |",
             "|---|--:|--:|--:|--:|--:|")
  for (row in seq_len(nrow(times))) {
    t <- times[row, ]
    lines <- c(lines, sprintf("| %s | %d | %.2f | %.4f | %.0f | %.0f |", t$library, t$threads, t$value,
                              value(t, "knn_recall_at_15"), value(t, "knn_data_resident_bytes") / 2^20,
                              value(t, "knn_peak_resident_bytes") / 2^20))
  }
  lines
}

plot_knn <- function(results, colours) {
  times <- results[results$figure == "knn_seconds", ]
  recall <- results[results$figure == "knn_recall_at_15", ]
  points <- merge(times, recall, by = c("library", "threads"), suffixes = c(".seconds", ".recall"))
  plot(points$value.recall, points$value.seconds, log = "y", type = "n",
       xlab = sprintf("recall@%d", knn_k), ylab = "seconds (log scale)",
       main = sprintf("All neighbours, k = %d, of every image", knn_k))
  grid(col = "grey85")
  shapes <- ifelse(points$threads == 1, 1, 16)
  points(points$value.recall, points$value.seconds, col = colours[points$library], pch = shapes, cex = 1.6)
  legend("topleft", legend = c(unique(points$library), "1 thread", "all threads"),
         col = c(colours[unique(points$library)], "black", "black"),
         pch = c(rep(15, length(unique(points$library))), 1, 16), bty = "n", cex = 0.8)
}

plot_results <- function(results, header, path) {
  speed <- results[results$figure == "queries_per_second", ]
  recall <- results[results$figure == "recall_at_10", ]
  curves <- merge(speed, recall, by = c("library", "metric", "expansion", "threads"),
                  suffixes = c(".qps", ".recall"))
  curves <- curves[order(curves$library, curves$metric, curves$expansion), ]
  knn <- any(results$figure == "knn_seconds")
  png(path, width = if (knn) 1600 else 1000, height = 700, res = 110,
      type = if (capabilities("cairo")) "cairo" else "Xlib")
  on.exit(dev.off())
  colours <- c(davururorir = "#1b9e77", RcppHNSW = "#d95f02", RcppAnnoy = "#7570b3",
               BiocNeighbors = "#e7298a", uwot = "#66a61e")
  if (knn) {
    graphics::layout(matrix(1:2, 1), widths = c(1000, 600))
    on.exit(graphics::layout(1), add = TRUE, after = FALSE)
  }
  if (nrow(curves) == 0L) {
    if (knn) plot_knn(results, colours)
    return(invisible())
  }
  plot(curves$value.recall, curves$value.qps, type = "n", log = "y", xlab = "recall@10",
       ylab = "queries per second (log scale)", main = "R packages: recall@10 against search speed",
       sub = header, cex.sub = 0.7)
  grid(col = "grey85")
  keys <- unique(curves[, c("library", "metric")])
  for (i in seq_len(nrow(keys))) {
    curve <- curves[curves$library == keys$library[i] & curves$metric == keys$metric[i], ]
    lines(curve$value.recall, curve$value.qps, col = colours[[keys$library[i]]],
          lty = if (keys$metric[i] == "l2sq") 1 else 2, lwd = 2)
    points(curve$value.recall, curve$value.qps, col = colours[[keys$library[i]]],
           pch = if (keys$metric[i] == "l2sq") 16 else 17)
  }
  legend("bottomleft", legend = sprintf("%s, %s (%d threads)", keys$library, keys$metric,
                                        vapply(seq_len(nrow(keys)), function(i) {
                                          curves$threads[curves$library == keys$library[i]][1]
                                        }, numeric(1))),
         col = colours[keys$library], lty = ifelse(keys$metric == "l2sq", 1, 2), lwd = 2, bty = "n")
  if (knn) plot_knn(results, colours)
}

arguments <- commandArgs(trailingOnly = TRUE)

if (length(arguments) > 0 && arguments[1] == "--child") {
  if (arguments[2] == "truth") run_truth(arguments[3], arguments[4])
  else if (arguments[2] == "knn-truth") run_knn_truth(arguments[3])
  else if (arguments[2] == "knn") run_knn(arguments[3], as.integer(arguments[4]), arguments[5], arguments[6])
  else if (arguments[2] == "radius") run_radius(arguments[3])
  else run_library(arguments[2], arguments[3], arguments[4], arguments[5])
} else {
  results_directory <- if (length(arguments) > 0) arguments[1] else "bench/results"
  dir.create(results_directory, recursive = TRUE, showWarnings = FALSE)
  work <- tempfile("r-bench")
  dir.create(work)
  on.exit(unlink(work, recursive = TRUE))
  results <- list()
  for (metric in if (search_rows) metrics else character()) {
    truth_file <- file.path(work, paste0("truth-", metric, ".rds"))
    message("exact ground truth, ", metric)
    run_child("truth", metric, truth_file)
    for (name in libraries) {
      message(name, ", ", metric)
      output <- file.path(work, paste0(name, "-", metric, ".rds"))
      run_child(name, metric, truth_file, output)
      results[[length(results) + 1L]] <- readRDS(output)
    }
  }
  if (knn_rows) {
    truth_file <- file.path(work, "truth-knn.rds")
    message("exact ground truth, all neighbours")
    run_child("knn-truth", truth_file)
    for (threads in unique(c(1L, davururorir:::default_threads()))) {
      for (name in knn_libraries) {
        message("all neighbours, ", name, ", ", threads, " threads")
        output <- file.path(work, sprintf("knn-%s-%d.rds", name, threads))
        run_child("knn", name, threads, truth_file, output)
        results[[length(results) + 1L]] <- readRDS(output)
      }
    }
  }
  if (radius_rows) {
    message("radius searches")
    output <- file.path(work, "radius.rds")
    run_child("radius", output)
    results[[length(results) + 1L]] <- readRDS(output)
  }
  results <- do.call(rbind, results)
  threads <- davururorir:::default_threads()
  date <- format(Sys.Date())
  processor <- processor_name()
  header <- sprintf("Fashion-MNIST, %d training images indexed, %d test images searched for k = %d, 784 dimensions; %s, %d hardware threads; %s.",
                    base_count, query_count, k, processor, threads, date)
  table <- cbind(data.frame(date = date, dataset = "fashion-mnist", base_count = base_count,
                            query_count = query_count, dimensions = 784L, processor = processor,
                            hardware_threads = threads), results)
  write.csv(table, file.path(results_directory, "r-fashion-mnist.csv"), row.names = FALSE)
  write_markdown(results, header, file.path(results_directory, "r-fashion-mnist.md"))
  plot_results(results, header, file.path(results_directory, "r-fashion-mnist.png"))
  message("wrote ", file.path(results_directory, "r-fashion-mnist.{md,csv,png}"))
}
