#include "Desktop.h"
#include "TestSupport.h"

#include <QDBusConnection>
#include <QDir>
#include <QFile>
#include <QDBusConnectionInterface>
#include <QElapsedTimer>
#include <QProcess>
#include <gtest/gtest.h>

using namespace kanvo;

namespace {
int dunstTotal() {
    int total = 0;
    for (auto kind : {"displayed", "history", "waiting"}) {
        QProcess p;
        p.start("dunstctl", {"count", kind});
        if (!p.waitForFinished(5000) || p.exitCode() != 0) return -1;
        total += QString::fromUtf8(p.readAllStandardOutput()).trimmed().toInt();
    }
    return total;
}
} // namespace

// In the test session a real notification service (dunst) answers on the session bus.
TEST(Desktop, NotificationReachesTheSessionsNotificationService) {
    auto bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface()->isServiceRegistered("org.freedesktop.Notifications").value())
        GTEST_SKIP() << "no notification service on a session bus";
    const int before = dunstTotal();
    if (before < 0) GTEST_SKIP() << "the notification service is not dunst";
    deliverUserNotification("All done", "The media has been created");
    EXPECT_EQ(DesktopLog::lastNotificationTitle(), "All done");
    EXPECT_TRUE(test::waitUntil([&] { return dunstTotal() > before; }, std::chrono::seconds(10)));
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
