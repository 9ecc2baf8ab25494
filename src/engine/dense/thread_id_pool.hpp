#pragma once

#include <condition_variable>
#include <cstddef>
#include <limits>
#include <mutex>
#include <utility>

#include "engine/graph/containers/ring.hpp"
#include "engine/memory/error.hpp"

namespace ostra::quorvex {

namespace detail {
inline constexpr char const no_threads_message[] = "No thread ids: reserve the index first!";
inline constexpr char const thread_range_message[] = "Thread id out of range!";
} // namespace detail

/// The thread ids of an index: 0 .. count() - 1, each naming the scratch
/// slice, graph context and linking mark one operation uses at a time. A call
/// that names no id borrows the oldest free one, first-in first-out, and waits
/// while every id is lent.
///
/// `take`, `give_back` and `acquire` may run concurrently; `reserve`,
/// `reset_to`, `release` and moves need exclusive use.
class thread_id_pool_t {
  public:
    /// Asks for a free thread id to be lent for the call.
    static constexpr std::size_t any_thread = std::numeric_limits<std::size_t>::max();

    /// No ids.
    thread_id_pool_t() noexcept = default;
    thread_id_pool_t(thread_id_pool_t const&) = delete;
    thread_id_pool_t& operator=(thread_id_pool_t const&) = delete;
    /// Takes the ids of `other`, which is left without any; no id may be lent.
    thread_id_pool_t(thread_id_pool_t&& other) noexcept { take_(other); }
    /// Drops this pool's ids and takes those of `other`; no id may be lent.
    thread_id_pool_t& operator=(thread_id_pool_t&& other) noexcept {
        if (this != &other)
            take_(other);
        return *this;
    }

    /// Number of ids, lent or free.
    std::size_t count() const noexcept { return count_; }
    /// Number of ids free to lend; a snapshot.
    std::size_t free_count() const noexcept;

    /// Makes room for `count` ids, keeping the ones there are; false without memory.
    bool reserve(std::size_t count) noexcept;
    /// Makes the ids 0 .. `count` - 1, all free, once `reserve(count)` succeeded.
    void reset_to(std::size_t count) noexcept;
    /// Drops every id and its memory.
    void release() noexcept;

    /// Lends the oldest free id, waiting while all are lent; false when the
    /// pool has none at all.
    bool take(std::size_t& id) noexcept;
    /// Returns a lent id and wakes one waiting borrower.
    void give_back(std::size_t id) noexcept;

    /// Takes `requested`, or lends one for `any_thread`; `lent` tells whether
    /// it must be given back. The message on failure: "Thread id out of
    /// range!" for an id the pool does not have, "No thread ids: reserve the
    /// index first!" for a pool without ids.
    char const* acquire(std::size_t requested, std::size_t& id, bool& lent) noexcept;

  private:
    void take_(thread_id_pool_t& other) noexcept;

    /// The free ids, oldest first.
    ring_gt<std::size_t> free_;
    std::size_t count_ = 0;
    mutable std::mutex mutex_;
    /// Signalled when an id comes back.
    std::condition_variable returned_;
};

/// A thread id held for one call: acquired from its pool on construction and
/// given back when the loan ends, if it was lent, on every path out of the call.
class thread_id_loan_t {
  public:
    /// Acquires `requested`, or lends a free id for `any_thread`; `refused`
    /// tells why when there is none to hold.
    thread_id_loan_t(thread_id_pool_t& pool, std::size_t requested) noexcept
        : pool_(pool), refusal_(pool.acquire(requested, id_, lent_)) {}
    thread_id_loan_t(thread_id_loan_t const&) = delete;
    thread_id_loan_t& operator=(thread_id_loan_t const&) = delete;
    ~thread_id_loan_t() {
        if (lent_)
            pool_.give_back(id_);
    }

    /// Ends the loan without giving the id back, for a holder that outlives
    /// the call; true when the id was lent, and so is the new holder's to return.
    bool hand_over() noexcept { return std::exchange(lent_, false); }

    /// The held id; meaningful only without a refusal.
    std::size_t id() const noexcept { return id_; }
    /// Whether no id is held; if so, the reason goes into `error`.
    bool refused(error_t& error) const noexcept {
        if (!refusal_)
            return false;
        error = refusal_;
        return true;
    }

  private:
    thread_id_pool_t& pool_;
    std::size_t id_ = 0;
    bool lent_ = false;
    char const* refusal_;
};

} // namespace ostra::quorvex
