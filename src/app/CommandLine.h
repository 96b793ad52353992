// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "StylizeJob.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace kanvo {

// The command line: `kanvo [FILE]` opens the window; `kanvo --stylize FILE... [options]`,
// `--contact-sheet FILE...`, `--list-styles`, `--help` and `--version` run without a window.
// The headless modes drive the stylize job directly under a QCoreApplication (the contact
// sheet, which draws text, under a QGuiApplication) and never write the stored settings.
struct CommandLineOptions {
    enum class Mode { window, stylize, contactSheet, listStyles, help, version };
    Mode mode = Mode::window;
    QStringList files;
    QString style; // empty: all styles
    bool allStyles = false;
    std::optional<double> maxMegapixels;
    bool noWatermark = false;
    bool steady = false;
    bool exact = false;
    std::optional<int> strength; // percent, 0-100
    std::optional<int> quality;  // movies' H.264 CRF, 0-51; -1: the encoder's default
    bool originalSize = false;
    std::optional<int> strokeScale; // percent, 50-400
    bool keepColours = false;
    std::optional<double> firstSeconds; // movies: a test render of their first seconds
    QString outputDir;
    QString windowFile; // `kanvo FILE...`: the first of `files`
};

struct ParseResult {
    std::optional<CommandLineOptions> options;
    QString error; // usage error when options is empty
};

// Parses the arguments (without the program name), GNU style: `--style=NAME` or
// `--style NAME`, `-h`, `-V`, `--` ends the options. Bare FILEs open the window with them.
ParseResult parseCommandLine(const QStringList& args);

QString usageText();
// The style title a mistyped `name` most likely meant (the same name in other letter case,
// or one a slip away), or empty when none is close.
QString nearestStyleName(const QString& name, const QStringList& titles);
// A stylize run's settings: the stored ones (given), with the options over them.
StylizeSettings settingsForRun(const CommandLineOptions& options, StylizeSettings stored);
// Runs a headless mode; returns the process exit status. Needs a QCoreApplication.
int runCommandLine(const CommandLineOptions& options);

} // namespace kanvo
