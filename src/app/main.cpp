#include "AppDelegate.h"
#include "CommandLine.h"
#include "MyImageView.h"
#include "NotificationCenter.h"
#include "NotificationNames.h"
#include "ToolTipStyle.h"
#include "ViewController.h"

#include <QApplication>
#include <QFileInfo>

#include <cstdio>

int main(int argc, char** argv) {
    // Our options are read from the raw arguments: Qt takes some of its own (such as
    // --style) out of what it hands on, and a headless run gives Qt none of them.
    QStringList rawArgs;
    for (int i = 1; i < argc; ++i)
        rawArgs << QString::fromLocal8Bit(argv[i]);
    const bool headless = kanvo::isHeadlessInvocation(rawArgs);
    int qtArgc = headless ? 1 : argc;
    if (headless) qputenv("QT_QPA_PLATFORM", "offscreen"); // no display needed, none used
    QApplication app(qtArgc, argv);
    QApplication::setApplicationName(QStringLiteral("Kanvo"));
    QApplication::setOrganizationName(QStringLiteral("Kanvo"));
    QApplication::setApplicationVersion(QStringLiteral(KANVO_VERSION));
    QApplication::setDesktopFileName(QStringLiteral("kanvo"));
    QApplication::setQuitOnLastWindowClosed(
        kanvo::AppDelegate::applicationShouldTerminateAfterLastWindowClosed());

    const auto parsed = kanvo::parseCommandLine(headless ? rawArgs : QApplication::arguments().mid(1));
    if (!parsed.options) {
        std::fprintf(stderr, "kanvo: %s\nTry 'kanvo --help' for more information.\n",
                     qPrintable(parsed.error));
        return 2;
    }
    const auto& options = *parsed.options;
    if (options.mode != kanvo::CommandLineOptions::Mode::window) return kanvo::runCommandLine(options);

    kanvo::installToolTipDelayStyle(app);
    kanvo::AppDelegate delegate;
    kanvo::MainWindow window;
    window.show();

    // `kanvo FILE` takes FILE in exactly as a drop would.
    if (!options.windowFile.isEmpty()) {
        window.viewController()->imageViewOutlet->doSetDroppedFilePath(
            QFileInfo(options.windowFile).absoluteFilePath());
        kanvo::NotificationCenter::defaultCenter().post(Notifications::userDroppedImage);
    }
    app.exec();
    return 0;
}
