# Draws recall@10 against single-thread queries per second, one curve per
# library and metric, from the CSV files the benchmark writes.
#   Rscript bench/plot_recall.R [FILE.csv | DIRECTORY ...]
# Each FILE.csv becomes FILE.png beside it; a directory stands for its CSV files.
# Only base graphics, so that r-base-core is all it needs.

arguments <- commandArgs(trailingOnly = TRUE)
if (length(arguments) == 0) arguments <- "bench/results"

csv_files <- unlist(lapply(arguments, function(path) {
  if (dir.exists(path)) list.files(path, pattern = "\\.csv$", full.names = TRUE) else path
}))
if (length(csv_files) == 0) stop("no CSV files in ", paste(arguments, collapse = ", "))

library_colours <- c(quorvex = "#1b9e77", hnswlib = "#d95f02", faiss = "#7570b3")
metric_lines <- c(l2sq = 1, cos = 2)
metric_points <- c(l2sq = 16, cos = 17)

plot_file <- function(csv_file) {
  results <- read.csv(csv_file, stringsAsFactors = FALSE)
  speed <- results[results$figure == "queries_per_second", ]
  recall <- results[results$figure == "recall_at_10", ]
  if (nrow(speed) == 0) {
    message(csv_file, ": no search figures, nothing drawn")
    return(invisible(NULL))
  }
  # Speed and recall of one breadth meet on library, metric and expansion.
  curves <- merge(speed, recall, by = c("library", "metric", "expansion"), suffixes = c(".qps", ".recall"))
  curves <- curves[order(curves$library, curves$metric, curves$expansion), ]

  png_file <- sub("\\.csv$", ".png", csv_file)
  png(png_file, width = 1000, height = 700, res = 110, type = if (capabilities("cairo")) "cairo" else "Xlib")
  on.exit(dev.off())

  first <- results[1, ]
  title <- sprintf("%s: %d base vectors, %d queries, %d dimensions", first$dataset, first$base_count,
                   first$query_count, first$dimensions)
  subtitle <- sprintf("%s, %d hardware threads, searches on 1 thread, %s", first$processor, first$hardware_threads,
                      first$date)
  plot(curves$value.recall, curves$value.qps, type = "n", log = "y", xlab = "recall@10",
       ylab = "queries per second (log scale)", main = title, sub = subtitle,
       xlim = range(curves$value.recall), ylim = range(curves$value.qps))
  grid(col = "grey85")

  keys <- unique(curves[, c("library", "metric")])
  # Rows of this library's storage kinds ("quorvex f16", ...) get colours of their own.
  libraries <- unique(keys$library)
  colours <- setNames(ifelse(libraries %in% names(library_colours), library_colours[libraries],
                             hcl.colors(length(libraries), "Dark 3")), libraries)
  for (i in seq_len(nrow(keys))) {
    curve <- curves[curves$library == keys$library[i] & curves$metric == keys$metric[i], ]
    colour <- colours[[keys$library[i]]]
    lines(curve$value.recall, curve$value.qps, col = colour, lty = metric_lines[[keys$metric[i]]], lwd = 2)
    points(curve$value.recall, curve$value.qps, col = colour, pch = metric_points[[keys$metric[i]]])
  }
  legend("bottomleft", legend = paste(keys$library, keys$metric), col = colours[keys$library],
         lty = metric_lines[keys$metric], pch = metric_points[keys$metric], lwd = 2, bg = "white")
  message("wrote ", png_file)
}

invisible(lapply(csv_files, plot_file))
