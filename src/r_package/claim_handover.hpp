#pragma once

#include <cpp11.hpp>

/// A writer that is handed its directory now and then, between which other
/// processes may write there: it gives its claim up after each piece of work
/// and takes it back before the next, keeping the index in memory meanwhile
/// so that the next piece need not load the file again when nobody else
/// wrote it.

/// Gives up the directory's claim of a handle opened for writing, keeping
/// its index. Until the claim is taken back the handle refuses changes and
/// saves into its directory, and its release saves nothing. Refused for a
/// handle with unsaved changes or one that another process opened.
void cpp_index_release_claim(SEXP index);

/// Takes the claim back (an R error when another writer holds it). Returns
/// whether the directory's index file is still the one the handle last
/// loaded or saved, unwritten since (or still absent when the handle never
/// had one): then the handle is current and usable again. Otherwise the claim
/// is given up once more and false returned: the handle is stale, to be
/// closed and the directory opened anew.
bool cpp_index_reclaim(SEXP index);
