// SPDX-License-Identifier: GPL-3.0-or-later
#include "CommandLine.h"

#include "MediaKinds.h"

#include "Asset.h"
#include "ContactSheet.h"
#include "Dispatch.h"
#include "StylizeJob.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QHash>
#include <QImageReader>
#include <QSocketNotifier>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <vector>

namespace kanvo {

QString usageText() {
    return QStringLiteral(
        "Usage: kanvo [FILE...]\n"
        "       kanvo --stylize FILE... [--style NAME | --all-styles] [--max-megapixels X]\n"
        "                               [--original-size] [--stroke-scale N] [--no-watermark]\n"
        "                               [--steady] [--exact] [--strength N] [--keep-colours]\n"
        "                               [--quality Q] [--first-seconds N] [--output-dir DIR]\n"
        "       kanvo --contact-sheet FILE... [--output-dir DIR]\n"
        "       kanvo --list-styles | -h | --help | -V | --version\n"
        "\n"
        "Repaints pictures (jpg, jpeg, bmp, png) and movies (mpg, mov, m4v, qt, mp4) in the\n"
        "manner of an artistic style.\n"
        "\n"
        "  FILE...               open the window with FILE as the input (several: a queue)\n"
        "  --stylize FILE...     stylize each FILE in turn without a window\n"
        "  --style NAME          use the style NAME (see --list-styles); also --style=NAME\n"
        "  --all-styles          use every style (the default)\n"
        "  --max-megapixels X    scale pictures to at most X megapixels (this run only)\n"
        "  --original-size       keep pictures at their size, no megapixel limit (this run\n"
        "                        only)\n"
        "  --stroke-scale N      brush strokes in pictures at N percent of their size, 50 to\n"
        "                        400: the style works at 100/N of the picture's size and the\n"
        "                        result is enlarged back (this run only)\n"
        "  --no-watermark        leave the watermark out (this run only)\n"
        "  --steady              reduce flicker in movies (this run only)\n"
        "  --exact               exact colours: the style in full precision, slower on\n"
        "                        processors with faster half-precision arithmetic\n"
        "  --strength N          take the style at N percent, 0 to 100, mixed with the\n"
        "                        picture as given to the style (this run only)\n"
        "  --keep-colours        keep the input's colours, take the style's brightness\n"
        "                        (this run only)\n"
        "  --quality Q           movies' quality: standard (the encoder's default), high\n"
        "                        (CRF 18), or an H.264 CRF from 0 (best) to 51 (this run only)\n"
        "  --first-seconds N     movies: a test render of their first N seconds, named\n"
        "                        \"... try Ns\"; the full render's name and kept work stay\n"
        "  --contact-sheet FILE...  make one picture per FILE showing it small in every\n"
        "                        style, \"Kanvo - <input> - styles.jpg\"\n"
        "  --output-dir DIR      write results into DIR instead of Pictures/Kanvo\n"
        "  --list-styles         print the installed styles\n"
        "  -h, --help            print this help\n"
        "  -V, --version         print the version\n"
        "\n"
        "Exit status: 0 when every output was made, 1 when any failed, 2 for usage errors,\n"
        "130 when stopped by Ctrl-C, termination or a closed terminal.\n");
}

// Builds one QCommandLineParser with every option, checks each given value, then settles the mode;
// the first problem returns a ParseResult without options, and that message is a usage error. The
// order matters: help and version win over everything, value checks run before --list-styles is
// seen, and --contact-sheet is decided before --stylize.
ParseResult parseCommandLine(const QStringList& args) {
    auto fail = [](const QString& why) { return ParseResult{std::nullopt, why}; };
    QCommandLineParser parser;
    // A single dash with several letters reads as short options, so "-hV" is -h and -V rather than
    // an unknown option "hV".
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsCompactedShortOptions);
    // Options after the files are still options, so "kanvo --stylize a.jpg --style NAME" works as
    // well as the other order.
    parser.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsOptions);
    const QCommandLineOption help({"h", "help"}, {});
    const QCommandLineOption version({"V", "version"}, {});
    const QCommandLineOption listStyles("list-styles", {});
    const QCommandLineOption stylize("stylize", {});
    const QCommandLineOption style("style", {}, "NAME");
    const QCommandLineOption allStyles("all-styles", {});
    const QCommandLineOption maxMegapixels("max-megapixels", {}, "X");
    const QCommandLineOption noWatermark("no-watermark", {});
    const QCommandLineOption steady("steady", {});
    const QCommandLineOption exact("exact", {});
    const QCommandLineOption strength("strength", {}, "N");
    const QCommandLineOption keepColours("keep-colours", {});
    const QCommandLineOption quality("quality", {}, "Q");
    const QCommandLineOption originalSize("original-size", {});
    const QCommandLineOption strokeScale("stroke-scale", {}, "N");
    const QCommandLineOption firstSeconds("first-seconds", {}, "N");
    const QCommandLineOption contactSheet("contact-sheet", {});
    const QCommandLineOption outputDir("output-dir", {}, "DIR");
    parser.addOptions({help, version, listStyles, stylize, contactSheet, style, allStyles, maxMegapixels,
                       noWatermark, steady, exact, strength, keepColours, quality, originalSize, strokeScale,
                       firstSeconds, outputDir});
    // QCommandLineParser takes the first element as the program's name.
    if (!parser.parse(QStringList{QStringLiteral("kanvo")} + args)) return fail(parser.errorText());

    CommandLineOptions o;
    o.files = parser.positionalArguments();
    // Modes that take no files say so rather than ignore what was given.
    const auto stray = [&]() { return QStringLiteral("unexpected argument '%1'").arg(o.files.first()); };
    // Help is tested before any value, so "--help --strength 500" prints help instead of a value
    // error; files given with it are refused.
    if (parser.isSet(help)) {
        if (!o.files.isEmpty()) return fail(stray());
        o.mode = CommandLineOptions::Mode::help;
        return {o, {}};
    }
    if (parser.isSet(version)) {
        if (!o.files.isEmpty()) return fail(stray());
        o.mode = CommandLineOptions::Mode::version;
        return {o, {}};
    }
    // An explicit empty value such as "--style=" is refused, since an empty style would silently
    // mean every style.
    if (parser.isSet(style)) {
        o.style = parser.value(style);
        if (o.style.isEmpty()) return fail(QStringLiteral("--style needs a style name"));
    }
    o.allStyles = parser.isSet(allStyles);
    if (parser.isSet(maxMegapixels)) {
        const QString v = parser.value(maxMegapixels);
        bool ok = false;
        const double d = v.toDouble(&ok);
        // The isfinite test keeps infinities and NaN out even when the text parses as a number;
        // e.g. "0.5" passes, "0" fails the lower bound.
        if (!ok || !std::isfinite(d) || d < 0.001 || d > 1.0e6)
            return fail(
                QStringLiteral("--max-megapixels needs a number from 0.001 to 1000000, not '%1'").arg(v));
        o.maxMegapixels = d;
    }
    o.noWatermark = parser.isSet(noWatermark);
    o.steady = parser.isSet(steady);
    o.exact = parser.isSet(exact);
    if (parser.isSet(strength)) {
        const QString v = parser.value(strength);
        bool ok = false;
        const int n = v.toInt(&ok);
        if (!ok || n < 0 || n > 100)
            return fail(QStringLiteral("--strength needs a whole number from 0 to 100, not '%1'").arg(v));
        o.strength = n;
    }
    if (parser.isSet(quality)) {
        const QString v = parser.value(quality);
        bool ok = false;
        const int n = v.toInt(&ok);
        // The words are tested before the number, so ok and n only count for digits. -1 is stored
        // as a set value, which lets settingsForRun override a stored quality with the encoder's
        // default.
        if (v == QLatin1String("standard"))
            o.quality = -1;
        else if (v == QLatin1String("high"))
            o.quality = StylizeSettings::kHighMovieQuality;
        else if (ok && n >= 0 && n <= 51)
            o.quality = n;
        else
            return fail(
                QStringLiteral("--quality needs standard, high or a whole number from 0 to 51, not '%1'")
                    .arg(v));
    }
    o.keepColours = parser.isSet(keepColours);
    o.originalSize = parser.isSet(originalSize);
    // maxMegapixels is an optional, so this tests whether the option was given, not its value.
    if (o.originalSize && o.maxMegapixels)
        return fail(QStringLiteral("--original-size and --max-megapixels exclude each other"));
    if (parser.isSet(strokeScale)) {
        const QString v = parser.value(strokeScale);
        bool ok = false;
        const int n = v.toInt(&ok);
        // The bounds come from StylizeSettings; e.g. "200" passes and means strokes at twice their
        // size.
        if (!ok || n < StylizeSettings::kMinStrokeScale || n > StylizeSettings::kMaxStrokeScale)
            return fail(QStringLiteral("--stroke-scale needs a whole number from %1 to %2, not '%3'")
                            .arg(StylizeSettings::kMinStrokeScale)
                            .arg(StylizeSettings::kMaxStrokeScale)
                            .arg(v));
        o.strokeScale = n;
    }
    if (parser.isSet(firstSeconds)) {
        const QString v = parser.value(firstSeconds);
        bool ok = false;
        const double d = v.toDouble(&ok);
        // Zero and negative values are refused; the upper bound is one day in seconds.
        if (!ok || !std::isfinite(d) || d <= 0 || d > 86400)
            return fail(QStringLiteral("--first-seconds needs a number of seconds above 0, not '%1'").arg(v));
        o.firstSeconds = d;
    }
    if (parser.isSet(outputDir)) {
        o.outputDir = parser.value(outputDir);
        if (o.outputDir.isEmpty()) return fail(QStringLiteral("--output-dir needs a folder"));
    }
    // Checked only after every value, so a bad value alongside both options is reported first.
    if (!o.style.isEmpty() && o.allStyles)
        return fail(QStringLiteral("--style and --all-styles exclude each other"));
    // Values given with --list-styles are still checked above, but valid ones are then ignored.
    if (parser.isSet(listStyles)) {
        if (!o.files.isEmpty()) return fail(stray());
        o.mode = CommandLineOptions::Mode::listStyles;
        return {o, {}};
    }
    // The optionals count as given whenever they hold a value, even zero: "--strength 0" makes
    // this true.
    const bool stylizeOptions = !o.style.isEmpty() || o.allStyles || o.maxMegapixels || o.noWatermark ||
                                o.steady || o.exact || o.strength || o.keepColours || o.quality ||
                                o.originalSize || o.strokeScale || o.firstSeconds;
    if (parser.isSet(contactSheet)) {
        if (parser.isSet(stylize))
            return fail(QStringLiteral("--stylize and --contact-sheet exclude each other"));
        // A contact sheet accepts only --output-dir; any stylize option is refused instead of
        // being ignored.
        if (stylizeOptions) return fail(QStringLiteral("--contact-sheet takes only --output-dir"));
        if (o.files.isEmpty()) return fail(QStringLiteral("--contact-sheet needs at least one file"));
        o.mode = CommandLineOptions::Mode::contactSheet;
        return {o, {}};
    }
    if (parser.isSet(stylize)) {
        if (o.files.isEmpty()) return fail(QStringLiteral("--stylize needs at least one file"));
        o.mode = CommandLineOptions::Mode::stylize;
        return {o, {}};
    }
    // With no headless mode, stylize options or --output-dir are usage errors. Bare files keep all
    // their entries in files, and the first becomes the window's input.
    if (stylizeOptions || !o.outputDir.isEmpty()) return fail(QStringLiteral("these options need --stylize"));
    if (!o.files.isEmpty()) o.windowFile = o.files.first();
    return {o, {}};
}

