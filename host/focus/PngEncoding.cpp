/*
 * Turns an RGBA picture into a PNG held in memory. The encoder checks the picture, builds a table
 * of pointers to its rows and passes it to the function that drives libpng. The library hands its
 * output to a callback that appends to the caller's buffer, and the writer object frees the libpng
 * structures on every return path.
 */
#include "host/focus/PngEncoding.h"

#include <png.h>

#include <csetjmp>
#include <vector>

namespace tavelo {

namespace {

void appendBytes(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}

// Without a flush function libpng would use its default one, which treats the io pointer as a
// FILE; here it points to a Bytes buffer.
void flushNothing(png_structp) {}

// Owns the libpng write structures.
struct PngWriter {
    png_structp png = nullptr;
    png_infop info = nullptr;
    PngWriter() {
        png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        if (png) info = png_create_info_struct(png);
    }
    // libpng accepts null pointers here, so a writer whose creation failed halfway is released the
    // same way.
    ~PngWriter() { png_destroy_write_struct(&png, &info); }
    PngWriter(const PngWriter&) = delete;
    PngWriter& operator=(const PngWriter&) = delete;
};

bool write(PngWriter& writer, const platform::IconImage& image, const std::vector<png_bytep>& rows, Bytes& out) {
    // libpng reports errors by jumping back here; nothing with a destructor
    // lives between this frame and the library's calls.
    if (setjmp(png_jmpbuf(writer.png))) return false;
    png_set_write_fn(writer.png, &out, appendBytes, flushNothing);
    png_set_IHDR(writer.png, writer.info, static_cast<png_uint_32>(image.width), static_cast<png_uint_32>(image.height),
                 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(writer.png, writer.info);
    png_write_image(writer.png, const_cast<png_bytepp>(rows.data()));
    png_write_end(writer.png, nullptr);
    return true;
}

}  // namespace

std::optional<Bytes> PngEncoding::encode(const platform::IconImage& image) {
    if (image.width <= 0 || image.height <= 0) return std::nullopt;
    const size_t stride = static_cast<size_t>(image.width) * 4;
    // The row pointers below rely on this exact size: a 16 by 16 picture has a stride of 64 and
    // must hold 1024 bytes.
    if (image.rgba.size() != stride * static_cast<size_t>(image.height)) return std::nullopt;
    PngWriter writer;
    if (!writer.png || !writer.info) return std::nullopt;
    std::vector<png_bytep> rows(static_cast<size_t>(image.height));
    for (size_t y = 0; y < rows.size(); ++y) rows[y] = const_cast<png_bytep>(image.rgba.data() + y * stride);
    Bytes out;
    // After an error the buffer may hold the start of a file, so it is dropped rather than
    // returned.
    if (!write(writer, image, rows, out)) return std::nullopt;
    return out;
}

}  // namespace tavelo
