// SPDX-License-Identifier: GPL-3.0-or-later
// A stand-in for the style tool with the same command line, for movie tests. What it does
// is written in the model file:
//   fill #rrggbb   the whole picture in one colour
//   negate         every colour inverted
//   boil           every colour value times 7, wrapped: the smallest change becomes a large one
//   grow           the picture twice as large, filled with white
//   keep           the picture as it came
//   nothing        exits 0 and writes nothing
//   fail           prints an error line and exits 1 without writing
//   wait PATH      creates PATH, then waits for a signal
// The output is written under a temporary name and renamed into place, as the real tool does.

#include <QColor>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QStringList>

#include <cstdio>
#include <unistd.h>

int main(int argc, char** argv) {
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    const int outAt = args.indexOf("--out");
    const int modelAt = args.indexOf("--model");
    if (outAt < 0 || modelAt < 0 || args.size() < 5) {
        std::puts("error: bad command line");
        return 2;
    }
    const QString model = args.value(outAt + 1);
    const QString output = args.value(modelAt + 1);
    const QString input = args.last();

    QFile m(model);
    if (!m.open(QIODevice::ReadOnly)) {
        std::puts("error: cannot read the model");
        return 1;
    }
    const QStringList what = QString::fromUtf8(m.readAll()).trimmed().split(' ');
    std::puts("stage 1");
    std::fflush(stdout);

    if (what[0] == "nothing") return 0;
    if (what[0] == "fail") {
        std::puts("error: the model is damaged");
        return 1;
    }
    if (what[0] == "wait") {
        QFile marker(what.value(1));
        marker.open(QIODevice::WriteOnly);
        marker.close();
        for (;;)
            pause();
    }

    QImageReader::setAllocationLimit(0); // pictures of any size, as the real tool takes them
    QImage image(input);
    if (image.isNull()) {
        std::puts("error: cannot read the picture");
        return 1;
    }
    image = image.convertToFormat(QImage::Format_RGB32);
    if (what[0] == "fill") {
        image.fill(QColor(what.value(1)));
    } else if (what[0] == "negate") {
        image.invertPixels();
    } else if (what[0] == "boil") {
        for (int y = 0; y < image.height(); ++y) {
            auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
            for (int x = 0; x < image.width(); ++x)
                line[x] = qRgb((qRed(line[x]) * 7) & 0xff, (qGreen(line[x]) * 7) & 0xff,
                               (qBlue(line[x]) * 7) & 0xff);
        }
    } else if (what[0] == "keep") {
        // written back unchanged
    } else if (what[0] == "grow") {
        image = QImage(image.size() * 2, QImage::Format_RGB32);
        image.fill(Qt::white);
    }
    const QString temporary = output + ".part.png";
    if (!image.save(temporary, "png") ||
        std::rename(QFile::encodeName(temporary), QFile::encodeName(output)) != 0) {
        std::puts("error: cannot write the output");
        return 1;
    }
    std::puts("done");
    return 0;
}
