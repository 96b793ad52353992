// SPDX-License-Identifier: GPL-3.0-or-later
#include "StylePopup.h"

#include "StatusTexts.h"
#include "StylePreviews.h"
#include "StylizeJob.h"

#include <QEvent>
#include <QIcon>
#include <QKeyEvent>
#include <QListView>
#include <QPixmap>
#include <QStyledItemDelegate>

namespace kanvo {

StylePopup::StylePopup(QWidget* parent) : QComboBox(parent), previews_(std::make_unique<StylePreviews>()) {
    setToolTip(tr("Style to paint with"));
    setSizeAdjustPolicy(QComboBox::AdjustToContents);
    // Return and Enter in the open list choose the entry and nothing else: the window's Go
    // shortcut must not see them.
    view()->installEventFilter(this);
    // The styled delegate draws the list's icons at the view's icon size.
    setItemDelegate(new QStyledItemDelegate(this));
    view()->setIconSize(QSize(64, 48));
    connect(previews_.get(), &StylePreviews::previewReady, this,
            [this](const QString& modelPath, const QImage& preview) {
                const qsizetype index = models_.indexOf(modelPath);
                // The entries are the styles in models_' order, then "Run all models".
                if (index >= 0 && index < count() - 1)
                    setItemIcon(int(index), QIcon(QPixmap::fromImage(preview)));
            });
}

StylePopup::~StylePopup() = default;

void StylePopup::setModels(const QStringList& models) {
    models_ = models;
    previews_->setModels(models);
    clear();
    for (const QString& model : models)
        addItem(StylizeJob::modelTitle(model), model);
    addItem(StatusTexts::runAllModels);
    setCurrentIndex(count() - 1);
}

QString StylePopup::chosenStyle() const {
    const int index = currentIndex();
    if (index < 0 || index >= count() - 1 || index >= models_.size()) return {};
    return models_.at(index);
}

void StylePopup::chooseStyle(const QString& modelPath) {
    const qsizetype index = models_.indexOf(modelPath);
    if (index >= 0) setCurrentIndex(int(index));
}

void StylePopup::setPreviewsEnabled(bool on) {
    previewsEnabled_ = on;
    if (!on) previewInput({});
}

void StylePopup::previewInput(const QString& path) {
    // Stop takes the input in again: its previews stay as they are.
    if (previewsEnabled_ && !path.isEmpty() && path == previews_->input()) return;
    for (int i = 0; i < count(); ++i)
        setItemIcon(i, QIcon());
    if (previewsEnabled_ && !path.isEmpty())
        previews_->setInput(path);
    else
        previews_->cancel();
}

bool StylePopup::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::ShortcutOverride && watched == view()) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        // Accepting the override hands the key to the list, which chooses the entry.
        if (key == Qt::Key_Return || key == Qt::Key_Enter) event->accept();
    }
    return QComboBox::eventFilter(watched, event);
}

} // namespace kanvo
