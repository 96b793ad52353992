// SPDX-License-Identifier: GPL-3.0-or-later
// Measures the style pop-up's previews for a 12 MP photograph: from taking the picture in to
// the last style's preview, against the style tool's own runs on the same small copy (the
// reference, measured in the same run), and the longest pause of the main thread meanwhile.
// Then the same in the window: from the drop on the view to the last style's icon in the
// pop-up. With a second argument, writes a picture of the window with the pop-up open there.
// Run from the build tree: build/bench/bench_previews [runs [screenshot.png]]
// (offscreen without a display; on a display, such as Xvfb, the screenshot is the screen's)
#include "BenchSupport.h"
#include "Bundle.h"
#include "DropArea.h"
#include "MainView.h"
#include "NotificationCenter.h"
#include "NotificationNames.h"
#include "StylePopup.h"
#include "StylePreviews.h"
#include "StyleToolRunner.h"
#include "StylizeSession.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QScreen>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace kanvo;
using bench::median;
using bench::processorModel;

// The longest pause of the main thread's event loop, seen by a 5 ms timer, from start().
struct PauseMeter {
    QTimer ticker;
    QElapsedTimer gap;
    double longest = 0;

    PauseMeter() {
        ticker.setInterval(5);
        QObject::connect(&ticker, &QTimer::timeout, [this] {
            longest = std::max(longest, gap.nsecsElapsed() / 1e9);
            gap.restart();
        });
    }
    void start() {
        ticker.start();
        gap.start();
    }
};

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("DISPLAY")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_RUNTIME_DIR", home.path().toUtf8());
    QApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 3;

    QStringList models;
    const QDir modelsFolder(QDir(Bundle::resourcePath()).filePath(QStringLiteral("models")));
    for (const QString& name : modelsFolder.entryList({"*.npz", "*.model"}, QDir::Files, QDir::Name))
        models << modelsFolder.filePath(name);
    if (models.isEmpty()) {
        std::fprintf(stderr, "no styles installed in %s/models\n", qPrintable(Bundle::resourcePath()));
        return 1;
    }

    // A 12 MP photograph-like JPEG: a small photograph scaled up, with fine detail on top so
    // that the decoder has real work.
    QImage base(bench::sharedPath(QStringLiteral("testdata/houses_320x240.png")));
    if (base.isNull()) {
        base = QImage(320, 240, QImage::Format_RGB32);
        base.fill(QColor(90, 120, 160));
    }
    QImage photo = base.scaled(4000, 3000, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                       .convertToFormat(QImage::Format_RGB32);
    for (int y = 0; y < photo.height(); ++y) {
        auto* row = reinterpret_cast<QRgb*>(photo.scanLine(y));
        for (int x = 0; x < photo.width(); ++x)
            row[x] ^= ((x * 7 + y * 13) & 7) * 0x010101u;
    }
    const QString input = home.path() + "/photo.jpg";
    photo.save(input, "JPEG", 92);
    const QString small = home.path() + "/small.png";
    StylePreviews::smallCopy(input).save(small);

    std::vector<double> all, first, tool, stall, copy;
    for (int r = 0; r < runs; ++r) {
        QElapsedTimer t;
        t.start();
        StylePreviews::smallCopy(input);
        copy.push_back(t.nsecsElapsed() / 1e9);

        // Reference: the tool alone, once per style, on the small copy.
        t.restart();
        for (const QString& m : models) {
            QStringList env; // the environment the previews give it
            for (const QByteArray& entry :
                 StyleToolRunner::toolEnvironment({small, m, home.path() + "/x.png"}))
                env << QString::fromLocal8Bit(entry);
            QProcess gen;
            gen.setProcessChannelMode(QProcess::MergedChannels);
            gen.setEnvironment(env);
            gen.start(Bundle::auxiliaryExecutable("gen"),
                      StyleToolRunner::argumentsFor({small, m, home.path() + "/x.png"}));
            if (!gen.waitForFinished(-1) || gen.exitStatus() != QProcess::NormalExit || gen.exitCode() != 0) {
                const QString why = gen.error() == QProcess::UnknownError
                                        ? QStringLiteral("exit code %1").arg(gen.exitCode())
                                        : gen.errorString();
                std::fprintf(stderr, "gen failed on %s (%s):\n%s\n", qPrintable(m), qPrintable(why),
                             gen.readAll().constData());
                return 1;
            }
        }
        tool.push_back(t.nsecsElapsed() / 1e9);

        StylePreviews previews;
        previews.setModels(models);
        int made = 0;
        double firstAt = 0;
        PauseMeter pauses;
        QEventLoop loop;
        QObject::connect(&previews, &StylePreviews::previewReady, [&](const QString&, const QImage&) {
            if (made++ == 0) firstAt = t.nsecsElapsed() / 1e9;
        });
        QObject::connect(&previews, &StylePreviews::previewsFinished, &loop, &QEventLoop::quit);
        pauses.start();
        t.restart();
        previews.setInput(input);
        loop.exec();
        all.push_back(t.nsecsElapsed() / 1e9);
        first.push_back(firstAt);
        stall.push_back(pauses.longest);
        if (made != models.size())
            std::fprintf(stderr, "only %d of %lld previews made\n", made, (long long)models.size());
    }
    std::printf("style previews of a 12 MP JPEG, %lld styles, %d runs, on %s (gen's own code paths)\n",
                (long long)models.size(), runs, qPrintable(processorModel()));
    std::printf("  small copy (decode and scale):  median %.3f s\n", median(copy));
    std::printf("  first preview:                  median %.3f s\n", median(first));
    std::printf("  all previews:                   best %.3f s, median %.3f s   (target about 1.5 s)\n",
                *std::min_element(all.begin(), all.end()), median(all));
    std::printf("  gen alone on the small copy:    best %.3f s, median %.3f s\n",
                *std::min_element(tool.begin(), tool.end()), median(tool));
    std::printf("  ratio previews / gen alone:     median %.3f\n", median(all) / median(tool));
    std::printf("  longest main-thread pause:      max %.3f s (a 5 ms timer)\n",
                *std::max_element(stall.begin(), stall.end()));

    // The window: the drop takes the picture in (decoding it for the view on the main
    // thread, as every drop does); the previews follow in the background.
    MainView window;
    window.resize(720, 560);
    window.show();
    std::vector<double> windowAll, dropCost, windowStall;
    for (int r = 0; r < runs; ++r) {
        window.popup->previews()->cancel(); // the same input again is previewed afresh
        int icons = 0;
        QElapsedTimer t;
        PauseMeter pauses;
        QEventLoop loop;
        QObject::connect(window.popup->previews(), &StylePreviews::previewsFinished, &loop,
                         &QEventLoop::quit);
        t.start();
        window.dropArea->doSetDroppedFilePath(input);
        NotificationCenter::defaultCenter().post(Notifications::userDroppedImage);
        dropCost.push_back(t.nsecsElapsed() / 1e9);
        pauses.start();
        loop.exec();
        windowAll.push_back(t.nsecsElapsed() / 1e9);
        windowStall.push_back(pauses.longest);
        for (int i = 0; i < window.popup->count(); ++i)
            icons += !window.popup->itemIcon(i).isNull();
        if (icons != models.size())
            std::fprintf(stderr, "only %d of %lld icons shown\n", icons, (long long)models.size());
        window.popup->previews()->disconnect(&loop);
    }
    std::printf("in the window (%lld styles listed):\n", (long long)window.session().models().size());
    std::printf("  the drop itself (main thread):  median %.3f s\n", median(dropCost));
    std::printf("  drop to every icon shown:       best %.3f s, median %.3f s   (target about 1.5 s)\n",
                *std::min_element(windowAll.begin(), windowAll.end()), median(windowAll));
    std::printf("  longest pause after the drop:   max %.3f s (a 5 ms timer)\n",
                *std::max_element(windowStall.begin(), windowStall.end()));

    if (argc > 2) {
        window.popup->showPopup();
        QEventLoop settle;
        QTimer::singleShot(500, &settle, &QEventLoop::quit);
        settle.exec();
        QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(0);
        if (shot.isNull() || QGuiApplication::platformName() == "offscreen") {
            // No screen to grab: the window and the pop-up's list drawn where they are.
            shot = window.grab();
            QWidget* list = window.popup->view()->window();
            QPainter painter(&shot);
            painter.drawPixmap(window.mapFromGlobal(list->pos()), list->grab());
        }
        std::printf("screenshot: %s\n", shot.save(QString::fromLocal8Bit(argv[2])) ? argv[2] : "not written");
        window.popup->hidePopup();
    }
    return 0;
}
