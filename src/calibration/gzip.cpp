/*
 * Decompresses one gzip member into memory with zlib, a 64 KiB block at a time, checking the total
 * after each block. Bytes after the member are ignored.
 */
#include "calibration/gzip.hpp"

#include <zlib.h>

namespace velk {

Result<Bytes, std::string> gunzip_first_member(std::span<const std::uint8_t> compressed,
                                               std::size_t max_size) {
    // zlib counts its input in a 32-bit field, so a longer size would be cut short by the cast
    // below.
    if (compressed.size() > 0xFFFFFFFFu) return fail(std::string("gzip stream too large"));
    z_stream stream{};
    // Adding 16 to the window bits makes zlib expect a gzip header and check the gzip trailer.
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return fail(std::string("cannot start the gzip decoder"));
    stream.next_in = const_cast<Bytef *>(compressed.data());
    stream.avail_in = static_cast<uInt>(compressed.size());
    Bytes out;
    std::uint8_t block[65536];
    int status = Z_OK;
    while (status != Z_STREAM_END) {
        stream.next_out = block;
        stream.avail_out = sizeof block;
        status = inflate(&stream, Z_NO_FLUSH);
        if (status != Z_OK && status != Z_STREAM_END) {
            // The output block is empty at each call, so Z_BUF_ERROR can only mean that the input
            // ran out.
            std::string message = status == Z_BUF_ERROR ? "unexpected end of gzip stream"
                                  : stream.msg         ? std::string("invalid gzip stream: ") + stream.msg
                                                       : "invalid gzip stream";
            inflateEnd(&stream);
            return fail(std::move(message));
        }
        out.insert(out.end(), block, block + (sizeof block - stream.avail_out));
        if (out.size() > max_size) {
            inflateEnd(&stream);
            return fail("decompressed data larger than " + std::to_string(max_size) + " bytes");
        }
    }
    inflateEnd(&stream);
    return out;
}

} // namespace velk
