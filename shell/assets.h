// Files compiled into the program: the console page's build output
// (Brotli-compressed) and other build-time resources.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quarvel::shell {

struct EmbeddedFile {
    std::string_view path;       // begins with "/"
    const unsigned char* data;
    std::size_t size;            // stored bytes
    bool compressed;             // Brotli
};

class AssetTable {
public:
    constexpr AssetTable() = default;
    // files must be sorted by path.
    constexpr explicit AssetTable(std::span<const EmbeddedFile> files) : files_(files) {}

    const EmbeddedFile* find(std::string_view path) const;
    // The file's original bytes; nothing when absent or undecodable.
    std::optional<std::string> read(std::string_view path) const;
    std::span<const EmbeddedFile> files() const { return files_; }

private:
    std::span<const EmbeddedFile> files_;
};

std::optional<std::string> brotli_decompress(const unsigned char* data, std::size_t size);

// The content type served for a page file, by its extension.
std::string_view mime_type_for(std::string_view path);

}  // namespace quarvel::shell
