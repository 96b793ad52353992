// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// A contact sheet: one picture that shows an input small in every style, in a grid, each
// tile labelled with its style's title, so that a style can be chosen at a glance.
// "Kanvo - <input> - styles.jpg".

#include <QImage>
#include <QList>
#include <QString>
#include <QStringList>

namespace kanvo {

struct ContactSheetTile {
    QString title;
    QImage picture; // null: the style gave no picture, the tile says so
};

// The sheet for the given tiles, in order, in a grid of about as many columns as rows;
// tiles are tileSide pixels on their longer side, titles drawn under them.
QImage renderContactSheet(const QList<ContactSheetTile>& tiles, int tileSide);

struct ContactSheetResult {
    QString path;  // the sheet written, or empty
    QString error; // why not
};

// Makes the sheet of one input (a picture or a movie's first frame) with every given style
// model: the original first, then the styles in order. Written into outputFolder; any file
// of that name is replaced. Runs the style tool once per style; blocks the calling thread,
// which must have a running Qt application.
ContactSheetResult makeContactSheet(const QString& inputPath, const QStringList& modelPaths,
                                    const QString& outputFolder, const QString& nameSuffix = {});

// `kanvo --contact-sheet FILE... [--output-dir DIR]`: one sheet per file with the installed
// styles (the package's and the user's own), into DIR or the results folder. Prints each
// sheet's path on standard output and each failure on standard error. Returns the exit
// status: 0 when every sheet was made, 1 when any failed or the output folder cannot be used.
int runContactSheets(const QStringList& files, const QString& outputDir);

} // namespace kanvo
