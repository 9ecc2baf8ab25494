/*
 * Prepares an exact search over the vectors an index stores. `read_stored_` copies them out with
 * their keys, `convert_rows` brings the queries into the same scalar kind, and both move into an
 * `exact_job_t` that `start_exact_job` takes over. The job therefore works on its own copies, and
 * failures in reading or converting reach R before it starts.
 */
#include "r_package/stored_exact_search.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "r_package/blocked_exact_search.hpp"
#include "r_package/id_listing.hpp"
#include "r_package/scalar_conversion.hpp"

namespace {

/// Every stored vector in the index's own kind, read back without a
/// conversion (a stored kind read as itself is copied), with the key of each.
/// Reading them as doubles and converting again would not give back the same
/// bytes for "i8", whose conversion rescales every vector to unit length.
struct stored_rows_t {
    // Vector n starts at byte n times the vector size, and `owners[n]` is its key; a key with
    // several vectors is repeated.
    std::vector<std::uint8_t> vectors;
    std::vector<quorvex_key_t> owners;
};

stored_rows_t read_stored_(IndexWrapper& wrapper, std::size_t bytes) {
    std::vector<quorvex_key_t> const keys = live_keys(wrapper);
    stored_rows_t rows;
    std::size_t const size = quorvex_size(wrapper.index, nullptr);
    // In an index with several vectors per key the size can exceed the number of keys, so the
    // larger of the two is reserved.
    rows.vectors.resize(std::max(size, keys.size()) * bytes);
    rows.owners.reserve(size);
    for (quorvex_key_t key : keys) {
        quorvex_error_t error = nullptr;
        std::size_t const wanted = wrapper.multi ? quorvex_count(wrapper.index, key, &error) : 1;
        if (!error && (rows.owners.size() + wanted) * bytes > rows.vectors.size())
            rows.vectors.resize((rows.owners.size() + wanted) * bytes);
        // Each read lands right after the vectors gathered so far. `owners` grows by what was got,
        // not by what was wanted, so a short read leaves no gap before the next key.
        std::size_t const got =
            error ? 0
                  : quorvex_get(wrapper.index, key, wanted, rows.vectors.data() + rows.owners.size() * bytes,
                                wrapper.scalar_kind, &error);
        if (error)
            cpp11::stop("Failed to read the stored vectors: %s", error);
        rows.owners.insert(rows.owners.end(), got, key);
    }
    // Drops the unused tail, so both vectors describe the same number of rows.
    rows.vectors.resize(rows.owners.size() * bytes);
    return rows;
}

} // namespace

SEXP cpp_index_exact_search(SEXP index, SEXP query_rows, int k, int threads) {
    IndexWrapper& wrapper = usable_wrapper(index);
    matrix_rows_t const queries(query_rows);
    std::size_t const dimension = static_cast<std::size_t>(wrapper.dimension);
    std::size_t const rows = queries.rows();
    if (queries.columns() != dimension)
        cpp11::stop("Query dimension (%zu) does not match index dimension (%zu)", queries.columns(), dimension);
    auto job = std::make_unique<exact_job_t>();
    job->kind = wrapper.scalar_kind;
    job->dimension = dimension;
    job->metric = wrapper.metric_kind;
    job->rows = rows;
    job->threads = static_cast<std::size_t>(threads);

    stored_rows_t stored = read_stored_(wrapper, vector_bytes(job->kind, dimension));
    job->count = stored.owners.size();
    // Counted in vectors, not ids: 3 ids with 2 vectors each allow up to 6 results per query.
    job->wanted = std::min(static_cast<std::size_t>(k), job->count);
    // The count was taken above, since moving `owners` out empties it.
    job->vectors = std::move(stored.vectors);
    job->owners = std::move(stored.owners);
    if (quorvex_error_t error =
            convert_rows(queries, job->kind, job->threads, job->queries))
        cpp11::stop("Failed to convert the queries: %s", error);
    return start_exact_job(std::move(job));
}
