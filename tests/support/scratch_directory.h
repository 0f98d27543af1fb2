// A fresh directory for a test, removed with everything in it at the end.
// With `enter`, the test also works inside it (the working directory is
// restored afterwards), for code that writes beside its outputs or into the
// working directory.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

struct ScratchDirectory {
  std::filesystem::path path;
  std::filesystem::path previous;

  explicit ScratchDirectory(bool enter = false) {
    std::string pattern = ::testing::TempDir() + "meshvolt-test-XXXXXX";
    const char* made = ::mkdtemp(pattern.data());
    EXPECT_NE(made, nullptr);
    path = pattern;
    if (enter) {
      previous = std::filesystem::current_path();
      std::filesystem::current_path(path);
    }
  }
  ~ScratchDirectory() {
    std::error_code ignored;
    if (!previous.empty()) std::filesystem::current_path(previous, ignored);
    // A test may have taken the write permission away to provoke a failure.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                 ignored);
    std::filesystem::remove_all(path, ignored);
  }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  std::string file(const std::string& name) const { return (path / name).string(); }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path)) names.push_back(entry.path().filename());
    return names;
  }
};
