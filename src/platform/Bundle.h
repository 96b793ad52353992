// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>
#include <QStringList>

namespace kanvo {

// The application package, found relative to the running executable:
//   <root>/bin/kanvo, <root>/libexec/kanvo/gen, <root>/share/kanvo/{models,Watermark.jpg,...}
// Tests point it at another root with setRoot().
class Bundle {
public:
    static QString root();
    static void setRoot(const QString& root); // empty: back to the executable's package
    static QString resourcePath();            // <root>/share/kanvo
    // Path of a resource "name.type" (in subfolder, if given), or empty when it does not exist.
    static QString pathForResource(const QString& name, const QString& type, const QString& subfolder = {});
    // Paths of the regular files with extension `type` (exact, case-sensitive) in the
    // resource subfolder, in file-name order; empty when the folder does not exist.
    static QStringList pathsForResources(const QString& type, const QString& subfolder);
    // The same for any folder.
    static QStringList filesWithExtension(const QString& folder, const QString& type);
    static QString auxiliaryExecutable(const QString& name); // <root>/libexec/kanvo/<name>

    // The user's own styles folder: $XDG_DATA_HOME/kanvo/models (usually
    // ~/.local/share/kanvo/models), whether or not it exists.
    static QString userStylesFolder();
    // Every style file, in pop-up order: the package's "models" folder, then the user's
    // styles folder; within each, the "npz" files and then the "model" files, each group in
    // file-name order. A user style whose name (styleName) is that of a package style
    // replaces it in the package style's place, so each name is listed once.
    static QStringList styleFiles();
    // A style's name: the file name with two extensions removed (candy.t7.npz -> candy).
    static QString styleName(const QString& path);
};

} // namespace kanvo
