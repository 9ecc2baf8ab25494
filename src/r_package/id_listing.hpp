#pragma once

#include <vector>

#include <cpp11.hpp>

#include "r_package/index_wrapper.hpp"

/// The distinct keys of the index, ascending; raises an R error when the
/// engine cannot list them.
std::vector<quorvex_key_t> live_keys(IndexWrapper& wrapper);

/// The ids of the index as an ascending integer vector, each once. A key
/// beyond the ids R can hold (possible only in a file written by other means)
/// is an error rather than a wrapped id, so that the list stays ascending.
cpp11::writable::integers cpp_index_ids(SEXP index);

