// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "MediaKinds.h"

#include <QImage>
#include <QStringList>
#include <QWidget>

#include <optional>

class QMimeData;
class QTimer;

namespace kanvo {

// The picture area of the main window and its drop target. It shows a picture scaled to
// fit, accepts a dragged picture or movie file by extension (several files when any of
// them has one), keeps the path of the current input in droppedFilePath (the first file of
// a drop; droppedFilePaths holds them all) and tells the window through notifications:
// "userDroppedImage" after a drop, "userClickedOnImage" on a click. A drag it refuses is
// announced by dragRefused(), so the window can say why. Pressing and holding the mouse on
// it is announced by held() instead of a click.
class DropArea : public QWidget {
    Q_OBJECT
public:
    explicit DropArea(QWidget* parent = nullptr);

    const QStringList& fileTypes() const { return fileTypes_; }
    bool fileTypeIsOk() const { return fileTypeIsOk_; }

    std::optional<QString> droppedFilePath() const { return droppedFilePath_; }
    QString getDroppedPath() const { return droppedFilePath_.value_or(QString()); }
    void doSetDroppedFilePath(const std::optional<QString>& path) {
        droppedFilePath_ = path;
        droppedFilePaths_ = path ? QStringList{*path} : QStringList{};
    }
    // Every file of the latest drop (or Open), in order; the first is droppedFilePath.
    const QStringList& droppedFilePaths() const { return droppedFilePaths_; }
    void doSetDroppedFilePaths(const QStringList& paths) {
        droppedFilePaths_ = paths;
        droppedFilePath_ = paths.isEmpty() ? std::nullopt : std::optional<QString>(paths.first());
    }

    // The extension check on a drag's data: one dragged file must have one of fileTypes();
    // of several, any one.
    bool checkExtension(const QMimeData* data) const;

    void setImage(const QImage& image);
    void clearImage() { setImage(QImage()); }
    const QImage& image() const { return image_; }

    QSize sizeHint() const override { return {520, 360}; }

signals:
    // A drag was refused as it entered: `path` is its first file, or empty when it carries
    // no local file (a web address, picture data).
    void dragRefused(const QString& path);
    // The mouse was pressed and held on the picture (true), and let go again (false).
    void held(bool down);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    static std::optional<QString> firstDraggedPath(const QMimeData* data);
    static QStringList draggedPaths(const QMimeData* data);

    const QStringList fileTypes_ = pictureExtensions() + movieExtensions();
    bool fileTypeIsOk_ = false;
    std::optional<QString> droppedFilePath_;
    QStringList droppedFilePaths_;
    QImage image_;
    QTimer* holdTimer_ = nullptr; // a press that lasts this long is a hold, not a click
    bool holding_ = false;
};

} // namespace kanvo
