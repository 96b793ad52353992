// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// What the benchmarks share: the summary of a series of runs, the processor they ran on,
// and the shared folder beside the project (test pictures).

#include <QByteArray>
#include <QFile>
#include <QString>

#include <algorithm>
#include <vector>

namespace kanvo::bench {

// The middle of a series of timings (the upper one of the two middles for an even count).
inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The processor's model name as /proc/cpuinfo gives it.
inline QString processorModel() {
    QFile cpu(QStringLiteral("/proc/cpuinfo"));
    if (!cpu.open(QIODevice::ReadOnly)) return QStringLiteral("unknown processor");
    for (const QByteArray& line : cpu.readAll().split('\n'))
        if (line.startsWith("model name"))
            return QString::fromUtf8(line.mid(line.indexOf(':') + 1).trimmed());
    return QStringLiteral("unknown processor");
}

// A file of the shared folder beside the project.
inline QString sharedPath(const QString& relative) {
    return QStringLiteral(KANVO_SHARED_DIR "/") + relative;
}

} // namespace kanvo::bench