// Works on its own copy of the stored settings and returns it; only options that were given
// replace a stored value, and unset ones leave it as stored.
StylizeSettings settingsForRun(const CommandLineOptions& o, StylizeSettings settings) {
    // A limit given here is the size of this run, over a stored "original size".
    if (o.maxMegapixels) {
        settings.maxMegapixels = *o.maxMegapixels;
        settings.sizing.originalSize = false;
    }
    if (o.originalSize) settings.sizing.originalSize = true;
    if (o.strokeScale) settings.sizing.strokeScalePercent = *o.strokeScale;
    if (o.noWatermark) settings.removeWatermark = true;
    if (o.steady) settings.steadyMovies = true;
    if (o.exact) settings.tool.exact = true;
    if (o.strength) settings.styleMix.strengthPercent = *o.strength;
    if (o.keepColours) settings.styleMix.keepOriginalColours = true;
    if (o.quality) settings.movieQuality = *o.quality;
    return settings;
}

namespace {

// A pipe from the signal handler to the event loop: the handler writes a byte, a QSocketNotifier
// reads it. Both ends stay -1 until pipe2 succeeds.
int signalPipe[2] = {-1, -1};

// Does nothing but write(), which may be called from a signal handler. The write end is
// non-blocking, so a full pipe drops the byte instead of hanging the handler; one pending byte is
// enough.
void onSignal(int) {
    const char c = 1;
    [[maybe_unused]] auto n = ::write(signalPipe[1], &c, 1);
}

// Rounds to whole seconds and clamps negatives to 0; e.g. 3725.4 gives "1:02:05", 75 gives "1:15".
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
    // Standard error is probed once: a terminal gets the redrawn bar, anything else gets plain
    // lines.
    ProgressPrinter() : tty_(isatty(STDERR_FILENO) == 1) {}

