#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

  private:
    std::string root_;
};
