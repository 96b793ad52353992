#include "CommandLine.h"

#include "Dispatch.h"
#include "MyImageView.h"
#include "NotificationCenter.h"
#include "NotificationNames.h"
#include "ProgressIndicator.h"
#include "UserDefaults.h"
#include "ViewController.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QLabel>
#include <QSocketNotifier>

#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace kanvo {

QString usageText() {
    return QStringLiteral(
        "Usage: kanvo [FILE]\n"
        "       kanvo --stylize FILE... [--style NAME | --all-styles] [--max-megapixels X]\n"
        "                               [--no-watermark] [--output-dir DIR]\n"
        "       kanvo --list-styles | --help | --version\n"
        "\n"
        "Repaints pictures (jpg, jpeg, bmp, png) and movies (mpg, mov, m4v, qt, mp4) in the\n"
        "manner of an artistic style.\n"
        "\n"
        "  FILE                  open the window with FILE as the input\n"
        "  --stylize FILE...     stylize each FILE in turn without a window\n"
        "  --style NAME          use the style NAME (see --list-styles)\n"
        "  --all-styles          use every style (the default)\n"
        "  --max-megapixels X    scale pictures to at most X megapixels (this run only)\n"
        "  --no-watermark        leave the watermark out (this run only)\n"
        "  --output-dir DIR      write results into DIR instead of Pictures/Kanvo\n"
        "  --list-styles         print the installed styles\n"
        "  --help                print this help\n"
        "  --version             print the version\n"
        "\n"
        "Exit status: 0 when every output was made, 1 when any failed, 2 for usage errors.\n");
}

ParseResult parseCommandLine(const QStringList& args) {
    CommandLineOptions o;
    auto fail = [](const QString& why) { return ParseResult{std::nullopt, why}; };
    bool stylize = false;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& a = args.at(i);
        auto value = [&](QString* out) {
            if (i + 1 >= args.size()) return false;
            *out = args.at(++i);
            return true;
        };
        if (a == QLatin1String("--help") || a == QLatin1String("-h")) {
            o.mode = CommandLineOptions::Mode::help;
            return {o, {}};
        } else if (a == QLatin1String("--version")) {
            o.mode = CommandLineOptions::Mode::version;
            return {o, {}};
        } else if (a == QLatin1String("--list-styles")) {
            o.mode = CommandLineOptions::Mode::listStyles;
        } else if (a == QLatin1String("--stylize")) {
            stylize = true;
        } else if (a == QLatin1String("--style")) {
            if (!value(&o.style) || o.style.isEmpty())
                return fail(QStringLiteral("--style needs a style name"));
        } else if (a == QLatin1String("--all-styles")) {
            o.allStyles = true;
        } else if (a == QLatin1String("--max-megapixels")) {
            QString v;
            bool ok = false;
            if (!value(&v)) return fail(QStringLiteral("--max-megapixels needs a number"));
            const double d = v.toDouble(&ok);
            if (!ok || !std::isfinite(d) || d < 0.001 || d > 1.0e6)
                return fail(
                    QStringLiteral("--max-megapixels needs a number from 0.001 to 1000000, not '%1'").arg(v));
            o.maxMegapixels = d;
        } else if (a == QLatin1String("--no-watermark")) {
            o.noWatermark = true;
        } else if (a == QLatin1String("--output-dir")) {
            if (!value(&o.outputDir) || o.outputDir.isEmpty())
                return fail(QStringLiteral("--output-dir needs a folder"));
        } else if (a == QLatin1String("--")) {
            for (++i; i < args.size(); ++i)
                o.files << args.at(i);
        } else if (a.startsWith(QLatin1Char('-')) && a.size() > 1) {
            return fail(QStringLiteral("unknown option '%1'").arg(a));
        } else {
            o.files << a;
        }
    }
    if (!o.style.isEmpty() && o.allStyles)
        return fail(QStringLiteral("--style and --all-styles exclude each other"));
    if (o.mode == CommandLineOptions::Mode::listStyles) return {o, {}};
    if (stylize) {
        if (o.files.isEmpty()) return fail(QStringLiteral("--stylize needs at least one file"));
        o.mode = CommandLineOptions::Mode::stylize;
        return {o, {}};
    }
    if (!o.style.isEmpty() || o.allStyles || o.maxMegapixels || o.noWatermark || !o.outputDir.isEmpty())
        return fail(QStringLiteral("these options need --stylize"));
    if (o.files.size() > 1) return fail(QStringLiteral("the window opens one file at a time"));
    if (!o.files.isEmpty()) o.windowFile = o.files.first();
    return {o, {}};
}