    // The file `index` (1-based) of `count`; a movie's declared number of frames, or 0.
    void startFile(const QString& file, int index, int count, int frameCount) {
        file_ = QFileInfo(file).fileName();
        // E.g. the second of three inputs shows as "clip.mov (file 2 of 3)"; a single input shows
        // only its name.
        if (count > 1) file_ += QStringLiteral(" (file %1 of %2)").arg(index).arg(count);
        frameCount_ = frameCount;
        style_.clear();
        frame_ = 0;
        // -1 matches no tenth, so the first update for a file always prints, even at 0%.
        lastTenth_ = -1;
        clock_.start();
    }
    void setStyle(const QString& style) {
        style_ = style;
        // Reset so a new style prints its first line again when the percentage is still in the
        // same tenth.
        lastTenth_ = -1;
    }
    void setFrame(int frame) { frame_ = frame; }

    void update(double fraction) {
        // NaN or infinite progress counts as 0, and anything outside 0..1 is clamped, so the bar
        // and percent stay in range.
        fraction = std::clamp(std::isfinite(fraction) ? fraction : 0.0, 0.0, 1.0);
        const double elapsed = clock_.elapsed() / 1000.0;
        // The remaining time assumes a steady rate: 30 s elapsed at 0.25 gives 30 / 0.25 * 0.75 =
        // 90 s, "1:30". Below half a percent "--:--" is shown instead.
        const QString eta =
            fraction > 0.005 ? formatDuration(elapsed / fraction * (1 - fraction)) : QStringLiteral("--:--");
        QString where = file_;
        if (!style_.isEmpty()) where += QStringLiteral(" \u00b7 ") + style_;
        if (frame_ > 0)
            where += frameCount_ > 0 ? QStringLiteral(" \u00b7 frame %1 of %2").arg(frame_).arg(frameCount_)
                                     : QStringLiteral(" \u00b7 frame %1").arg(frame_);
        // Truncates, so 0.999 shows 99% and only 1.0 shows 100%.
        const int percent = int(fraction * 100);
        if (tty_) {
            constexpr int width = 24;
            // E.g. a fraction of 0.5 fills 12 of the 24 cells with '#' and the other 12 with '-'.
            const int filled = int(fraction * width);
            const QString bar = QString(filled, QLatin1Char('#')) + QString(width - filled, QLatin1Char('-'));
            // "\r" returns to the start of the line and "\033[K" erases the rest of it, so each
            // update redraws the bar in place.
            std::fprintf(stderr, "\r\033[K[%s] %3d%% %s \u00b7 ETA %s", qPrintable(bar), percent,
                         qPrintable(where), qPrintable(eta));
        } else {
            // Without a terminal a line is printed only when the tenth changes (0, 10 ... 100%),
            // so each style prints at most eleven lines.
            const int tenth = percent / 10;
            if (tenth == lastTenth_) return;
            lastTenth_ = tenth;
            std::fprintf(stderr, "%3d%% %s ETA %s\n", percent, qPrintable(where), qPrintable(eta));
        }
        std::fflush(stderr);
    }
    void endFile() {
        // Erases the bar so whatever follows starts on a clean line.
        if (tty_) std::fprintf(stderr, "\r\033[K");
        std::fflush(stderr);
    }

private:
    bool tty_;
    QString file_, style_;
    int frame_ = 0;
    int frameCount_ = 0;
    int lastTenth_ = -1;
    QElapsedTimer clock_;
};

