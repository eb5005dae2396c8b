// Scratch directories and log reading shared by the preferences and log tests.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace qvr::ui::testing {

// A fresh directory under the temporary directory, removed afterwards.
class ScratchDir {
 public:
  // mkdtemp replaces the X characters in the string it is given, so path_ can be taken from
  // pattern only after the call.
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qvr_core_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~ScratchDir() {
    // The overload with an error code doesn't throw, which matters in a destructor: an escaping
    // exception would end the whole test program.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // With a copy, the first object destroyed would delete the directory under the other.
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A file that can't be opened gives an empty string, just like an empty file.
inline std::string readText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void writeText(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

inline std::vector<std::string> readLines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::istringstream in(readText(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Counts lines, not occurrences: a line that holds the part twice adds 1.
inline std::size_t countContaining(const std::vector<std::string>& lines, const std::string& part) {
  std::size_t n = 0;
  for (const auto& l : lines) n += l.find(part) != std::string::npos;
  return n;
}

}  // namespace qvr::ui::testing
