#pragma once

#include <cstddef>
#include <string>

#include <cpp11.hpp>

#include "r_package/index_wrapper.hpp"

/// The routines behind the R functions beyond the four original ones. The R
/// functions validate every argument first; these bodies check only what R
/// cannot see (the file, the lock, the engine's answers).

/// The shape an index file's header records, without loading the file:
/// dimension, metric and scalar codes of the flat interface, multi.
cpp11::writable::list cpp_index_metadata(std::string const& path);

/// Opens the index in `directory` for writing: takes the directory's lock,
/// removes leftover temporary files, then loads the file or creates a new
/// index with the given options. The dimension, metric, scalar kind, multi
/// flag and connectivity of an existing file win over the arguments; the R
/// function compares them afterwards. An empty `directory` makes an index
/// kept in memory only, with no lock and no file. Without `autosave`, changes
/// are not saved as they are made but when cpp_index_save is called.
SEXP cpp_index_open(std::string const& directory, int dimension, int metric, int scalar, int connectivity,
                    int expansion_add, int expansion_search, bool multi, bool autosave);
/// Saves the whole index into the file of `directory`, holding that
/// directory's lock for the time of the save unless it is the handle's own,
/// and removing the temporary files that crashed saves left there. Unless
/// `metric_name` is empty, the directory's metric name file is made to hold
/// it first (and restored when the save fails). Refused in a process that
/// did not open the handle, when `directory` is the handle's own. `prepare`,
/// an R function or NULL, is called with no arguments once the lock is held
/// and before the index file is written, for the other files that must be in
/// place beside it first; an error it raises ends the save there.
void cpp_index_save(SEXP index, std::string const& directory, std::string const& metric_name, SEXP prepare);
/// A read-only handle over the memory-mapped index file of `directory`.
SEXP cpp_index_view(std::string const& directory, int expansion_search);
/// Frees the handle and releases the lock now, leaving the pointer cleared.
void cpp_index_close(SEXP index);
/// A named list describing the open handle.
cpp11::writable::list cpp_index_info(SEXP index);
/// The traversal and re-rank depth in use, as list(traversal, rerank_depth),
/// after switching to `traversal` and `rerank_depth` where they are not NULL.
cpp11::writable::list cpp_index_traversal(SEXP index, SEXP traversal, SEXP rerank_depth);

/// Whether each of `ids` has an entry.
cpp11::writable::logicals cpp_index_contains(SEXP index, cpp11::integers ids);
/// One row per id of the stored vector converted to doubles, NA for an
/// absent id; with several vectors per id, the first.
cpp11::writable::doubles cpp_index_get(SEXP index, cpp11::integers ids);
/// Removes every entry of each id, saves once and returns how many went.
double cpp_index_remove(SEXP index, cpp11::integers ids);
/// Moves the entries of each `from` to its `to`, saves once and returns how many moved.
double cpp_index_rename(SEXP index, cpp11::integers from, cpp11::integers to);

/// Starts rebuilding the index from its live entries on `threads` threads;
/// the job's result, once finished, is the number of removed entries dropped,
/// after one save. An aborted job leaves the index and its file as they were.
SEXP cpp_index_compact_start(SEXP index, int threads);
/// Starts checking the saved file's digest and walking the index for faults;
/// the job's result is a named list of the digest's state, the counts walked
/// and the faults found.
SEXP cpp_index_verify_start(SEXP index);

/// Starts searching every row of the double matrix `queries` on `threads`
/// threads, with the given search expansion (0 keeps the handle's), leaving
/// out the keys of `exclude`; the job's result is the list of ids and
/// distances.
SEXP cpp_index_search_start(SEXP index, SEXP queries, int k, int expansion, int threads,
                            cpp11::integers exclude);

/// Starts finding the stored vectors within `radius` of each row of
/// `queries` that the graph walk reaches, in the index's metric, at the given
/// search expansion (0 keeps the handle's); exact_job.hpp finds all of them.
/// The job's result is the lists "ids" and "distances", one vector per
/// query, nearest first.
SEXP cpp_index_search_radius_start(SEXP index, SEXP queries, double radius, int expansion, int threads);

/// The processors this process may run on, at least 1.
int cpp_hardware_threads();
/// The shard (from 1) of each name among `shards`: FNV-1a of its bytes, as
/// given (the R layer passes UTF-8), modulo the count.
cpp11::writable::integers cpp_id_shards(cpp11::strings names, int shards);

/// As usable_wrapper, and further refuses a read-only view and a handle that
/// another process opened (a forked one holds a copy).
IndexWrapper& writable_wrapper(SEXP index);

/// Restores, in a handle that saves each change, the contents of its last
/// load or save after a change whose save failed: the bytes of that file,
/// read through the descriptor kept since (so a file whose path went with a
/// moved directory still serves), else an empty index. Changes that fail
/// in the engine need no restoring: they change nothing. Returns false and
/// marks the handle broken when that fails.
bool roll_back(IndexWrapper& wrapper);
/// Ends a change: saves the whole index, or restores the previous contents
/// and raises an R error when the save fails. A handle that does not save
/// each change only notes that it holds unsaved changes.
void save_or_roll_back(IndexWrapper& wrapper);
/// Applies the handle's own search breadths to the index.
void apply_expansions(IndexWrapper& wrapper);
