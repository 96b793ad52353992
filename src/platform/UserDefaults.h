// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>
#include <QVariant>

namespace kanvo {

// The application's user defaults, kept with QSettings (organisation and application
// "Kanvo"). Values set with setVolatile() override the stored ones for this process only
// and are never written (a command line's one-run settings).
class UserDefaults {
public:
    static bool contains(const QString& key);
    static QVariant objectForKey(const QString& key);
    static bool boolForKey(const QString& key);
    static double doubleForKey(const QString& key);
    static float floatForKey(const QString& key);
    static qint64 integerForKey(const QString& key);
    static QString stringForKey(const QString& key, const QString& fallback = {});
    // The stored number of `key` when it parses as a finite number within [low, high];
    // otherwise (present but unusable) `fallback`, with one line on standard error naming
    // the key, the stored text, the range and the value used, once per key and stored text.
    // An absent key gives `fallback` silently.
    static double doubleInRange(const QString& key, double low, double high, double fallback,
                                bool wholeNumber = false);

    static void setObject(const QString& key, const QVariant& value);
    static void setBool(const QString& key, bool value) { setObject(key, value); }
    static void setDouble(const QString& key, double value) { setObject(key, value); }
    static void setFloat(const QString& key, float value) { setObject(key, value); }
    static void setInteger(const QString& key, qint64 value) { setObject(key, value); }
    static void remove(const QString& key);

    static void setVolatile(const QString& key, const QVariant& value);
    static void clearVolatile();
    static void sync();
};

} // namespace kanvo
