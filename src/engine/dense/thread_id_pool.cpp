/*
 * Lends ids from a mutex-guarded queue: `take` pops one, sleeping on `returned_` while the queue
 * is empty, and `give_back` pushes it and wakes a sleeper. `acquire` goes through the queue only
 * when the caller names no id. `reserve` has to come before `reset_to`, whose pushes are not
 * checked.
 */
#include "engine/dense/thread_id_pool.hpp"

#include <algorithm>
#include <utility>

namespace ostra::quorvex {

std::size_t thread_id_pool_t::free_count() const noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    return free_.size();
}

bool thread_id_pool_t::reserve(std::size_t count) noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    return free_.reserve((std::max)(count, free_.size()));
}

void thread_id_pool_t::reset_to(std::size_t count) noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    free_.clear();
    for (std::size_t id = 0; id != count; ++id)
        free_.push(id);
    count_ = count;
}

void thread_id_pool_t::release() noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    free_.reset();
    count_ = 0;
}

bool thread_id_pool_t::take(std::size_t& id) noexcept {
    std::unique_lock<std::mutex> lock(mutex_);
    // Loops because a wake-up may be spurious, or another borrower may pop the returned id first.
    while (!free_.try_pop(id)) {
        // Without this test a pool of no ids would wait for a return that cannot come.
        if (count_ == 0)
            return false;
        returned_.wait(lock);
    }
    return true;
}

void thread_id_pool_t::give_back(std::size_t id) noexcept {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        free_.push(id);
    }
    returned_.notify_one();
}

char const* thread_id_pool_t::acquire(std::size_t requested, std::size_t& id, bool& lent) noexcept {
    lent = false;
    if (requested != any_thread) {
        if (requested >= count_)
            return detail::thread_range_message;
        // A named id is not popped, so `lent` stays false: giving it back would queue it twice.
        id = requested;
        return nullptr;
    }
    if (!take(id))
        return detail::no_threads_message;
    lent = true;
    return nullptr;
}

void thread_id_pool_t::take_(thread_id_pool_t& other) noexcept {
    free_.swap(other.free_);
    // After the swap `other` holds this pool's former ids, which are dropped here.
    other.free_.reset();
    count_ = std::exchange(other.count_, 0);
}

} // namespace ostra::quorvex
