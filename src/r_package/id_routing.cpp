#include "r_package/index_routines.hpp"

#include <cstdint>
#include <cstring>

namespace {

/// FNV-1a over the bytes of a name: a rule any other program can follow, so
/// a name reaches the same shard from every process and every machine.
std::uint64_t name_hash_(char const* bytes, std::size_t length) noexcept {
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (std::size_t i = 0; i != length; ++i) {
        hash ^= static_cast<unsigned char>(bytes[i]);
        hash *= 0x100000001b3ull;
    }
    return hash;
}

} // namespace

cpp11::writable::integers cpp_id_shards(cpp11::strings names, int shards) {
    if (shards < 1)
        cpp11::stop("`shards` must be at least 1");
    R_xlen_t const count = names.size();
    cpp11::writable::integers result(count);
    for (R_xlen_t i = 0; i != count; ++i) {
        SEXP const name = STRING_ELT(names, i);
        if (name == NA_STRING)
            cpp11::stop("Element %lld of the ids is missing", static_cast<long long>(i + 1));
        char const* const bytes = CHAR(name);
        std::uint64_t const hash = name_hash_(bytes, std::strlen(bytes));
        result[i] = static_cast<int>(hash % static_cast<std::uint64_t>(shards)) + 1;
    }
    return result;
}
