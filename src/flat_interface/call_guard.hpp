#pragma once

#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <mutex>

// Which calls on one handle may overlap. Every flat function on an index
// enters one of four classes for its whole duration:
//  - a reader (searches, gets, contains, counts, getters) runs beside every
//    call but the exclusive ones;
//  - a writer (add, remove, rename) runs beside readers and other writers;
//  - a snapshot (save, serialized length, memory usage: they walk every node
//    record) runs beside readers and other snapshots, waits for the running
//    writers and holds new ones off, so it never meets a slot counted before
//    its record is stored, while searches go on;
//  - an exclusive call (load, view, reserve, clear, the setters) waits for
//    every other call and holds them all off.
// A waiting exclusive call holds off new calls of every class, so a call
// made from inside a filter or metric callback on the same handle would
// deadlock against it.

namespace ostra::quorvex::flat {

/// The two locks of one handle. The outer one is a reader-writer lock that
/// every call takes shared and an exclusive call takes alone; it prefers
/// waiting exclusive calls where the platform lets it choose, so that a
/// stream of searches cannot starve a load. The inner gate counts writers
/// and snapshots, which exclude each other.
class call_gate_t {
  public:
    call_gate_t() noexcept {
        pthread_rwlockattr_t attributes;
        pthread_rwlockattr_init(&attributes);
#if defined(__GLIBC__)
        pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
#endif
        pthread_rwlock_init(&outer_, &attributes);
        pthread_rwlockattr_destroy(&attributes);
    }
    call_gate_t(call_gate_t const&) = delete;
    call_gate_t& operator=(call_gate_t const&) = delete;
    ~call_gate_t() noexcept { pthread_rwlock_destroy(&outer_); }

    void enter_shared() noexcept { pthread_rwlock_rdlock(&outer_); }
    void leave_shared() noexcept { pthread_rwlock_unlock(&outer_); }
    void enter_exclusive() noexcept { pthread_rwlock_wrlock(&outer_); }
    void leave_exclusive() noexcept { pthread_rwlock_unlock(&outer_); }

    /// Waits while a snapshot runs or waits.
    void enter_writer() {
        std::unique_lock<std::mutex> lock(inner_mutex_);
        inner_changed_.wait(lock, [&] { return snapshots_ == 0; });
        ++writers_;
    }
    void leave_writer() {
        std::lock_guard<std::mutex> lock(inner_mutex_);
        if (--writers_ == 0)
            inner_changed_.notify_all();
    }
    /// Counted before it waits, so that no new writer starts meanwhile.
    void enter_snapshot() {
        std::unique_lock<std::mutex> lock(inner_mutex_);
        ++snapshots_;
        inner_changed_.wait(lock, [&] { return writers_ == 0; });
    }
    void leave_snapshot() {
        std::lock_guard<std::mutex> lock(inner_mutex_);
        if (--snapshots_ == 0)
            inner_changed_.notify_all();
    }

  private:
    pthread_rwlock_t outer_;
    std::mutex inner_mutex_;
    std::condition_variable inner_changed_;
    /// Writers running.
    std::size_t writers_ = 0;
    /// Snapshots running or waiting for writers to end.
    std::size_t snapshots_ = 0;
};

/// Holds a reader's place for the guard's lifetime.
class reader_call_t {
  public:
    explicit reader_call_t(call_gate_t& gate) noexcept : gate_(gate) { gate_.enter_shared(); }
    reader_call_t(reader_call_t const&) = delete;
    reader_call_t& operator=(reader_call_t const&) = delete;
    ~reader_call_t() noexcept { gate_.leave_shared(); }

  private:
    call_gate_t& gate_;
};

/// Holds a writer's place for the guard's lifetime.
class writer_call_t {
  public:
    explicit writer_call_t(call_gate_t& gate) : gate_(gate) {
        gate_.enter_shared();
        gate_.enter_writer();
    }
    writer_call_t(writer_call_t const&) = delete;
    writer_call_t& operator=(writer_call_t const&) = delete;
    ~writer_call_t() {
        gate_.leave_writer();
        gate_.leave_shared();
    }

  private:
    call_gate_t& gate_;
};

/// Holds a snapshot's place for the guard's lifetime.
class snapshot_call_t {
  public:
    explicit snapshot_call_t(call_gate_t& gate) : gate_(gate) {
        gate_.enter_shared();
        gate_.enter_snapshot();
    }
    snapshot_call_t(snapshot_call_t const&) = delete;
    snapshot_call_t& operator=(snapshot_call_t const&) = delete;
    ~snapshot_call_t() {
        gate_.leave_snapshot();
        gate_.leave_shared();
    }

  private:
    call_gate_t& gate_;
};

/// Holds the handle alone for the guard's lifetime.
class exclusive_call_t {
  public:
    explicit exclusive_call_t(call_gate_t& gate) noexcept : gate_(gate) { gate_.enter_exclusive(); }
    exclusive_call_t(exclusive_call_t const&) = delete;
    exclusive_call_t& operator=(exclusive_call_t const&) = delete;
    ~exclusive_call_t() noexcept { gate_.leave_exclusive(); }

  private:
    call_gate_t& gate_;
};

} // namespace ostra::quorvex::flat
