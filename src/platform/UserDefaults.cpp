// SPDX-License-Identifier: GPL-3.0-or-later
#include "UserDefaults.h"

#include <QHash>
#include <QSettings>

#include <mutex>

namespace kanvo {
namespace {
std::mutex volatileMutex;
QHash<QString, QVariant>& volatileDomain() {
    static QHash<QString, QVariant> values;
    return values;
}
QSettings settings() {
    return QSettings(QStringLiteral("Kanvo"), QStringLiteral("Kanvo"));
}
} // namespace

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
    if (v.typeId() == QMetaType::QString) {
        const QString s = v.toString().trimmed().toLower();
        return s == QLatin1String("true") || s == QLatin1String("yes") || s.toInt() != 0;
    }
    return v.toBool();
}

double UserDefaults::doubleForKey(const QString& key) {
    bool ok = false;
    const double d = objectForKey(key).toDouble(&ok);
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

void UserDefaults::sync() {
    auto s = settings();
    s.sync();
}

} // namespace kanvo
