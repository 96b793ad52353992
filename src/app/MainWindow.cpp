// SPDX-License-Identifier: GPL-3.0-or-later
#include "MainWindow.h"

#include "Bundle.h"
#include "MainView.h"
#include "SettingsPanel.h"
#include "Snapshot.h"
#include "StylePopup.h"
#include "StylizeSession.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QFile>
#include <QIcon>
#include <QInputDialog>
#include <QKeyEvent>
#include <QKeySequence>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QShortcut>

namespace kanvo {

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent) {
    setWindowTitle(QStringLiteral("Kanvo"));
    setWindowIcon(QIcon::fromTheme(QStringLiteral("kanvo")));
    mainView_ = new MainView(this);
    setCentralWidget(mainView_);
    mainView_->setSnapshotTaker([](const QString& folder, QString* failure) {
        Snapshot snapshot(makeDefaultCameraBackend());
        const QString path = snapshot.saveImageToPath(folder);
        *failure = snapshot.failure();
        return path;
    });

    QMenu* file = menuBar()->addMenu(tr("&File"));
    QAction* open = file->addAction(tr("&Open\u2026"), this, [this] { mainView_->openSelected(); });
    open->setShortcut(QKeySequence::Open);
    backToOriginal_ =
        file->addAction(tr("&Back to the original"), this, [this] { mainView_->backToOriginal(); });
    backToOriginal_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Backspace));
    backToOriginal_->setEnabled(false);
    auto updateBack = [this] {
        // Not while a job runs (the button reads Stop): its result is about to become the input.
        backToOriginal_->setEnabled(mainView_->session().inputIsResult() &&
                                    mainView_->goButton->text() == QLatin1String("Go"));
    };
    connect(mainView_, &MainView::inputStateChanged, this, updateBack);
    file->addAction(tr("&Settings\u2026"), this, [this] { showSettings(); });
    file->addSeparator();
    QAction* quit = file->addAction(tr("&Quit"), this, [this] { close(); });
    quit->setShortcut(QKeySequence::Quit);

    // A test render of a movie: a short stretch with the current style and settings.
    QMenu* movie = menuBar()->addMenu(tr("&Movie"));
    tryMovie_ = movie->addAction(tr("&Try 3 Seconds"), this, [this] { mainView_->tryMovie(kTrialSeconds); });
    tryMovie_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_T));
    movie->addAction(tr("Try 3 Seconds &From\u2026"), this, [this] {
        bool ok = false;
        const double from = QInputDialog::getDouble(this, tr("Try 3 Seconds"), tr("Start at (seconds):"), 0,
                                                    0, 86400, 1, &ok);
        if (ok) mainView_->tryMovie(kTrialSeconds, from);
    });

    QMenu* help = menuBar()->addMenu(tr("&Help"));
    about_ = help->addAction(tr("&About Kanvo"), this, [this] { showAbout(); });
    about_->setMenuRole(QAction::AboutRole);

    // Return and Enter press Go from anywhere in the window, as a dialog's default button
    // would (a button's default flag works only inside dialogs).
    for (const QKeySequence& keys : {QKeySequence(Qt::Key_Return), QKeySequence(Qt::Key_Enter),
                                     QKeySequence(Qt::KeypadModifier | Qt::Key_Enter)}) {
        auto* shortcut = new QShortcut(keys, this);
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, this, [this] {
            QPushButton* go = mainView_->goButton;
            if (go && go->isEnabled() && go->isVisible()) go->click();
        });
    }

    connect(mainView_, &MainView::settingsRequested, this, [this] { showSettings(); });
    // Holding B anywhere in the window shows the picture the result was made from.
    qApp->installEventFilter(this);
    resize(640, 600);
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    if (type != QEvent::KeyPress && type != QEvent::KeyRelease)
        return QMainWindow::eventFilter(watched, event);
    auto* widget = qobject_cast<QWidget*>(watched);
    auto* key = static_cast<QKeyEvent*>(event);
    if (!widget || widget->window() != this || key->key() != Qt::Key_B || key->modifiers() != Qt::NoModifier)
        return QMainWindow::eventFilter(watched, event);
    if (!key->isAutoRepeat()) mainView_->showBefore(type == QEvent::KeyPress);
    return true;
}

void MainWindow::showSettings() {
    if (!settings_) settings_ = new SettingsPanel(this);
    settings_->open(); // window-modal; every showing reloads the stored settings
}

QString MainWindow::aboutText() {
    QString text = tr("<h3>Kanvo %1</h3>"
                      "<p>Repaints pictures and movies in the manner of an artistic style.</p>"
                      "<p>Kanvo is free software: you can redistribute it and/or modify it under the "
                      "terms of the GNU General Public License, version 3 or (at your option) any "
                      "later version. It comes with no warranty.</p>")
                       .arg(QCoreApplication::applicationVersion().toHtmlEscaped());
    // The credits ship with the styles they belong to.
    QFile credits(Bundle::pathForResource(QStringLiteral("style-credits"), QStringLiteral("txt")));
    if (credits.open(QIODevice::ReadOnly | QIODevice::Text))
        text += QStringLiteral("<p><b>%1</b></p><p>%2</p>")
                    .arg(tr("Styles"), QString::fromUtf8(credits.readAll())
                                           .trimmed()
                                           .toHtmlEscaped()
                                           .replace(QStringLiteral("\n\n"), QStringLiteral("</p><p>")));
    else
        text += tr("<p>No styles package is installed.</p>");
    return text;
}

void MainWindow::showAbout() {
    auto* box =
        new QMessageBox(QMessageBox::NoIcon, tr("About Kanvo"), aboutText(), QMessageBox::Close, this);
    box->setIconPixmap(windowIcon().pixmap(64, 64));
    box->setTextFormat(Qt::RichText);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open(); // window-modal, does not block the event loop
}

void MainWindow::closeEvent(QCloseEvent* event) {
    // A running job is stopped, and its style tool with it, before the window goes.
    mainView_->session().stopAndWait(10000);
    event->accept();
}

} // namespace kanvo
