// SPDX-License-Identifier: GPL-3.0-or-later
#include "Picture.h"

#include "GenError.h"
#include "PictureCodecs.h"
#include "PngReader.h"
#include "PngWriter.h"

#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <string>

#include <dlfcn.h>
#include <unistd.h>

namespace kanvo::gen {

namespace {

// Bound to `symbol` of the module, or a failure.
template <typename Fn> Fn entryPoint(void* module, const char* symbol, std::string& failure) {
    // A null module gives null with no message; a missing symbol gives null and sets the message,
    // which a later missing symbol replaces.
    void* at = module ? ::dlsym(module, symbol) : nullptr;
    if (module && !at) failure = std::string("the picture module lacks ") + symbol;
    return reinterpret_cast<Fn>(at);
}

} // namespace

// The lambda runs once, at the first call; `failure` is static too, so a module that failed to
// load is never tried again and each later call throws the same message.
const PictureCodecs& pictureCodecs() {
    static std::string failure;
    static const PictureCodecs codecs = [] {
        // Beside the executable, as installed and as built; never from the library path.
        std::string folder;
        char self[4096];
        // readlink does not add a NUL, so n is used as the length.
        const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
        if (n > 0) folder.assign(self, static_cast<std::size_t>(n));
        // Drops the executable's own name: "/usr/bin/gen" gives "/usr/bin/gen-pictures.so". When
        // readlink fails, the folder is empty and the path becomes "/gen-pictures.so".
        folder = folder.substr(0, folder.rfind('/') == std::string::npos ? 0 : folder.rfind('/'));
        const std::string path = folder + "/" + kPictureModule;
        // Loaded for the rest of the process (never unloaded: Qt keeps state of its own).
        void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        PictureCodecs c;
        if (!module) {
            const char* why = ::dlerror();
            failure = "cannot load the picture module " + path + (why ? std::string(": ") + why : "");
            return c;
        }
        // Both symbols are looked up even when the first is missing.
        c.decode = entryPoint<DecodePicture>(module, "kanvoGenDecodePicture", failure);
        c.encode = entryPoint<EncodePicture>(module, "kanvoGenEncodePicture", failure);
        return c;
    }();
    if (!failure.empty()) throw GenError(failure);
    return codecs;
}

// Existence, kind and emptiness are checked first for clear messages; PNG is recognised by its
// signature, not its extension, and everything else goes to the module.
RgbImage readPicture(const std::string& path) {
    const QString qpath = QString::fromStdString(path);
    const QFileInfo info(qpath);
    const std::string label = "picture " + path;
    if (!info.exists()) throw GenError("cannot read " + label + ": no such file");
    if (!info.isFile()) throw GenError("cannot read " + label + ": not a file");
    if (info.size() == 0) throw GenError("cannot read " + label + ": the file is empty");
    // PNG, the movie frames' format, by libpng itself: a third of the time of the generic
    // reader on a full-HD frame.
    if (looksLikePng(path)) return readPng(path, label, kMaxPixels, kMinSide);

    RgbImage rgb;
    std::string error;
    // pictureCodecs() may itself throw when the module is absent.
    if (!pictureCodecs().decode(path, label, rgb, error)) throw GenError(error);
    return rgb;
}

// Matches the lowercased text after the last dot, so "a.JPG" gives "jpeg" and "a" gives "".
std::string outputFormat(const std::string& path) {
    const QString suffix = QFileInfo(QString::fromStdString(path)).suffix().toLower();
    if (suffix == QLatin1String("jpg") || suffix == QLatin1String("jpeg")) return "jpeg";
    if (suffix == QLatin1String("png")) return "png";
    if (suffix == QLatin1String("bmp")) return "bmp";
    return {};
}

// Every format but PNG is encoded whole in memory first, then written to fd.
void writePicture(const RgbImage& image, const std::string& format, int fd, PngDeflate png) {
    if (format == "png") {
        writePng(image, fd, png);
        return;
    }
    std::string encoded, error;
    if (!pictureCodecs().encode(image, format, encoded, error)) throw GenError(error);
    const char* p = encoded.data();
    std::size_t left = static_cast<std::size_t>(encoded.size());
    // Partial writes continue from where they stopped and EINTR retries; a write of 0 bytes is
    // reported as ENOSPC.
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            throw GenError(std::string("cannot write the output: ") + std::strerror(n < 0 ? errno : ENOSPC));
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

} // namespace kanvo::gen
