#pragma once

#include <cstddef>

#include "engine/dense/dense_stream_format.hpp"
#include "engine/memory/io/memory_mapped_file.hpp"

// Probing a saved index's header without loading it: where the header lies
// (at the start, after a matrix with 32-bit counts or after one with 64-bit
// counts) and what it says.

namespace ostra::quorvex {

/// Finds the dense header of the file at `path`: at its start
/// (`vectors_excluded`), after a matrix with 32-bit counts, or after one with
/// 64-bit counts (`wide_dimensions`), then applies `fix_pre_2_10_metadata`.
/// No version is checked. Failures: the platform's text when the file cannot
/// be opened or read, "End of file reached!" for a file shorter than a header,
/// "Can't infer file size", "Not a dense Quorvex index!", and the refusal of
/// `vector_size_refusal` for dimensions that do not describe the matrix. The
/// result keeps the header bytes it last held, also on failure.
index_dense_metadata_result_t index_dense_metadata_from_path(char const* path) noexcept;

/// The same search over the bytes of `buffer` from `offset` on, which must be
/// more than 64 ("End of file reached!" otherwise). Old kind codes are
/// remapped, and the dimensions checked, as by the path probe.
index_dense_metadata_result_t index_dense_metadata_from_buffer(memory_mapped_file_t buffer,
                                                               std::size_t offset = 0) noexcept;

} // namespace ostra::quorvex
