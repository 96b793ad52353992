#include "AppDelegate.h"
#include "MyImageView.h"
#include "NotificationCenter.h"
#include "ViewController.h"

#include <QApplication>
#include <QFileInfo>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Kanvo"));
    QApplication::setOrganizationName(QStringLiteral("Kanvo"));
    QApplication::setApplicationVersion(QStringLiteral(KANVO_VERSION));
    QApplication::setDesktopFileName(QStringLiteral("kanvo"));
    QApplication::setQuitOnLastWindowClosed(kanvo::AppDelegate::applicationShouldTerminateAfterLastWindowClosed());

    kanvo::AppDelegate delegate;
    kanvo::MainWindow window;
    window.show();

    // `kanvo FILE` takes FILE in exactly as a drop would.
    const QStringList args = QApplication::arguments();
    if (args.size() > 1) {
        auto* vc = window.viewController();
        vc->imageViewOutlet->doSetDroppedFilePath(QFileInfo(args.at(1)).absoluteFilePath());
        kanvo::NotificationCenter::defaultCenter().post(QStringLiteral("userDroppedImage"));
    }
    app.exec();
    return 0;
}
