// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

namespace kanvo {

// Software update checks. Linux distributions update installed packages themselves, so
// this build has no update channel: the calls are recorded and do nothing else.
class Updater {
public:
    static Updater& sharedUpdater();
    void setAutomaticallyChecksForUpdates(bool on) { automaticChecks_ = on; }
    void setAutomaticallyDownloadsUpdates(bool on) { automaticDownloads_ = on; }
    void checkForUpdatesInBackground() { ++backgroundChecks_; }

    bool automaticallyChecksForUpdates() const { return automaticChecks_; }
    bool automaticallyDownloadsUpdates() const { return automaticDownloads_; }
    int backgroundChecks() const { return backgroundChecks_; }

private:
    bool automaticChecks_ = false;
    bool automaticDownloads_ = false;
    int backgroundChecks_ = 0;
};

inline Updater& Updater::sharedUpdater() {
    static Updater updater;
    return updater;
}

} // namespace kanvo
