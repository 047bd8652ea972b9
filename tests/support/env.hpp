/*
 * Lets a test change environment variables and write scratch files, and undoes both when the
 * objects go out of scope. EnvScope records a variable's earlier value before each change and puts
 * the records back at destruction. TempDir makes a directory of its own and removes it with its
 * contents.
 */
#pragma once
// Temporary files and environment variables for the life of a test.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace hl::test {

class EnvScope {
 public:
  ~EnvScope() {
    // Newest first: if a variable is set to 1 and then to 2, the undo passes through 1 and ends at
    // the value from before the test.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }
  void set(const std::string& name, const std::string& value) {
    save(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    save(name);
    ::unsetenv(name.c_str());
  }

 private:
  void save(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    // nullopt keeps "was not set" apart from "was set but empty".
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the Xs in place, so it needs a writable string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "hltest-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }
  std::string write(const std::string& name, const std::string& contents) const {
    auto p = path_ / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << contents;
    return p.string();
  }

 private:
  std::filesystem::path path_;
};

}  // namespace hl::test