bool isHeadlessInvocation(const QStringList& args) {
    // Options Qt itself takes on a window's command line (-platform xcb, -style fusion...).
    static const QStringList qtOptions{"platform",
                                       "platformpluginpath",
                                       "platformtheme",
                                       "plugin",
                                       "qmljsdebugger",
                                       "style",
                                       "stylesheet",
                                       "session",
                                       "display",
                                       "geometry",
                                       "title",
                                       "reverse",
                                       "widgetcount",
                                       "qwindowgeometry",
                                       "qwindowtitle",
                                       "qwindowicon",
                                       "nograb",
                                       "dograb",
                                       "sync",
                                       "name",
                                       "visual",
                                       "font",
                                       "fn",
                                       "bg",
                                       "background",
                                       "fg",
                                       "foreground",
                                       "btn",
                                       "button",
                                       "im",
                                       "inputstyle"};
    for (const QString& a : args) {
        if (a == QLatin1String("--")) break;
        if (a == QLatin1String("--stylize") || a == QLatin1String("--list-styles")) return true;
        if (!a.startsWith(QLatin1Char('-')) || a.size() < 2) continue;
        QString name = a.mid(a.startsWith(QLatin1String("--")) ? 2 : 1);
        name = name.left(name.indexOf(QLatin1Char('=')) < 0 ? name.size() : name.indexOf(QLatin1Char('=')));
        // Anything else that looks like an option is ours: help, version, or a usage error
        // that needs no display to be reported.
        if (!qtOptions.contains(name)) return true;
    }
    return false;
}

