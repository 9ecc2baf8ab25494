#pragma once

#include <cstddef>

namespace ostra::quorvex {

/// A non-owning view of a run of elements: an address and a count.
template <typename element_at> class span_gt {
  public:
    span_gt() noexcept = default;
    span_gt(element_at* data, std::size_t size) noexcept : data_(data), size_(size) {}

    element_at* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    element_at* begin() const noexcept { return data_; }
    element_at* end() const noexcept { return data_ + size_; }
    element_at& operator[](std::size_t index) const noexcept { return data_[index]; }

  private:
    element_at* data_ = nullptr;
    std::size_t size_ = 0;
};

} // namespace ostra::quorvex
