#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "engine/memory/aligned_allocator.hpp"

namespace ostra::quorvex {

/// An owned run of value-initialised elements in memory from `allocator_at`
/// (the engine's 64-byte aligned allocator by default). Every container of the
/// engine keeps its elements in one: the graph's node table and contexts, the
/// heaps, buffers, rings and hash sets, the dense index's slot tables. Its
/// size is the container's capacity; what counts as held is the container's
/// business. Allocation failure is a false return; nothing throws.
template <typename element_at, typename allocator_at = aligned_allocator_gt<element_at, 64>> class owned_array_gt {
    static_assert(std::is_nothrow_default_constructible_v<element_at>, "elements are built without exceptions");
    static_assert(std::is_nothrow_destructible_v<element_at>, "elements are destroyed without exceptions");
    using element_allocator_t = typename std::allocator_traits<allocator_at>::template rebind_alloc<element_at>;

  public:
    /// No elements, no memory.
    owned_array_gt() noexcept = default;
    owned_array_gt(owned_array_gt const&) = delete;
    owned_array_gt& operator=(owned_array_gt const&) = delete;

    /// Takes the elements of `other`, which is left without any.
    owned_array_gt(owned_array_gt&& other) noexcept { swap(other); }

    /// Exchanges the elements; the ones this array held go with `other`.
    owned_array_gt& operator=(owned_array_gt&& other) noexcept {
        swap(other);
        return *this;
    }

    /// Destroys the elements and frees their memory.
    ~owned_array_gt() noexcept { release(); }

    /// Exchanges everything with `other`.
    void swap(owned_array_gt& other) noexcept {
        std::swap(elements_, other.elements_);
        std::swap(size_, other.size_);
    }

    /// Replaces the elements by `count` value-initialised ones (null pointers,
    /// zero integers, default-constructed records). False, with the array
    /// unchanged, when memory cannot be had; a count of 0 succeeds with none.
    bool allocate(std::size_t count) noexcept {
        owned_array_gt fresh;
        if (count != 0) {
            fresh.elements_ = element_allocator_t{}.allocate(count);
            if (!fresh.elements_)
                return false;
            for (; fresh.size_ != count; ++fresh.size_)
                ::new (static_cast<void*>(fresh.elements_ + fresh.size_)) element_at();
        }
        swap(fresh);
        return true;
    }

    /// Replaces the elements by `count` value-initialised ones of which the
    /// first min(`kept`, size(), `count`) are copies of the current ones, in
    /// the same places: the growth of every container. False, with the array
    /// unchanged, when memory cannot be had.
    bool resize(std::size_t count, std::size_t kept) noexcept {
        static_assert(std::is_trivially_copyable_v<element_at>, "kept elements are copied bytewise");
        owned_array_gt fresh;
        if (!fresh.allocate(count))
            return false;
        std::size_t const copied = (std::min)((std::min)(kept, size_), count);
        if (copied)
            std::memcpy(static_cast<void*>(fresh.elements_), elements_, copied * sizeof(element_at));
        swap(fresh);
        return true;
    }

    /// Destroys the elements, last first, and frees their memory.
    void release() noexcept {
        if (!elements_)
            return;
        while (size_ != 0)
            elements_[--size_].~element_at();
        element_allocator_t{}.deallocate(elements_, 0);
        elements_ = nullptr;
    }

    /// Element `index`; `index` < size().
    element_at& operator[](std::size_t index) noexcept { return elements_[index]; }
    /// Element `index`; `index` < size().
    element_at const& operator[](std::size_t index) const noexcept { return elements_[index]; }
    /// First element, or null without elements.
    element_at* data() noexcept { return elements_; }
    /// First element, or null without elements.
    element_at const* data() const noexcept { return elements_; }
    /// Start of the elements.
    element_at* begin() noexcept { return elements_; }
    /// One past the last element.
    element_at* end() noexcept { return elements_ + size_; }
    /// Start of the elements.
    element_at const* begin() const noexcept { return elements_; }
    /// One past the last element.
    element_at const* end() const noexcept { return elements_ + size_; }
    /// Number of elements.
    std::size_t size() const noexcept { return size_; }

  private:
    element_at* elements_ = nullptr;
    std::size_t size_ = 0;
};

} // namespace ostra::quorvex
