#include <string>

#include "flat_interface/quorvex.h"
#include "r_package/index_routines.hpp"
#include "r_package/index_wrapper.hpp"

// Reading and changing how an index's searches walk its graph. A view may
// change it too: the codes live in memory beside the mapped vectors.

cpp11::writable::list cpp_index_traversal(SEXP index, SEXP traversal, SEXP rerank_depth) {
    IndexWrapper& wrapper = validated_wrapper(index);
    std::string const previous = quorvex_traversal(wrapper.index, nullptr);
    double const previous_depth = static_cast<double>(quorvex_rerank_depth(wrapper.index, nullptr));
    if (traversal != R_NilValue) {
        std::string const name = cpp11::as_cpp<cpp11::decay_t<std::string>>(traversal);
        quorvex_error_t error = nullptr;
        quorvex_change_traversal(wrapper.index, name.c_str(), &error);
        if (error)
            cpp11::stop("`traversal` (\"%s\") can't be used: %s", name.c_str(), error);
    }
    if (rerank_depth != R_NilValue)
        quorvex_change_rerank_depth(wrapper.index, static_cast<std::size_t>(cpp11::as_cpp<double>(rerank_depth)),
                                    nullptr);
    using cpp11::literals::operator""_nm;
    return cpp11::writable::list({"traversal"_nm = previous, "rerank_depth"_nm = previous_depth});
}
