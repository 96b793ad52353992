// SPDX-License-Identifier: GPL-3.0-or-later
#include "ContactSheet.h"

#include "Bundle.h"
#include "MediaKinds.h"
#include "OutputName.h"
#include "StylePreviews.h"
#include "StylizeJob.h"
#include "Watermark.h"

#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QFont>
#include <QFontMetrics>
#include <QHash>
#include <QImageReader>
#include <QPainter>

#include <cmath>
#include <cstdio>

namespace kanvo {

namespace {

// The side, in pixels, of every preview and of every tile on the sheet; the too-thin message below
// also derives its limit from it (240 / 4 = 60 times).
constexpr int kTileSide = 240;
constexpr int kGap = 12;
const QColor kBackground(32, 32, 32);
const QColor kText(235, 235, 235);

QFont labelFont() {
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(15);
    return font;
}

} // namespace

// An empty tile list or a non-positive side gives a null image, which the caller writes as is.
QImage renderContactSheet(const QList<ContactSheetTile>& tiles, int tileSide) {
    if (tiles.isEmpty() || tileSide <= 0) return {};
    // Every tile has the shape of the first picture there is.
    QSize cell(tileSide, tileSide);
    // The first non-null picture sets one cell shape for all tiles, e.g. 1920x1080 becomes
    // 240x135; with no picture at all the cells stay square.
    for (const ContactSheetTile& t : tiles)
        if (!t.picture.isNull()) {
            cell = t.picture.size().scaled(tileSide, tileSide, Qt::KeepAspectRatio);
            break;
        }
    const QFont font = labelFont();
    const QFontMetrics metrics(font);
    const int labelHeight = metrics.height() + 8;
    const int n = int(tiles.size());
    // Columns are the rounded-up square root and rows the rounded-up quotient: 5 tiles give 3
    // columns and 2 rows, a sheet 12 + 3 × (240 + 12) = 768 pixels wide.
    const int columns = int(std::ceil(std::sqrt(double(n))));
    const int rows = (n + columns - 1) / columns;
    const int width = kGap + columns * (cell.width() + kGap);
    const int height = kGap + rows * (cell.height() + labelHeight + kGap);

    QImage sheet(width, height, QImage::Format_RGB32);
    sheet.fill(kBackground);
    QPainter p(&sheet);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setFont(font);
    for (int i = 0; i < n; ++i) {
        const ContactSheetTile& t = tiles.at(i);
        // Tiles fill the grid row by row, each row one cell and one label high plus the gap.
        const QRect box(kGap + (i % columns) * (cell.width() + kGap),
                        kGap + (i / columns) * (cell.height() + labelHeight + kGap), cell.width(),
                        cell.height());
        if (t.picture.isNull()) {
            p.fillRect(box, QColor(64, 64, 64));
            p.setPen(QColor(170, 170, 170));
            p.drawText(box, Qt::AlignCenter, QObject::tr("no preview"));
        } else {
            // The picture is drawn scaled into the box, so a picture of another shape than the
            // first is stretched to the cell.
            p.drawImage(box, t.picture);
        }
        p.setPen(kText);
        // QRect's bottom() is the last row inside the box, so the label begins on the row just
        // below it.
        const QRect label(box.left(), box.bottom() + 1, box.width(), labelHeight);
        // Eliding in the middle keeps both ends of a long title within the tile's width.
        p.drawText(label, Qt::AlignHCenter | Qt::AlignVCenter,
                   metrics.elidedText(t.title, Qt::ElideMiddle, box.width()));
    }
    p.end();
    return sheet;
}

ContactSheetResult makeContactSheet(const QString& inputPath, const QStringList& modelPaths,
                                    const QString& outputFolder, const QString& nameSuffix) {
    // A null copy means the input could not be read or could not be made small at this side.
    const QImage original = StylePreviews::smallCopy(inputPath, kTileSide);
    if (original.isNull()) {
        // Readable but too thin to show at tile size is said as such.
        const QSize size = QImageReader(inputPath).size();
        if (size.isValid() && !size.isEmpty())
            return {{},
                    QStringLiteral("%1\u00d7%2 pixels is too thin to show small: the long side may be at "
                                   "most %3 times the short one")
                        .arg(size.width())
                        .arg(size.height())
                        .arg(kTileSide / 4)};
        return {{}, QStringLiteral("cannot read the picture")};
    }

    QHash<QString, QImage> made;
    {
        StylePreviews previews;
        previews.setPreviewSide(kTileSide);
        previews.setModels(modelPaths);
        QEventLoop loop;
        QObject::connect(
            &previews, &StylePreviews::previewReady,
            [&made](const QString& model, const QImage& picture) { made.insert(model, picture); });
        QObject::connect(&previews, &StylePreviews::previewsFinished, &loop, &QEventLoop::quit);
        previews.setInput(inputPath);
        loop.exec();
    }

    // Only a run in which every style failed is an error; a style that gave nothing gets a null
    // picture from value() and a "no preview" tile.
    if (made.isEmpty() && !modelPaths.isEmpty()) return {{}, QStringLiteral("no style gave a picture")};

    QList<ContactSheetTile> tiles{{QObject::tr("original"), original}};
    for (const QString& model : modelPaths)
        tiles.append({StylizeJob::modelTitle(model), made.value(model)});
    const QImage sheet = renderContactSheet(tiles, kTileSide);

    QString name = outputFileName(QFileInfo(inputPath).completeBaseName() + QStringLiteral(".jpg"),
                                  QStringLiteral("styles"), {});
    // With suffix " (2)" a name ending in "styles.jpg" becomes "styles (2).jpg".
    name.insert(name.size() - 4, nameSuffix); // before ".jpg"
    const QString path = QDir(outputFolder).filePath(name);
    if (!Watermark::writeImage(sheet, path, 92)) {
        const QString why = Watermark::lastError();
        // Watermark may leave no reason, in which case the path is named instead.
        return {{}, why.isEmpty() ? QStringLiteral("cannot write %1").arg(path) : why};
    }
    return {path, {}};
}

int runContactSheets(const QStringList& files, const QString& outputDir) {
    const QString folder =
        outputDir.isEmpty() ? StylizeJob::defaultOutputFolder() : QFileInfo(outputDir).absoluteFilePath();
    if (!StylizeJob::usableOutputFolder(folder)) {
        // A run that cannot write is a failed run, not a usage error.
        std::fprintf(stderr, "kanvo: cannot write into the output folder %s\n", qPrintable(folder));
        return 1;
    }
    // The installed styles in the pop-up's order, the user's own included.
    const QStringList models = StylizeJob::installedModels();
    if (models.isEmpty()) {
        std::fprintf(stderr, "kanvo: no styles are installed\n");
        return 1;
    }
    int status = 0;
    // Inputs that would give one sheet's name get " (2)", " (3)"... in input order.
    QHash<QString, int> seenNames;
    for (const QString& file : files) {
        // Only regular files are opened: a FIFO or a device never blocks the run.
        if (const QString why = whyNotUsable(file); !why.isEmpty()) {
            std::fprintf(stderr, "kanvo: %s: %s\n", qPrintable(file), qPrintable(why));
            status = 1;
            continue;
        }
        // Counting by complete base name means "a.png" and "a.mov" collide, and the second gets "
        // (2)"; the count rises before the sheet is made, so a failed sheet still takes its
        // number.
        const int seen = ++seenNames[QFileInfo(file).completeBaseName()];
        const ContactSheetResult r =
            makeContactSheet(file, models, folder, seen > 1 ? QStringLiteral(" (%1)").arg(seen) : QString());
        if (!r.error.isEmpty()) {
            std::fprintf(stderr, "kanvo: %s: %s\n", qPrintable(file), qPrintable(r.error));
            status = 1;
        } else {
            std::printf("%s\n", qPrintable(r.path));
            std::fflush(stdout);
        }
    }
    // One failed input does not stop the rest; the status only records that some failed.
    return status;
}

} // namespace kanvo
