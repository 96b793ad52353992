// SPDX-License-Identifier: GPL-3.0-or-later
#include "CommandLine.h"
#include "DropArea.h"
#include "MainView.h"
#include "MainWindow.h"
#include "NotificationCenter.h"
#include "NotificationNames.h"
#include "ToolTipStyle.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFileInfo>
#include <QGuiApplication>

#include <cstdio>

namespace {
void nameApplication() {
    QCoreApplication::setApplicationName(QStringLiteral("Kanvo"));
    QCoreApplication::setOrganizationName(QStringLiteral("Kanvo"));
    QCoreApplication::setApplicationVersion(QStringLiteral(KANVO_VERSION));
}
} // namespace

int main(int argc, char** argv) {
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    const auto parsed = kanvo::parseCommandLine(args);
    if (!parsed.options) {
        std::fprintf(stderr, "kanvo: %s\nTry 'kanvo --help' for more information.\n",
                     qPrintable(parsed.error));
        return 2;
    }
    const auto& options = *parsed.options;

    if (options.mode == kanvo::CommandLineOptions::Mode::contactSheet) {
        // The sheet's titles need fonts, which come with a GUI application; without a
        // display it draws on the offscreen platform. No window, no stored settings.
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY") &&
            qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
            qputenv("QT_QPA_PLATFORM", "offscreen");
        int guiArgc = 1;
        QGuiApplication app(guiArgc, argv);
        nameApplication();
        return kanvo::runCommandLine(options);
    }
    if (options.mode != kanvo::CommandLineOptions::Mode::window) {
        // No display, no widgets: the job runs under a core application.
        int coreArgc = 1;
        QCoreApplication app(coreArgc, argv);
        nameApplication();
        return kanvo::runCommandLine(options);
    }

    // The window takes its Qt settings from the environment (QT_QPA_PLATFORM, ...); the
    // command line is Kanvo's own.
    int guiArgc = 1;
    QApplication app(guiArgc, argv);
    nameApplication();
    QApplication::setDesktopFileName(QStringLiteral("kanvo"));
    QApplication::setQuitOnLastWindowClosed(true);
    kanvo::installToolTipDelayStyle(app);
    kanvo::MainWindow window;
    window.show();

    // `kanvo FILE...` takes the files in exactly as a drop would: several make a queue.
    if (!options.files.isEmpty()) {
        QStringList paths;
        for (const QString& file : options.files)
            paths << QFileInfo(file).absoluteFilePath();
        window.mainView()->dropArea->doSetDroppedFilePaths(paths);
        kanvo::NotificationCenter::defaultCenter().post(kanvo::Notifications::userDroppedImage);
    }
    app.exec();
    return 0;
}
