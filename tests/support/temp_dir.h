// A temporary directory removed with everything in it when the test ends.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

namespace qelva::testing {

class TempDir final {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qelva-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    }
    path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

  // Writes `content` to the file `name` (folders in the name are made) and returns its path.
  std::string Write(const std::string& name, std::string_view content) const {
    const std::filesystem::path file_path = file(name);
    std::filesystem::create_directories(file_path.parent_path());
    std::ofstream(file_path, std::ios::binary | std::ios::trunc) << content;
    return file_path.string();
  }

 private:
  std::string path_;
};

}  // namespace qelva::testing
