// SPDX-License-Identifier: GPL-3.0-or-later
#include "DropArea.h"

#include "MediaKinds.h"
#include "NotificationCenter.h"
#include "NotificationNames.h"

#include <QDragEnterEvent>
#include <QFileInfo>
#include <QMimeData>
#include <QPainter>
#include <QTimer>
#include <QUrl>

#include <algorithm>

namespace kanvo {

// A left press starts the 350 ms single-shot timer; if it runs out, holding_ is set and held(true)
// emitted, and the release then ends the hold instead of counting as a click.
DropArea::DropArea(QWidget* parent) : QWidget(parent) {
    setAcceptDrops(true);
    setMinimumSize(240, 180);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    setAccessibleName(tr("Picture"));
    holdTimer_ = new QTimer(this);
    holdTimer_->setSingleShot(true);
    holdTimer_->setInterval(350);
    connect(holdTimer_, &QTimer::timeout, this, [this] {
        holding_ = true;
        emit held(true);
    });
}

// Only the first URL counts: when it is a web address the drag has no path, even if later URLs are
// local files.
std::optional<QString> DropArea::firstDraggedPath(const QMimeData* data) {
    // Only the list of dragged files counts; a drag of a web address or of picture data
    // carries no file name and is refused.
    if (!data || !data->hasUrls()) return std::nullopt;
    const QList<QUrl> urls = data->urls();
    if (urls.isEmpty() || !urls.first().isLocalFile()) return std::nullopt;
    const QString path = urls.first().toLocalFile();
    if (path.isEmpty()) return std::nullopt;
    return path;
}

// Unlike firstDraggedPath(), non-local URLs are skipped and the remaining local files kept in
// order.
QStringList DropArea::draggedPaths(const QMimeData* data) {
    QStringList paths;
    if (!data || !data->hasUrls()) return paths;
    for (const QUrl& url : data->urls())
        if (url.isLocalFile() && !url.toLocalFile().isEmpty()) paths << url.toLocalFile();
    return paths;
}

// The first URL must be a local file in every case. Of three local files where only the second
// passes isMediaPath(), the drag is accepted; a single file that fails it is refused.
bool DropArea::checkExtension(const QMimeData* data) const {
    const auto path = firstDraggedPath(data);
    if (!path) return false;
    // Several files make a queue: the window lists those it cannot take, with the reason.
    const QStringList all = draggedPaths(data);
    if (all.size() > 1)
        return std::any_of(all.begin(), all.end(), [](const QString& p) { return isMediaPath(p); });
    return isMediaPath(*path);
}

void DropArea::setImage(const QImage& image) {
    image_ = image;
    update();
}

void DropArea::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), palette().window());
    if (image_.isNull()) {
        p.setPen(QPen(palette().mid().color(), 2, Qt::DashLine));
        p.drawRoundedRect(rect().adjusted(8, 8, -8, -8), 12, 12);
        return;
    }
    QSize target = image_.size();
    target.scale(size(), Qt::KeepAspectRatio);
    // Never enlarges: a 100×50 picture in a 520×360 area scales to 520×260, which is larger, so it
    // stays 100×50, drawn at (210, 155).
    if (target.width() > image_.width() || target.height() > image_.height()) target = image_.size();
    const QRect r(QPoint((width() - target.width()) / 2, (height() - target.height()) / 2), target);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(r, image_);
}

// The press is accepted so the release comes here too; a release of any button that ends no hold
// posts userClickedOnImage.
void DropArea::mousePressEvent(QMouseEvent* event) {
    event->accept();
    if (event->button() == Qt::LeftButton) holdTimer_->start();
}

void DropArea::mouseReleaseEvent(QMouseEvent* event) {
    event->accept();
    holdTimer_->stop();
    if (holding_) {
        holding_ = false;
        emit held(false);
        return;
    }
    NotificationCenter::defaultCenter().post(Notifications::userClickedOnImage);
}

// The verdict is kept in fileTypeIsOk_ so dragMoveEvent() repeats it without checking again.
void DropArea::dragEnterEvent(QDragEnterEvent* event) {
    fileTypeIsOk_ = checkExtension(event->mimeData());
    if (fileTypeIsOk_) {
        event->setDropAction(Qt::CopyAction);
        event->accept();
    } else {
        event->ignore();
        emit dragRefused(firstDraggedPath(event->mimeData()).value_or(QString()));
    }
}

void DropArea::dragMoveEvent(QDragMoveEvent* event) {
    if (fileTypeIsOk_) {
        event->setDropAction(Qt::CopyAction);
        event->accept();
    } else {
        event->ignore();
    }
}

// Extensions are not checked again here; a local first file is enough. Both path fields are set
// before the notification so its observers read the new drop.
void DropArea::dropEvent(QDropEvent* event) {
    const auto path = firstDraggedPath(event->mimeData());
    if (!path) {
        event->ignore();
        return;
    }
    droppedFilePath_ = *path;
    droppedFilePaths_ = draggedPaths(event->mimeData());
    event->setDropAction(Qt::CopyAction);
    event->accept();
    NotificationCenter::defaultCenter().post(Notifications::userDroppedImage);
}

} // namespace kanvo
