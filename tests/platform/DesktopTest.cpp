// SPDX-License-Identifier: GPL-3.0-or-later
#include "Desktop.h"
#include "TestSupport.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <gtest/gtest.h>

using namespace kanvo;

namespace {
// Whether dunst's history (after closing what it shows) holds a notification with this body.
bool dunstHasSeen(const QString& body) {
    QProcess close;
    close.start("dunstctl", {"close-all"});
    close.waitForFinished(5000);
    QProcess history;
    history.start("dunstctl", {"history"});
    return history.waitForFinished(5000) && history.exitCode() == 0 &&
           QString::fromUtf8(history.readAllStandardOutput()).contains(body);
}
} // namespace

// In the test session a real notification service (dunst) answers on the session bus.
TEST(Desktop, NotificationReachesTheSessionsNotificationService) {
    auto bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface()->isServiceRegistered("org.freedesktop.Notifications").value())
        GTEST_SKIP() << "no notification service on a session bus";
    QProcess probe;
    probe.start("dunstctl", {"history"});
    if (!probe.waitForFinished(5000) || probe.exitCode() != 0)
        GTEST_SKIP() << "the notification service is not dunst";
    const QString body = QString("The media has been created %1").arg(QCoreApplication::applicationPid());
    deliverUserNotification("All done", body);
    EXPECT_EQ(DesktopLog::lastNotificationTitle(), "All done");
    EXPECT_TRUE(test::waitUntil([&] { return dunstHasSeen(body); }, std::chrono::seconds(10)));
}

// Without a file manager on the bus the reveal must neither block nor fail loudly.
TEST(Desktop, RevealWithoutFileManagerReturnsAtOnce) {
    QElapsedTimer t;
    t.start();
    revealInFileManager(test::writeFile(QDir::tempPath() + "/kanvo-reveal-test.txt", "x"));
    EXPECT_LT(t.elapsed(), 1000);
    EXPECT_TRUE(DesktopLog::lastRevealed().endsWith("kanvo-reveal-test.txt"));
    QFile::remove(QDir::tempPath() + "/kanvo-reveal-test.txt");
}
