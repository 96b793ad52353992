// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>

namespace kanvo {

// Makes a fresh hidden file beside `path` (".<name>.<pid>-<random>.part": an unpredictable
// name, created exclusively, with the permissions the umask gives a new file) and returns its open
// descriptor, which the caller closes, with its path in `madePath`; -1 when no file could be made, `why`
// saying why.
int createFileBeside(const QString& path, QString* madePath, QString* why = nullptr);

// Writes `bytes` into a fresh temporary file (unpredictable name, created exclusively) in
// the folder of `path` and renames it over `path` once every byte is written and the file
// is closed without error. A short or failed write (a full disk, a file size limit) leaves
// `path` as it was and no temporary file behind; `why` then says what went wrong, and
// `notOpened` whether the file could not even be made (a missing or closed folder).
bool writeFileAtomically(const QString& path, const QByteArray& bytes, QString* why = nullptr,
                         bool* notOpened = nullptr);

// Puts the file `source` at `destination`, replacing what is there only once the whole file
// is in place: a rename, or across file systems a copy written with writeFileAtomically and
// the source then removed. `why` says what went wrong.
bool moveFileIntoPlace(const QString& source, const QString& destination, QString* why = nullptr);

// Encodes `image` in `format` ("png", "jpeg", "bmp"; `quality` as QImageWriter takes it, -1
// for the format's default) and writes it with writeFileAtomically.
bool saveImageAtomically(const QImage& image, const QString& path, const char* format, int quality,
                         QString* why = nullptr, bool* notOpened = nullptr);

// Whether `path` names a regular file (after following links). Folders, FIFOs, sockets and
// devices are not: opening a FIFO for reading would block until a writer comes.
bool isRegularFile(const QString& path);

} // namespace kanvo
