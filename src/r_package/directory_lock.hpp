#pragma once

#include <string>

/// The writer's claim on an index directory: an exclusive `flock` on the file
/// "index.lock" in it. The lock belongs to the open file description, so a
/// second claim fails from another process and from this one alike, and it
/// goes when the descriptor is closed, also when the process dies.

/// Takes the lock of `directory` without waiting and returns the descriptor
/// that holds it. Raises an R error naming the directory when another writer
/// holds it or the lock file cannot be opened.
int lock_directory(std::string const& directory);

/// Removes the temporary files that saves interrupted by a crash left beside
/// the index file. Only the lock holder may call it: a live save of another
/// writer would otherwise lose its file.
void remove_leftover_temporaries(std::string const& directory);
