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
#include <QTemporaryDir>
#include <QUrl>
#include <gtest/gtest.h>

#include <optional>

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

// When no file manager answers on the bus, xdg-open opens the folder, and the caller learns
// whether that worked.
TEST(Desktop, RevealFallsBackToXdgOpenAndTellsTheOutcome) {
    auto bus = QDBusConnection::sessionBus();
    if (bus.isConnected() && bus.interface()->isServiceRegistered("org.freedesktop.FileManager1").value())
        GTEST_SKIP() << "a file manager answers on the session bus";
    QTemporaryDir tools;
    QTemporaryDir files;
    const QString file = test::writeFile(files.path() + "/result picture.png", "x");
    const QString argLog = tools.path() + "/args";
    struct Case {
        const char* name;
        QByteArray script; // the fake xdg-open; empty: none on the PATH
        QString failure;
    };
    const Case cases[] = {
        {"opens", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + argLog.toUtf8() + "'\nexit 0\n", QString()},
        {"fails", "#!/bin/sh\nexit 4\n", "no file manager answered, and xdg-open failed (exit status 4)"},
        {"finds no program", "#!/bin/sh\nexit 3\n",
         "no file manager answered, and no program to open the folder is installed"},
        {"missing", QByteArray(), "no file manager answered, and xdg-open is not installed"},
    };
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", tools.path().toUtf8());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(tools.path() + "/xdg-open");
        if (!c.script.isEmpty()) test::writeScript(tools.path() + "/xdg-open", c.script);
        std::optional<QString> outcome;
        revealInFileManager(file, [&](const QString& failure) { outcome = failure; });
        EXPECT_FALSE(outcome.has_value()) << "the answer comes later, never from within the call";
        ASSERT_TRUE(test::waitUntil([&] { return outcome.has_value(); }));
        EXPECT_EQ(*outcome, c.failure);
    }
    // A file that is gone is said as such.
    std::optional<QString> outcome;
    revealInFileManager(files.path() + "/gone.png", [&](const QString& failure) { outcome = failure; });
    EXPECT_TRUE(test::waitUntil([&] { return outcome.has_value(); }));
    EXPECT_EQ(outcome.value_or(QString()), "it no longer exists");
    qputenv("PATH", path);
    // The folder went to xdg-open as one file URL.
    EXPECT_EQ(QString::fromUtf8(test::readFile(argLog)).trimmed(),
              QUrl::fromLocalFile(files.path()).toString());
}
