// Temporary folders and whole-file helpers shared by the C++ tests.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quarvel::testing {

// A fresh folder in the temporary directory, removed with everything in it.
class TempDir {
public:
    // mkdtemp creates the folder and overwrites the trailing XXXXXX in place with unique
    // characters, which is why the path is built in a writable string first; on failure it throws.
    explicit TempDir(std::string_view prefix = "quarvel-test") {
        std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        // The error_code overload keeps the destructor from throwing; a folder that cannot be
        // removed is left behind quietly.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    // Copying is deleted so that only one object removes the folder.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A missing or unreadable file leaves the stream failed, which yields an empty string; binary mode
// keeps the bytes exactly as stored.
inline std::string read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
    // trunc replaces any old contents; if the folder does not exist, the stream fails and nothing
    // is written, with no error reported.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace quarvel::testing
