#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

/// A fresh directory from `mkdtemp`, removed with everything in it when the
/// object ends, so that file tests leave nothing behind.
class scratch_directory_t {
  public:
    scratch_directory_t() {
        char const* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/quorvex-memory-XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (::mkdtemp(buffer.data()))
            root_ = buffer.data();
        EXPECT_FALSE(root_.empty()) << "mkdtemp failed for " << pattern;
    }
    scratch_directory_t(scratch_directory_t const&) = delete;
    scratch_directory_t& operator=(scratch_directory_t const&) = delete;
    ~scratch_directory_t() {
        std::error_code ignored;
        if (!root_.empty())
            std::filesystem::remove_all(root_, ignored);
    }

    /// The path of `name` inside the directory; nothing is created.
    std::string path(std::string const& name) const { return root_ + "/" + name; }

    /// Creates `name` holding exactly `bytes` and returns its path.
    std::string write(std::string const& name, std::string const& bytes) const {
        std::string const where = path(name);
        std::ofstream stream(where, std::ios::binary | std::ios::trunc);
        stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        EXPECT_TRUE(stream.good()) << "could not write " << where;
        return where;
    }

    /// Creates the FIFO `name` and returns its path.
    std::string fifo(std::string const& name) const {
        std::string const where = path(name);
        EXPECT_EQ(::mkfifo(where.c_str(), 0600), 0) << "could not make " << where;
        return where;
    }

  private:
    std::string root_;
};

/// Frees a reader that waits on the FIFO at `path`, should one wait, after
/// `seconds`: it opens and closes the FIFO for writing, so that a test of
/// code that must not wait fails instead of hanging.
class fifo_release_t {
  public:
    fifo_release_t(std::string path, int seconds)
        : path_(std::move(path)), helper_([this, seconds] {
              std::unique_lock<std::mutex> lock(mutex_);
              if (ended_.wait_for(lock, std::chrono::seconds(seconds), [this] { return done_; }))
                  return;
              int const writer = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK);
              if (writer >= 0)
                  ::close(writer);
          }) {}
    fifo_release_t(fifo_release_t const&) = delete;
    fifo_release_t& operator=(fifo_release_t const&) = delete;
    ~fifo_release_t() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        ended_.notify_all();
        helper_.join();
    }

  private:
    std::string path_;
    std::mutex mutex_;
    std::condition_variable ended_;
    bool done_ = false;
    std::thread helper_;
};
