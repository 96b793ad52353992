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
    static QString auxiliaryExecutable(const QString& name); // <root>/libexec/kanvo/<name>
};

} // namespace kanvo