namespace {

int signalPipe[2] = {-1, -1};

void onSignal(int) {
    const char c = 1;
    [[maybe_unused]] auto n = ::write(signalPipe[1], &c, 1);
}

QString formatDuration(double seconds) {
    const qint64 s = qint64(std::llround(std::max(0.0, seconds)));
    if (s >= 3600)
        return QStringLiteral("%1:%2:%3")
            .arg(s / 3600)
            .arg(s / 60 % 60, 2, 10, QLatin1Char('0'))
            .arg(s % 60, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1:%2").arg(s / 60).arg(s % 60, 2, 10, QLatin1Char('0'));
}

// Draws the progress of one file on standard error: a bar redrawn in place on a terminal,
// plain lines (one per tenth) otherwise.
class ProgressPrinter {
public:
    ProgressPrinter() : tty_(isatty(STDERR_FILENO) == 1) {}

    void startFile(const QString& file) {
        file_ = QFileInfo(file).fileName();
        style_.clear();
        frame_ = 0;
        lastTenth_ = -1;
        clock_.start();
    }
    void setStyle(const QString& style) {
        style_ = style;
        lastTenth_ = -1;
    }
    void nextFrame() { ++frame_; }

    void update(double fraction) {
        fraction = std::clamp(std::isfinite(fraction) ? fraction : 0.0, 0.0, 1.0);
        const double elapsed = clock_.elapsed() / 1000.0;
        const QString eta =
            fraction > 0.005 ? formatDuration(elapsed / fraction * (1 - fraction)) : QStringLiteral("--:--");
        QString where = file_;
        if (!style_.isEmpty()) where += QStringLiteral(" \u00b7 ") + style_;
        if (frame_ > 0) where += QStringLiteral(" \u00b7 frame %1").arg(frame_);
        const int percent = int(fraction * 100);
        if (tty_) {
            constexpr int width = 24;
            const int filled = int(fraction * width);
            const QString bar = QString(filled, QLatin1Char('#')) + QString(width - filled, QLatin1Char('-'));
            std::fprintf(stderr, "\r\033[K[%s] %3d%% %s \u00b7 ETA %s", qPrintable(bar), percent,
                         qPrintable(where), qPrintable(eta));
        } else {
            const int tenth = percent / 10;
            if (tenth == lastTenth_) return;
            lastTenth_ = tenth;
            std::fprintf(stderr, "%3d%% %s ETA %s\n", percent, qPrintable(where), qPrintable(eta));
        }
        std::fflush(stderr);
    }
    void endFile() {
        if (tty_) std::fprintf(stderr, "\r\033[K");
        std::fflush(stderr);
    }

private:
    bool tty_;
    QString file_, style_;
    int frame_ = 0;
    int lastTenth_ = -1;
    QElapsedTimer clock_;
};

QStringList styleTitles(const ViewController& vc) {
    QStringList out;
    for (const auto& m : vc.modelURLS)
        out << ViewController::modelTitle(m);
    return out;
}

int stylize(const CommandLineOptions& o) {
    if (o.maxMegapixels) UserDefaults::setVolatile(QStringLiteral("maxPixels"), *o.maxMegapixels);
    if (o.noWatermark) UserDefaults::setVolatile(QStringLiteral("removeWatermarkChecked"), true);
    if (!o.outputDir.isEmpty()) {
        const QString dir = QFileInfo(o.outputDir).absoluteFilePath();
        if (!QDir().mkpath(dir) || !QFileInfo(dir).isDir() || !QFileInfo(dir).isWritable()) {
            std::fprintf(stderr, "kanvo: cannot write into the output folder %s\n", qPrintable(o.outputDir));
            return 2;
        }
        ViewController::setOutputFolderOverride(dir);
    }

    ViewController vc;
    const QStringList titles = styleTitles(vc);
    int styleIndex = -1; // all styles
    if (!o.style.isEmpty()) {
        styleIndex = int(titles.indexOf(o.style));
        if (styleIndex < 0) {
            std::fprintf(stderr, "kanvo: no style named '%s' (see kanvo --list-styles)\n",
                         qPrintable(o.style));
            return 2;
        }
    }
    if (titles.isEmpty()) {
        std::fprintf(stderr, "kanvo: no styles are installed\n");
        return 1;
    }

    // Ctrl-C and termination stop the running job; its tool gets the stop too.
    std::atomic<bool> interrupted{false};
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
        struct sigaction sa {};
        sa.sa_handler = onSignal;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGINT, &sa, nullptr);
        sigaction(SIGTERM, &sa, nullptr);
    }
    QSocketNotifier notifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, [&] {
        char buf[16];
        while (::read(signalPipe[0], buf, sizeof buf) > 0) {
        }
        interrupted = true;
        if (vc.isJobRunning()) vc.userHitStop();
    });

    ProgressPrinter printer;
    auto& nc = NotificationCenter::defaultCenter();
    auto report = [&] {
        printer.update(
            vc.progressBar->maxValue() > 0 ? vc.progressBar->doubleValue() / vc.progressBar->maxValue() : 0);
    };
    auto t1 = nc.addObserver(QStringLiteral("quorvel"), [&](const Payload&) { runOnMainSync(report); });
    auto t2 = nc.addObserver(QStringLiteral("quorvel2"), [&](const Payload&) {
        runOnMainSync([&] {
            printer.nextFrame();
            report();
        });
    });
    QStringList made;
    QObject::connect(&vc, &ViewController::modelStarted, [&](const QString& model) {
        printer.setStyle(ViewController::modelTitle(model));
        report();
    });
    QObject::connect(&vc, &ViewController::mediaCreated, [&](const QString& path) { made << path; });

    int failures = 0;
    for (const QString& file : o.files) {
        if (interrupted) break;
        const QFileInfo fi(file);
        if (!fi.isFile() || !fi.isReadable()) {
            std::fprintf(stderr, "kanvo: %s: no such readable file\n", qPrintable(file));
            ++failures;
            continue;
        }
        const QString ext = fi.suffix().toLower();
        if (!vc.imageViewOutlet->fileTypes().contains(ext)) {
            std::fprintf(stderr, "kanvo: %s: not a picture or movie kind Kanvo takes (%s)\n",
                         qPrintable(file),
                         qPrintable(vc.imageViewOutlet->fileTypes().join(QStringLiteral(", "))));
            ++failures;
            continue;
        }
        vc.imageViewOutlet->doSetDroppedFilePath(fi.absoluteFilePath());
        NotificationCenter::defaultCenter().post(Notifications::userDroppedImage);
        if (vc.imageViewOutlet->getDroppedPath().isEmpty()) {
            std::fprintf(stderr, "kanvo: %s: cannot be read as a picture\n", qPrintable(file));
            ++failures;
            continue;
        }
        vc.popup->setCurrentIndex(styleIndex < 0 ? vc.popup->count() - 1 : styleIndex);
        made.clear();
        printer.startFile(file);
        QEventLoop loop;
        QObject::connect(&vc, &ViewController::jobEnded, &loop, &QEventLoop::quit);
        vc.goButtonClicked();
        if (vc.isJobRunning()) loop.exec();
        printer.endFile();
        for (const auto& path : made)
            std::printf("%s\n", qPrintable(path));
        std::fflush(stdout);
        if (interrupted) break;
        if (!vc.lastJobSucceeded()) {
            ++failures;
            const QString why = vc.explain->text();
            std::fprintf(stderr, "kanvo: %s: %s\n", qPrintable(file), qPrintable(why));
        }
    }
    vc.stopAndWait(10000);
    if (interrupted) {
        std::fprintf(stderr, "kanvo: interrupted\n");
        return 130;
    }
    return failures == 0 ? 0 : 1;
}

} // namespace

int runCommandLine(const CommandLineOptions& o) {
    switch (o.mode) {
    case CommandLineOptions::Mode::help:
        std::fputs(qPrintable(usageText()), stdout);
        return 0;
    case CommandLineOptions::Mode::version:
        std::printf("kanvo %s\n", qPrintable(QCoreApplication::applicationVersion()));
        return 0;
    case CommandLineOptions::Mode::listStyles: {
        ViewController vc;
        for (const auto& t : styleTitles(vc))
            std::printf("%s\n", qPrintable(t));
        return 0;
    }
    case CommandLineOptions::Mode::stylize:
        return stylize(o);
    case CommandLineOptions::Mode::window:
        break;
    }
    return 2;
}

} // namespace kanvo
