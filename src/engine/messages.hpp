#pragma once

namespace ostra::quorvex {

// Messages that more than one layer reports; each is a static text that
// callers receive through the flat interface's error out-parameter.
inline constexpr char const out_of_memory_message[] = "Out of memory!";
inline constexpr char const unknown_scalar_message[] = "Unknown scalar kind!";
inline constexpr char const immutable_add_message[] = "Can't add to an immutable index";
inline constexpr char const reserve_capacity_message[] = "Reserve capacity ahead of insertions!";

} // namespace ostra::quorvex
