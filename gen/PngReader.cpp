// SPDX-License-Identifier: GPL-3.0-or-later
#include "PngReader.h"

#include "GenError.h"
#include "PictureSize.h"

#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace kanvo::gen {

namespace {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// libpng reports errors by longjmp; its message is kept for the exception thrown after.
struct ErrorText {
    char text[200] = "";
};

void onError(png_structp png, png_const_charp message) {
    auto* error = static_cast<ErrorText*>(png_get_error_ptr(png));
    std::snprintf(error->text, sizeof error->text, "%s", message);
    png_longjmp(png, 1);
}

void onWarning(png_structp, png_const_charp) {}

// One libpng reader with its info block.
class Reader {
public:
    Reader() {
        png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, &error_, onError, onWarning);
        if (png_) info_ = png_create_info_struct(png_);
        if (!png_ || !info_) throw GenError("out of memory");
    }
    ~Reader() { png_destroy_read_struct(&png_, &info_, nullptr); }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    png_structp png() { return png_; }
    png_infop info() { return info_; }
    const char* error() const { return error_.text; }

private:
    ErrorText error_;
    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
};

// The steps between setjmp and the jump hold nothing with a destructor: each returns
// false when libpng gave up, with its message in the reader.
bool readHeader(Reader& r, std::FILE* file, png_uint_32& width, png_uint_32& height) {
    if (setjmp(png_jmpbuf(r.png()))) return false;
    png_init_io(r.png(), file);
    png_read_info(r.png(), r.info());
    width = png_get_image_width(r.png(), r.info());
    height = png_get_image_height(r.png(), r.info());
    return true;
}

bool readPixels(Reader& r, png_bytep* rows) {
    if (setjmp(png_jmpbuf(r.png()))) return false;
    png_structp png = r.png();
    png_infop info = r.info();
    const int type = png_get_color_type(png, info);
    const int depth = png_get_bit_depth(png, info);
    if (type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (type == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
    if (type == PNG_COLOR_TYPE_GRAY || type == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
    if (depth == 16) png_set_scale_16(png);
    // Alpha goes whether the file stores it or the palette's transparency brings it.
    png_set_strip_alpha(png);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    if (png_get_rowbytes(png, info) != png_get_image_width(png, info) * 3)
        png_error(png, "unexpected pixel layout");
    // The chunks after the pixels are not read: the picture is complete without them.
    png_read_image(png, rows);
    return true;
}

} // namespace

bool looksLikePng(const std::string& path) {
    const File file(std::fopen(path.c_str(), "rbe"));
    png_byte head[8];
    return file && std::fread(head, 1, sizeof head, file.get()) == sizeof head &&
           png_sig_cmp(head, 0, 8) == 0;
}

RgbImage readPng(const std::string& path, const std::string& label, std::int64_t maxPixels, int minSide) {
    const File file(std::fopen(path.c_str(), "rbe"));
    if (!file) throw GenError("cannot read " + label + ": " + std::strerror(errno));
    Reader reader;
    png_uint_32 width = 0, height = 0;
    if (!readHeader(reader, file.get(), width, height))
        throw GenError("cannot read " + label + ": " + reader.error());
    checkPictureSize(label, width, height, maxPixels, minSide);
    RgbImage image;
    image.width = static_cast<int>(width);
    image.height = static_cast<int>(height);
    image.pixels.resize(static_cast<std::size_t>(width) * height * 3);
    std::vector<png_bytep> rows(height);
    for (png_uint_32 y = 0; y < height; ++y)
        rows[y] = image.pixels.data() + static_cast<std::size_t>(y) * width * 3;
    if (!readPixels(reader, rows.data())) throw GenError("cannot read " + label + ": " + reader.error());
    return image;
}

} // namespace kanvo::gen
