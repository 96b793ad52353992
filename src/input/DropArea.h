// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "MediaKinds.h"

#include <QImage>
#include <QStringList>
#include <QWidget>

#include <optional>

class QMimeData;

namespace kanvo {

// The picture area of the main window and its drop target. It shows a picture scaled to
// fit, accepts a dragged picture or movie file by extension, keeps the path of the
// current input in droppedFilePath and tells the window through notifications:
// "userDroppedImage" after a drop, "userClickedOnImage" on a click. A drag it refuses is
// announced by dragRefused(), so the window can say why.
class DropArea : public QWidget {
    Q_OBJECT
public:
    explicit DropArea(QWidget* parent = nullptr);

    const QStringList& fileTypes() const { return fileTypes_; }
    bool fileTypeIsOk() const { return fileTypeIsOk_; }

    std::optional<QString> droppedFilePath() const { return droppedFilePath_; }
    QString getDroppedPath() const { return droppedFilePath_.value_or(QString()); }
    void doSetDroppedFilePath(const std::optional<QString>& path) { droppedFilePath_ = path; }

    // The extension check on a drag's data: the first dragged file must have one of fileTypes().
    bool checkExtension(const QMimeData* data) const;

    void setImage(const QImage& image);
    void clearImage() { setImage(QImage()); }
    const QImage& image() const { return image_; }

    QSize sizeHint() const override { return {520, 360}; }

signals:
    // A drag was refused as it entered: `path` is its first file, or empty when it carries
    // no local file (a web address, picture data).
    void dragRefused(const QString& path);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    static std::optional<QString> firstDraggedPath(const QMimeData* data);

    const QStringList fileTypes_ = pictureExtensions() + movieExtensions();
    bool fileTypeIsOk_ = false;
    std::optional<QString> droppedFilePath_;
    QImage image_;
};

} // namespace kanvo
