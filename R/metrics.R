# The metric names R users give and how the engine measures each. The engine
# knows squared Euclidean distance ("l2sq") and one minus the cosine ("cos");
# "euclidean" is the square root of the first, taken on output, so that the
# order of the neighbours is the engine's own, and "cosine" is the second
# under the name the other neighbour-search packages use.

metric_codes <- c(cos = 1L, ip = 2L, l2sq = 3L, haversine = 4L, divergence = 5L, pearson = 6L,
                  jaccard = 7L, hamming = 8L, tanimoto = 9L, sorensen = 10L, manhattan = 11L)
metric_aliases <- c(euclidean = "l2sq", cosine = "cos")
metric_choices <- c(names(metric_aliases), names(metric_codes))
# The metrics that compare bits, which only "b1" storage holds.
bit_metrics <- c("hamming", "tanimoto", "sorensen", "jaccard")

# Names that other packages and habits use for a metric here, answered with
# the name to give instead.
metric_habits <- c(l2 = "euclidean", l1 = "manhattan", cosine_distance = "cosine", angular = "cosine",
                   dot = "ip", inner_product = "ip", correlation = "pearson")

# Checks `metric` (the argument's name is `argument`) and returns its name,
# the engine metric behind it and that metric's code. Names are matched
# without regard to case, as BiocNeighbors writes "Euclidean" and "Cosine",
# and the name returned is the lower-case one every other function uses.
# Every function that takes a metric name translates it here, and turns the
# engine's distances back into the metric's scale with
# distances_in_metric_scale().
metric_translation <- function(metric, argument = "metric") {
  metric <- canonical_choice(metric, argument, metric_choices, metric_habits)
  engine <- if (metric %in% names(metric_aliases)) metric_aliases[[metric]] else metric
  list(name = metric, engine = engine, code = metric_codes[[engine]])
}

# `x` as the one of `choices` it names, whatever its case; a name that is
# none of them is refused with the choices and, for a habit of another
# package or a near miss, the name meant.
canonical_choice <- function(x, name, choices, habits = character()) {
  if (!is.character(x) || length(x) != 1L || is.na(x)) {
    stop(sprintf("`%s` must be one of %s.", name, paste0('"', choices, '"', collapse = ", ")), call. = FALSE)
  }
  position <- match(tolower(x), tolower(choices))
  if (!is.na(position)) {
    return(choices[[position]])
  }
  meant <- closest_choice(x, choices, habits)
  stop(sprintf("`%s` must be one of %s, not \"%s\"%s", name, paste0('"', choices, '"', collapse = ", "), x,
               if (is.na(meant)) "." else sprintf('; did you mean "%s"?', meant)), call. = FALSE)
}

# The choice a mistaken name most likely meant: the one a habit names, else
# the nearest by edit distance when it is within a third of the name's
# length, else NA.
closest_choice <- function(x, choices, habits) {
  habit <- habits[tolower(names(habits)) == tolower(x)]
  habit <- habit[habit %in% choices]
  if (length(habit) > 0L) {
    return(unname(habit[[1]]))
  }
  distances <- utils::adist(tolower(x), tolower(choices))[1, ]
  best <- which.min(distances)
  if (length(best) == 1L && distances[best] <= max(1, nchar(x) %/% 3)) choices[[best]] else NA_character_
}

# The storage kind for `metric`: the bit metrics compare the bits of "b1"
# storage and mean nothing over numbers, so they choose it when `scalar` was
# left out (`given` FALSE) and refuse any other kind.
storage_for_metric <- function(metric, scalar, given) {
  if (!metric_translation(metric)$engine %in% bit_metrics) return(scalar)
  if (!given) return("b1")
  if (!identical(scalar, "b1")) {
    stop(sprintf('`scalar` must be "b1" for `metric` "%s", which compares bits, not "%s".', metric, scalar),
         call. = FALSE)
  }
  scalar
}

# Whether the names `a` and `b` measure with the same engine metric, as an
# index made with one and reopened with the other does.
same_engine_metric <- function(a, b) {
  metric_translation(a)$engine == metric_translation(b)$engine
}

# The engine's distances (a vector or matrix, NA where nothing was found) in
# the scale of `metric`: square roots for "euclidean"; for the metrics of one
# minus a correlation, 0 where rounding took them below zero, so that
# square roots and other packages never meet a negative distance.
distances_in_metric_scale <- function(distances, metric) {
  if (identical(metric, "euclidean")) {
    return(sqrt(distances))
  }
  if (metric %in% c("cosine", "cos", "pearson")) {
    negative <- which(distances < 0)
    if (length(negative) > 0L) distances[negative] <- 0
  }
  distances
}

# A search result list with its distances in the scale of `metric`.
result_in_metric_scale <- function(result, metric) {
  result$distances <- distances_in_metric_scale(result$distances, metric)
  result
}

metric_name <- function(code) names(metric_codes)[match(code, metric_codes)]

# The file stores the engine's metric; a name of the metric other than the
# engine's own ("euclidean", "cosine") is kept beside it in this file of one
# line, so that reopening the directory gives the same distances.
metric_name_file <- "index.metric"

# The name a directory's index was made with, given the engine metric its file
# holds: the remembered name when it still matches the file, else the file's.
#
# A save that replaces a file of another name keeps a second line while it
# runs, "previous <name, or - for the engine's> <bytes of that file> <bytes of
# the new one>": a file of the earlier size, when the sizes differ, is the
# earlier file that a crash left in place, and keeps the earlier name.
remembered_metric <- function(directory, engine) {
  path <- file.path(directory, metric_name_file)
  if (!file.exists(path)) {
    return(engine)
  }
  lines <- tryCatch(readLines(path, n = 2L, warn = FALSE), error = function(condition) character())
  name <- lines[1]
  if (length(lines) == 2L) {
    previous <- strsplit(lines[2], " ", fixed = TRUE)[[1]]
    size <- file.size(file.path(directory, "index.quorvex"))
    if (length(previous) == 4L && previous[1] == "previous" && previous[3] != previous[4] &&
        identical(format(size, scientific = FALSE), previous[3])) {
      name <- previous[2]
    }
  }
  if (length(name) == 1L && !is.na(name) && name %in% names(metric_aliases) && metric_aliases[[name]] == engine) {
    name
  } else {
    engine
  }
}

# Keeps the name `metric` beside the index file of `directory` (or drops a
# name kept earlier when `metric` is the engine's own).
remember_metric <- function(directory, metric) {
  path <- file.path(directory, metric_name_file)
  if (metric %in% names(metric_aliases)) {
    writeLines(metric, path)
  } else if (file.exists(path)) {
    unlink(path)
  }
}
