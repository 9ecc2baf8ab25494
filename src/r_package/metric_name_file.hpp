#pragma once

#include <string>

/// The metric name the R functions measure a directory's index by, kept in
/// the file "index.metric" beside the index file: the index file stores the
/// engine's metric, which "euclidean" (square roots of "l2sq") and "cosine"
/// share with others.

/// What the name file of `directory` holds, with `present` telling whether
/// there is one; an unreadable one counts as absent.
std::string read_metric_name(std::string const& directory, bool& present);

/// Replaces the name file of `directory` with one holding `name` and a line
/// end, crash-safely: the text goes to a temporary file beside it
/// ("index.metric.tmp-" and six characters), which is synced and renamed
/// over the name file, then the directory is synced. A crash at any moment
/// leaves the old name file or the new one, whole. With `present` false, the
/// name file is removed instead. Raises an R error naming the file when it
/// cannot be written.
void write_metric_name(std::string const& directory, std::string const& name, bool present = true);
