// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QComboBox>
#include <QString>
#include <QStringList>

#include <memory>

namespace kanvo {

class StylePreviews;

// The style pop-up: the installed styles by title, then "Run all models". Once an input is
// taken in, each style's entry shows a small preview of it in that style, made in the
// background. Return and Enter in the open list choose the entry and nothing else.
class StylePopup : public QComboBox {
    Q_OBJECT
public:
    explicit StylePopup(QWidget* parent = nullptr);
    ~StylePopup() override;

    // Fills the entries; "Run all models" is chosen.
    void setModels(const QStringList& models);
    // The chosen style's file, or empty for "Run all models".
    QString chosenStyle() const;
    // Chooses the style's entry (nothing when it has none).
    void chooseStyle(const QString& modelPath);

    // The input of the previews: icons of an earlier input are dropped and previews of
    // `path` begin; an empty path leaves plain entries. The same input keeps its previews.
    void previewInput(const QString& path);
    // Whether taking in an input previews it (on unless switched off; tests that count the
    // tool's runs switch it off). Switching off drops the icons and ends a running round.
    void setPreviewsEnabled(bool on);
    StylePreviews* previews() const { return previews_.get(); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QStringList models_;
    std::unique_ptr<StylePreviews> previews_;
    bool previewsEnabled_ = true;
};

} // namespace kanvo
