/*
 * Gives tests a scratch directory that lasts as long as its owning object, and helpers that write
 * and read whole files in binary mode, so that bytes and line ends come back unchanged.
 */
#pragma once
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

// A fresh directory per test, removed with everything in it afterwards.
class TempDir {
  public:
    TempDir() {
        // mkdtemp replaces the six X in place, which is why the pattern is a mutable string.
        std::string pattern = (std::filesystem::temp_directory_path() / "velk-test-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path &path() const { return path_; }
    std::filesystem::path operator/(const std::string &name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

inline void write_text(const std::filesystem::path &path, const std::string &text) {
    std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_text(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
