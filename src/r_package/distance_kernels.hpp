#pragma once

#include <string>

#include <cpp11.hpp>

/// The name of the distance kernels in use before the call; with a name in
/// `set` (a string, else NULL), switches the process to that set first, or
/// raises an R error naming the argument when the flat interface refuses it.
std::string cpp_distance_kernels(SEXP set);
