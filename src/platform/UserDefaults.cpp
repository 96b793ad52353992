// SPDX-License-Identifier: GPL-3.0-or-later
#include "UserDefaults.h"

#include <QHash>
#include <QSet>
#include <QSettings>

#include <cmath>
#include <cstdio>
#include <mutex>

namespace kanvo {
namespace {
// Values held only in memory for this run, looked up before the stored settings and guarded by
// volatileMutex.
std::mutex volatileMutex;
QHash<QString, QVariant>& volatileDomain() {
    static QHash<QString, QVariant> values;
    return values;
}
// A new QSettings on the same store per call. QSettings objects on one store in a process see each
// other's changes, so nothing needs to be kept open.
QSettings settings() {
    return QSettings(QStringLiteral("Kanvo"), QStringLiteral("Kanvo"));
}
} // namespace

// The in-memory value wins over the stored one. With neither, the result is an invalid QVariant.
QVariant UserDefaults::objectForKey(const QString& key) {
    {
        std::lock_guard lock(volatileMutex);
        auto it = volatileDomain().constFind(key);
        if (it != volatileDomain().constEnd()) return *it;
    }
    return settings().value(key);
}

bool UserDefaults::contains(const QString& key) {
    {
        std::lock_guard lock(volatileMutex);
        if (volatileDomain().contains(key)) return true;
    }
    return settings().contains(key);
}

bool UserDefaults::boolForKey(const QString& key) {
    const QVariant v = objectForKey(key);
    // Text settings are parsed by hand: " Yes " and "1" give true, and "no" and "0" give false.
    // Other types use QVariant::toBool.
    if (v.typeId() == QMetaType::QString) {
        const QString s = v.toString().trimmed().toLower();
        return s == QLatin1String("true") || s == QLatin1String("yes") || s.toInt() != 0;
    }
    return v.toBool();
}

// Reads any stored type through its text. With range 50-400 as whole numbers, "150" gives 150,
// while "150.5", "900", "abc" and "inf" give the fallback.
double UserDefaults::doubleInRange(const QString& key, double low, double high, double fallback,
                                   bool wholeNumber) {
    const QVariant v = objectForKey(key);
    if (!v.isValid()) return fallback;
    bool ok = false;
    const double d = v.toString().trimmed().toDouble(&ok);
    if (ok && std::isfinite(d) && d >= low && d <= high && (!wholeNumber || d == std::round(d))) return d;
    static std::mutex warnedMutex;
    static QSet<QString> warned;
    const QString text = v.toString();
    {
        std::lock_guard lock(warnedMutex);
        // The key and text together identify a warning, so one bad value warns once per run and a
        // different bad value warns again.
        if (warned.contains(key + QLatin1Char('\n') + text)) return fallback;
        warned.insert(key + QLatin1Char('\n') + text);
    }
    std::fprintf(stderr, "kanvo: the stored setting %s (\"%s\") is not %s from %s to %s: %s is used\n",
                 qPrintable(key), qPrintable(text), wholeNumber ? "a whole number" : "a number",
                 qPrintable(QString::number(low)), qPrintable(QString::number(high)),
                 qPrintable(QString::number(fallback)));
    std::fflush(stderr);
    return fallback;
}

double UserDefaults::doubleForKey(const QString& key) {
    bool ok = false;
    const double d = objectForKey(key).toDouble(&ok);
    // Absent or non-numeric values read as 0.
    return ok ? d : 0.0;
}

float UserDefaults::floatForKey(const QString& key) {
    return static_cast<float>(doubleForKey(key));
}

qint64 UserDefaults::integerForKey(const QString& key) {
    bool ok = false;
    const qint64 v = objectForKey(key).toLongLong(&ok);
    return ok ? v : 0;
}

QString UserDefaults::stringForKey(const QString& key, const QString& fallback) {
    const QVariant v = objectForKey(key);
    return v.isValid() ? v.toString() : fallback;
}

// Writes the stored settings only; an in-memory value for the same key still wins in objectForKey.
void UserDefaults::setObject(const QString& key, const QVariant& value) {
    auto s = settings();
    s.setValue(key, value);
}

void UserDefaults::remove(const QString& key) {
    auto s = settings();
    s.remove(key);
}

void UserDefaults::setVolatile(const QString& key, const QVariant& value) {
    std::lock_guard lock(volatileMutex);
    volatileDomain().insert(key, value);
}

void UserDefaults::clearVolatile() {
    std::lock_guard lock(volatileMutex);
    volatileDomain().clear();
}

// Writes pending changes to permanent storage now, rather than when QSettings chooses to.
void UserDefaults::sync() {
    auto s = settings();
    s.sync();
}

} // namespace kanvo
