# The manifest of a sharded index: one small text file that fixes the shard
# count, the shape every shard shares and the rule that routes an id to its
# shard. Every reader trusts it, so it is written once, whole, by renaming a
# finished file into place.

manifest_name <- "shards.dcf"
manifest_format <- 1L

# Shard s (from 1) holds the ids whose remainder modulo the shard count is
# s - 1; a character id counts as the FNV-1a hash of its UTF-8 bytes. The
# rule's name is kept in the manifest so that a later rule can coexist with
# directories made under this one.
routing_rule <- "modulo"

# `ids` as routable_ids() gives them.
shard_of_ids <- function(ids, shards) {
  if (is.character(ids)) {
    return(.Call(`_davururorir_cpp_id_shards`, ids, as.integer(shards)))
  }
  as.integer(ids %% shards) + 1L
}

# Ids of any kind checked as `name`, in the form they travel to the shards:
# integers, UTF-8 names, or integer64 ids.
routable_ids <- function(ids, name) {
  checked <- check_any_ids(ids, name)
  if (inherits(ids, "integer64")) bit64::as.integer64(checked) else checked
}

shard_directory_names <- function(shards) {
  sprintf("shard-%0*d", max(4L, nchar(shards)), seq_len(shards))
}

manifest_fields <- c(Format = "format", Shards = "shards", Dimension = "dimension",
                     Metric = "metric", Scalar = "scalar", Connectivity = "connectivity",
                     ExpansionAdd = "expansion_add", ExpansionSearch = "expansion_search",
                     Routing = "routing")

write_manifest <- function(directory, settings) {
  record <- as.data.frame(lapply(settings[manifest_fields], as.character), stringsAsFactors = FALSE)
  names(record) <- names(manifest_fields)
  write_atomically(file.path(directory, manifest_name), function(path) write.dcf(record, path))
}

read_manifest <- function(directory) {
  path <- file.path(directory, manifest_name)
  record <- tryCatch(read.dcf(path), error = function(condition) NULL)
  if (is.null(record) || nrow(record) != 1L || !all(names(manifest_fields) %in% colnames(record))) {
    stop(sprintf("`directory`: the manifest '%s' is unreadable or incomplete.", path), call. = FALSE)
  }
  settings <- as.list(record[1, names(manifest_fields)])
  names(settings) <- manifest_fields
  whole <- c("format", "shards", "dimension", "connectivity", "expansion_add", "expansion_search")
  for (field in whole) {
    # as.integer() would read "3.9" as 3 and "2e1" as 20.
    if (!grepl("^-?[0-9]{1,10}$", trimws(settings[[field]]))) {
      stop(sprintf("`directory`: the manifest '%s' has %s: %s, which is not a whole number.",
                   path, names(manifest_fields)[manifest_fields == field], settings[[field]]), call. = FALSE)
    }
  }
  settings[whole] <- lapply(settings[whole], function(value) suppressWarnings(as.integer(value)))
  if (anyNA(unlist(settings[whole]))) {
    stop(sprintf("`directory`: the manifest '%s' holds a whole number beyond 2147483647.", path),
         call. = FALSE)
  }
  if (settings$format > manifest_format || settings$routing != routing_rule) {
    stop(sprintf("`directory`: the manifest '%s' has format %d and routing \"%s\"; this version reads format %d with routing \"%s\".",
                 path, settings$format, settings$routing, manifest_format, routing_rule), call. = FALSE)
  }
  for (field in names(manifest_ranges)) {
    range <- manifest_ranges[[field]]
    value <- settings[[manifest_fields[[field]]]]
    if (value < range[1] || value > range[2]) {
      stop(sprintf("`directory`: the manifest '%s' has %s: %d, which must be from %s to %s.",
                   path, field, value, format(range[1]), format(range[2])), call. = FALSE)
    }
  }
  if (!settings$metric %in% metric_choices || !settings$scalar %in% names(scalar_codes)) {
    stop(sprintf("`directory`: the manifest '%s' has Metric: %s and Scalar: %s; one of them names no known metric or storage kind.",
                 path, settings$metric, settings$scalar), call. = FALSE)
  }
  settings
}

# Holds the manifest of `directory` against what is there: every shard
# directory it names and no other, and every shard file of the shape it
# gives. A shard file that cannot be read is left to the calls that read it.
check_manifest_against_shards <- function(directory, settings) {
  path <- file.path(directory, manifest_name)
  expected <- shard_directory_names(settings$shards)
  present <- list.files(directory, pattern = "^shard-[0-9]+$")
  present <- present[dir.exists(file.path(directory, present))]
  unnamed <- setdiff(present, expected)
  if (length(unnamed) > 0L) {
    stop(sprintf(paste("`directory`: the manifest '%s' has Shards: %d, but '%s' also holds the shard",
                       "directories %s, which it does not name: their vectors would be left out. Restore",
                       "the manifest from a copy."),
                 path, settings$shards, directory, paste(utils::head(sort(unnamed), 5), collapse = ", ")),
         call. = FALSE)
  }
  for (shard in seq_along(expected)) {
    file <- file.path(directory, expected[shard], "index.quorvex")
    if (!file.exists(file)) next
    shape <- tryCatch(.Call(`_davururorir_cpp_index_metadata`, file), error = function(condition) NULL)
    if (is.null(shape)) next
    stored <- list(Dimension = as.integer(shape$dimension), Scalar = scalar_name(shape$scalar),
                   Metric = metric_name(shape$metric))
    agrees <- c(Dimension = identical(stored$Dimension, settings$dimension),
                Scalar = identical(stored$Scalar, settings$scalar),
                Metric = !is.na(stored$Metric) && same_engine_metric(stored$Metric, settings$metric))
    if (!all(agrees)) {
      field <- names(agrees)[!agrees][1]
      stop(sprintf(paste("`directory`: the manifest '%s' has %s: %s, but the index file of shard %d ('%s')",
                         "holds %s. Restore the manifest from a copy."),
                   path, field, settings[[manifest_fields[[field]]]], shard, file,
                   switch(field, Dimension = sprintf("%d-dimension vectors", stored$Dimension),
                          Scalar = sprintf("vectors of %s", stored$Scalar),
                          Metric = sprintf("the metric %s", stored$Metric))),
           call. = FALSE)
    }
  }
  invisible(settings)
}

# The values each whole-number field of the manifest may take, as
# shards_open() accepts them.
manifest_ranges <- list(Format = c(1, manifest_format), Shards = c(1, 65536),
                        Dimension = c(1, .Machine$integer.max), Connectivity = c(2, 65535),
                        ExpansionAdd = c(1, .Machine$integer.max), ExpansionSearch = c(1, .Machine$integer.max))

# Writes through `writer` to a temporary file beside `path`, then renames it
# over `path`, so that a reader sees the old file or the new one, never part.
write_atomically <- function(path, writer) {
  temporary <- sprintf("%s.tmp-%d", path, Sys.getpid())
  on.exit(if (file.exists(temporary)) unlink(temporary), add = TRUE)
  writer(temporary)
  if (!file.rename(temporary, path)) {
    stop(sprintf("cannot replace '%s'.", path), call. = FALSE)
  }
  invisible(path)
}
