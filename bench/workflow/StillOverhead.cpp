// SPDX-License-Identifier: GPL-3.0-or-later
// Measures what the window adds around the style tool for one still picture: the time from
// Go to "Media created" divided by the time of gen alone on the prepared picture, with the
// same style. Run from the build tree: build/bench/bench_still_overhead [style] [runs]
#include "BenchSupport.h"
#include "Bundle.h"
#include "DropArea.h"
#include "MainView.h"
#include "NotificationCenter.h"
#include "NotificationNames.h"
#include "StylePopup.h"
#include "StyleToolRunner.h"
#include "StylizeJob.h"
#include "StylizeSession.h"
#include "UserDefaults.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace kanvo;
using bench::median;

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + "/.config").toUtf8());
    QApplication app(argc, argv);
    const QString style = argc > 1 ? argv[1] : "udnie";
    const int runs = argc > 2 ? std::max(1, atoi(argv[2])) : 5;

    MainView vc;
    const int index = vc.popup->findText(style);
    if (index < 0) {
        std::fprintf(stderr, "style %s is not installed in %s\n", qPrintable(style),
                     qPrintable(Bundle::resourcePath()));
        return 1;
    }
    // A 0.4 MP photo-like picture (730x547), so preparation only re-encodes it.
    QImage pic(730, 547, QImage::Format_RGB32);
    QPainter p(&pic);
    QLinearGradient g(0, 0, 730, 547);
    g.setColorAt(0, QColor(30, 90, 160));
    g.setColorAt(1, QColor(230, 180, 60));
    p.fillRect(pic.rect(), g);
    for (int i = 0; i < 40; ++i)
        p.fillRect((i * 97) % 700, (i * 53) % 520, 30, 20, QColor::fromHsv(i * 9 % 360, 200, 220));
    p.end();
    const QString input = home.path() + "/photo.jpg";
    pic.save(input, nullptr, 95);

    std::vector<double> flow, tool;
    for (int r = 0; r < runs; ++r) {
        vc.dropArea->doSetDroppedFilePath(input);
        NotificationCenter::defaultCenter().post(Notifications::userDroppedImage);
        vc.popup->setCurrentIndex(index);
        QEventLoop loop;
        QObject::connect(&vc.session(), &StylizeSession::jobEnded, &loop, &QEventLoop::quit);
        QElapsedTimer t;
        t.start();
        vc.goButtonClicked();
        loop.exec();
        flow.push_back(t.nsecsElapsed() / 1e9);
        if (!vc.session().lastJobSucceeded()) {
            std::fprintf(stderr, "the job failed\n");
            return 1;
        }
        // gen alone on the same prepared copy (the job's own went with its folder), with the
        // same arguments.
        QString prepared;
        const QString preparedFolder =
            QDir(home.path()).filePath(QStringLiteral("prepared")) + QLatin1Char('/');
        QDir().mkpath(preparedFolder);
        if (!StylizeJob::prepareStill(input, StylizeSettings::fromUserDefaults(), preparedFolder, &prepared,
                                      nullptr)) {
            std::fprintf(stderr, "the picture could not be prepared\n");
            return 1;
        }
        const QString out = home.path() + "/direct.jpg";
        QProcess gen;
        gen.setProcessChannelMode(QProcess::MergedChannels);
        gen.setEnvironment(QProcess::systemEnvironment() +
                           StyleToolRunner::environmentFor({prepared, vc.session().models().at(index), out}));
        t.restart();
        gen.start(Bundle::auxiliaryExecutable("gen"),
                  StyleToolRunner::argumentsFor({prepared, vc.session().models().at(index), out}));
        gen.waitForFinished(-1);
        tool.push_back(t.nsecsElapsed() / 1e9);
    }
    // This machine's timings scatter widely from run to run; the best run of each is the
    // steadiest measure of what the flow adds, the median is printed beside it.
    const double f = *std::min_element(flow.begin(), flow.end()),
                 g2 = *std::min_element(tool.begin(), tool.end());
    const double fm = median(flow), gm = median(tool);
    std::printf("still picture 0.4 MP, style %s, %d runs each, alternating\n", qPrintable(style), runs);
    std::printf("  Go to Media created: best %.3f s, median %.3f s\n", f, fm);
    std::printf("  gen alone:           best %.3f s, median %.3f s\n", g2, gm);
    std::printf("  overhead ratio (flow / gen): best %.3f, median %.3f   (target <= 1.10)\n", f / g2,
                fm / gm);
    return 0;
}
