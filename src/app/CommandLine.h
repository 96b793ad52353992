#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace kanvo {

// The headless command line: `kanvo --stylize FILE... [options]`, `--list-styles`,
// `--help`, `--version`. It drives the same window controller as the window, offscreen.
struct CommandLineOptions {
    enum class Mode { window, stylize, listStyles, help, version };
    Mode mode = Mode::window;
    QStringList files;
    QString style; // empty: all styles
    bool allStyles = false;
    std::optional<double> maxMegapixels;
    bool noWatermark = false;
    QString outputDir;
    QString windowFile; // `kanvo FILE`
};

struct ParseResult {
    std::optional<CommandLineOptions> options;
    QString error; // usage error when options is empty
};

// Parses argv (without the program name). A bare FILE opens the window with it.
ParseResult parseCommandLine(const QStringList& args);
// True when the arguments (without the program name) ask for a mode that needs no display.
bool isHeadlessInvocation(const QStringList& args);

QString usageText();
// Runs a headless mode; returns the process exit status.
int runCommandLine(const CommandLineOptions& options);

} // namespace kanvo
