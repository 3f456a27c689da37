/*
 * Looks up and serves the files compiled into the program. find does a binary search over the
 * table, which must be sorted by path. read returns the file's bytes, passing Brotli-compressed
 * entries through brotli_decompress first. mime_type_for picks a content type from the path's
 * extension alone.
 */
#include "shell/assets.h"

#include <brotli/decode.h>

#include <algorithm>

namespace quarvel::shell {

const EmbeddedFile* AssetTable::find(std::string_view path) const {
    // lower_bound needs files_ sorted by path. On an unsorted table a present file can be missed,
    // and then nullptr comes back.
    auto it = std::lower_bound(files_.begin(), files_.end(), path,
                               [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
    // lower_bound gives the first entry not less than path. Only an exact match counts, so "/a"
    // does not find "/a.js".
    return it != files_.end() && it->path == path ? &*it : nullptr;
}

std::optional<std::string> AssetTable::read(std::string_view path) const {
    const EmbeddedFile* file = find(path);
    if (!file) return std::nullopt;
    // A stored-as-is file is copied byte for byte. Size zero gives an empty string, not nothing.
    if (!file->compressed) return std::string(reinterpret_cast<const char*>(file->data), file->size);
    return brotli_decompress(file->data, file->size);
}

std::optional<std::string> brotli_decompress(const unsigned char* data, std::size_t size) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state) return std::nullopt;
    std::string out;
    std::size_t available_in = size;
    const uint8_t* next_in = data;
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    // With zero output room and no output pointer, the decoder keeps the output in its own buffer.
    // Each pass drains that buffer into out before the next call.
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        std::size_t available_out = 0;
        result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out,
                                               nullptr, nullptr);
        std::size_t chunk = 0;
        const uint8_t* produced = BrotliDecoderTakeOutput(state, &chunk);
        out.append(reinterpret_cast<const char*>(produced), chunk);
        while (BrotliDecoderHasMoreOutput(state)) {
            produced = BrotliDecoderTakeOutput(state, &chunk);
            out.append(reinterpret_cast<const char*>(produced), chunk);
        }
        // NEEDS_MORE_INPUT here means all of the input was used and the stream had not ended. The
        // input was truncated, so the check below returns nothing.
        if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) break;
    }
    BrotliDecoderDestroyInstance(state);
    if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
    return out;
}

std::string_view mime_type_for(std::string_view path) {
    auto dot = path.rfind('.');
    // The extension is whatever follows the last dot. "/v1.2/app" gives "2/app" and a path with no
    // dot gives "". Neither matches, so both fall back to octet-stream.
    std::string_view ext = dot == std::string_view::npos ? "" : path.substr(dot + 1);
    struct Entry {
        std::string_view ext, type;
    };
    static constexpr Entry kTypes[] = {
        {"html", "text/html"},        {"js", "text/javascript"},  {"mjs", "text/javascript"},
        {"css", "text/css"},          {"svg", "image/svg+xml"},   {"png", "image/png"},
        {"ico", "image/x-icon"},      {"woff2", "font/woff2"},    {"woff", "font/woff"},
        {"json", "application/json"}, {"webp", "image/webp"},     {"jpg", "image/jpeg"},
        {"wasm", "application/wasm"}, {"txt", "text/plain"},
    };
    // The comparison is case-sensitive: "/logo.PNG" is served as application/octet-stream.
    for (const auto& entry : kTypes)
        if (entry.ext == ext) return entry.type;
    return "application/octet-stream";
}

}  // namespace quarvel::shell