// Keeps the order of models, so an index into the titles is an index into the models; stylize
// relies on this.
QStringList styleTitles(const QStringList& models) {
    QStringList out;
    for (const auto& m : models)
        out << StylizeJob::modelTitle(m);
    return out;
}

// Why the file given as `file` cannot be stylized, as a whole line naming it once, or
// nothing when it can be tried.
std::optional<QString> refuseInput(const QString& file) {
    const QFileInfo fi(file);
    // Only regular files are opened: a FIFO or a device never blocks the run.
    if (const QString why = whyNotUsable(fi.filePath()); !why.isEmpty()) {
        // The reason begins with the file's name: say the path as the user gave it instead.
        if (why.startsWith(fi.fileName() + QLatin1Char(' ')))
            return file + why.mid(fi.fileName().size()).chopped(why.endsWith(QLatin1Char('.')) ? 1 : 0);
        return file + QStringLiteral(": ") + why;
    }
    // whyNotUsable has seen that a picture can be read; an empty one cannot be stylized.
    if (!isMoviePath(fi.filePath()) && QImageReader(fi.absoluteFilePath()).size().isEmpty())
        return file + QStringLiteral(": cannot be read as a picture");
    return std::nullopt;
}

// The edit distance of two short texts, for suggesting a style name.
int editDistance(const QString& a, const QString& b) {
    // Levenshtein distance kept in one row of |b|+1 cells; e.g. "kitten" and "sitting" give 3.
    std::vector<int> row(size_t(b.size()) + 1);
    for (size_t j = 0; j < row.size(); ++j)
        row[j] = int(j);
    for (qsizetype i = 1; i <= a.size(); ++i) {
        // diagonal holds the previous row's value one column to the left, the cost of a
        // substitution or match.
        int diagonal = row[0];
        row[0] = int(i);
        for (qsizetype j = 1; j <= b.size(); ++j) {
            const int up = row[size_t(j)];
            row[size_t(j)] =
                std::min({up + 1, row[size_t(j) - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = up;
        }
    }
    return row.back();
}

} // namespace

// An exact match in other letter case wins at once. Otherwise the closest title under the
// threshold is kept, and because the test is strict, a tie keeps the earlier title.
QString nearestStyleName(const QString& name, const QStringList& titles) {
    for (const QString& t : titles)
        if (t.compare(name, Qt::CaseInsensitive) == 0) return t;
    QString best;
    // The accepted distance is at most max(2, length / 3): up to 2 for a five-letter name and up
    // to 4 for a twelve-letter one.
    int bestDistance = std::max<int>(2, int(name.size()) / 3) + 1; // close enough to be a slip
    for (const QString& t : titles) {
        // Both sides are lowered, so differences in case cost nothing.
        const int d = editDistance(name.toLower(), t.toLower());
        if (d < bestDistance) {
            bestDistance = d;
            best = t;
        }
    }
    return best;
}

namespace {

// Runs every input in turn with the same settings and styles. Refused or failed inputs are
// counted, and the run goes on. Returns 0, 1, 2 for an unknown style, or 130 when interrupted.
int stylize(const CommandLineOptions& o) {
    // This run's settings: the stored ones, with the options over them. Nothing is stored.
    const StylizeSettings settings = settingsForRun(o, StylizeSettings::fromUserDefaults());
    QString folder;
    if (!o.outputDir.isEmpty()) {
        // A relative folder is resolved against the current directory now; left empty, the job
        // picks its own folder.
        folder = QFileInfo(o.outputDir).absoluteFilePath();
        if (!StylizeJob::usableOutputFolder(folder)) {
            // A run that cannot write is a failed run, not a usage error.
            std::fprintf(stderr, "kanvo: cannot write into the output folder %s\n", qPrintable(o.outputDir));
            return 1;
        }
    }

    const QStringList models = StylizeJob::installedModels();
    const QStringList titles = styleTitles(models);
    QString stylePath; // empty: all styles
    if (!o.style.isEmpty()) {
        // An exact, case-sensitive title match; a near miss gets a suggestion and exit status 2,
        // as a usage error.
        const qsizetype index = titles.indexOf(o.style);
        if (index < 0) {
            const QString nearest = nearestStyleName(o.style, titles);
            if (nearest.isEmpty())
                std::fprintf(stderr, "kanvo: no style named '%s' (see kanvo --list-styles)\n",
                             qPrintable(o.style));
            else
                std::fprintf(stderr,
                             "kanvo: no style named '%s'; did you mean '%s'? (see kanvo --list-styles)\n",
                             qPrintable(o.style), qPrintable(nearest));
            return 2;
        }
        stylePath = models.at(index);
    }
    // Reached only without --style: with no styles installed, a named style has already failed
    // above as unknown.
    if (titles.isEmpty()) {
        std::fprintf(stderr, "kanvo: no styles are installed\n");
        return 1;
    }

    // Ctrl-C and termination stop the running job; its tool gets the stop too.
    std::atomic<bool> interrupted{false};
    // The job now running, so the signal slot can stop it; null between files.
    StylizeJob* running = nullptr;
    // If pipe2 fails, no handler is installed and the signals keep their default action.
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
        struct sigaction sa {};
        sa.sa_handler = onSignal;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGINT, &sa, nullptr);
        sigaction(SIGTERM, &sa, nullptr);
        sigaction(SIGHUP, &sa, nullptr); // the terminal went away: stop as for SIGTERM
    }
    // The slot runs from the Qt event loop, so a signal that arrives while no loop runs waits in
    // the pipe until one next does.
    QSocketNotifier notifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, [&] {
        char buf[16];
        // Reads until the non-blocking pipe is empty, so repeated Ctrl-C presses leave no bytes
        // behind.
        while (::read(signalPipe[0], buf, sizeof buf) > 0) {
        }
        interrupted = true;
        if (running) running->stop();
    });

    // Standard output carries the result paths and nothing else: whatever any part of the
    // program prints there from now on goes to standard error.
    std::fflush(stdout);
    // stdout is flushed, then copied to a descriptor of 3 or above that closes on exec. Then fd 1
    // is pointed at standard error, so only lines written through `results` reach the real
    // standard output.
    const int resultsFd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    FILE* results = resultsFd >= 0 ? ::fdopen(resultsFd, "w") : nullptr;
    if (!results) {
        std::fprintf(stderr, "kanvo: cannot set up standard output\n");
        return 1;
    }
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    // fclose at return flushes the result paths and closes the copied descriptor.
    const std::unique_ptr<FILE, int (*)(FILE*)> resultsOwner(results, &std::fclose);

    // Inputs of the same file name get distinct results: " (2)", " (3)"... in input order.
    QHash<QString, int> seenNames;

    // Each job's run() goes through this queue onto another thread, while this thread runs the
    // event loop for the job's signals.
    SerialQueue queue(QStringLiteral("netQueue"));
    ProgressPrinter printer;
    int failures = 0;
    int fileIndex = 0;
    for (const QString& file : o.files) {
        ++fileIndex;
        // Tested before each file, so an interruption between files starts no further job.
        if (interrupted) break;
        const QFileInfo fi(file);
        if (const auto why = refuseInput(file)) {
            std::fprintf(stderr, "kanvo: %s\n", qPrintable(*why));
            ++failures;
            continue;
        }
        StylizeRequest request;
        request.input = fi.absoluteFilePath();
        request.movie = StylizeJob::isMoviePath(request.input);
        request.models = models;
        request.style = stylePath;
        request.settings = settings;
        request.outputFolder = folder;
        // Only movies take a test render; pictures ignore --first-seconds.
        if (request.movie && o.firstSeconds) request.trialSeconds = *o.firstSeconds;
        // Keyed by file name only, so "a/x.jpg" then "b/x.jpg" gives the second " (2)". Refused
        // inputs continue before this and take no number.
        const int seen = ++seenNames[fi.fileName()];
        if (seen > 1) request.nameSuffix = QStringLiteral(" (%1)").arg(seen);
        StylizeJob job(request);

        // The job's signals come from its thread and are queued to this one, in order.
        QObject context;
        QStringList failed;
        QEventLoop loop;
        QObject::connect(&job, &StylizeJob::styleStarted, &context, [&](const QString& model) {
            printer.setStyle(StylizeJob::modelTitle(model));
            printer.update(0);
        });
        QObject::connect(&job, &StylizeJob::progress, &context, [&](double fraction, int frame) {
            printer.setFrame(frame);
            printer.update(fraction);
        });
        QObject::connect(&job, &StylizeJob::resuming, &context, [&](int frame, int total) {
            printer.endFile(); // a line of its own, also on a terminal
            std::fprintf(stderr, "%s: resuming at frame %d%s\n", qPrintable(fi.fileName()), frame,
                         total > 0 ? qPrintable(QStringLiteral(" of %1").arg(total)) : "");
            std::fflush(stderr);
        });
        QObject::connect(&job, &StylizeJob::failed, &context,
                         [&](const QString&, const QString& text) { failed << text; });
        QObject::connect(&job, &StylizeJob::finished, &context, [&] { loop.quit(); });

        // The frame total is given only for full movie renders; a test render or a picture passes
        // 0, so the printer shows a frame number without a total.
        printer.startFile(file, fileIndex, int(o.files.size()),
                          request.movie && request.trialSeconds <= 0 ? declaredVideoFrames(request.input)
                                                                     : 0);
        // Set before run() is queued, so a signal at any point of the run reaches this job.
        running = &job;
        queue.async([&job] { job.run(); });
        loop.exec();
        // After finished, run() may still be returning on the queue's thread; waiting here keeps
        // the job alive until it has.
        queue.waitUntilDrained();
        running = nullptr;
        printer.endFile();
        // Paths made before a stop are still printed, so an interrupted run reports the outputs it
        // did make.
        for (const auto& path : job.results())
            std::fprintf(results, "%s\n", qPrintable(path));
        std::fflush(results);
        // On interruption this file's failures are not reported; the run ends with status 130
        // below.
        if (interrupted) break;
        if (!failed.isEmpty()) {
            ++failures;
            for (const auto& why : failed)
                std::fprintf(stderr, "kanvo: %s: %s\n", qPrintable(file), qPrintable(why));
        }
    }
    if (interrupted) {
        std::fprintf(stderr, "kanvo: interrupted\n");
        // 130 is 128 plus SIGINT's number, the shell's usual status; it is used for SIGTERM and
        // SIGHUP too.
        return 130;
    }
    return failures == 0 ? 0 : 1;
}

} // namespace

// Window mode is not headless: it falls out of the switch, and the call returns 2.
int runCommandLine(const CommandLineOptions& o) {
    switch (o.mode) {
    case CommandLineOptions::Mode::help:
        std::fputs(qPrintable(usageText()), stdout);
        return 0;
    case CommandLineOptions::Mode::version:
        std::printf("kanvo %s\n", qPrintable(QCoreApplication::applicationVersion()));
        return 0;
    case CommandLineOptions::Mode::listStyles:
        for (const auto& t : styleTitles(StylizeJob::installedModels()))
            std::printf("%s\n", qPrintable(t));
        return 0;
    case CommandLineOptions::Mode::stylize:
        return stylize(o);
    case CommandLineOptions::Mode::contactSheet:
        return runContactSheets(o.files, o.outputDir);
    case CommandLineOptions::Mode::window:
        break;
    }
    return 2;
}

} // namespace kanvo
