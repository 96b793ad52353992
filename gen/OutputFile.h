// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <string>
#include <vector>

namespace kanvo::gen {

// The output picture, written atomically: a fresh temporary file (unpredictable name,
// created exclusively) in the output's own folder, renamed over the output path on commit.
// Until then the output path keeps its previous file, or stays absent. The temporary file
// is removed when the object is destroyed uncommitted, and also by the signal handlers
// installed with installStopHandlers(). Create it only once the picture is ready to be
// encoded, so that a run ended early has nothing to leave behind.
class OutputFile {
public:
    explicit OutputFile(const std::string& outputPath); // throws GenError
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    int fd() const { return fd_; }
    std::string temporaryPath() const { return tempName_.data(); }
    // Puts the finished file in place of the output, atomically. `scratch`: the file is read
    // back at once and then deleted by its reader (a movie frame), so it is swapped in by an
    // exchange of names (see commit()).
    void commit(bool scratch = false); // throws GenError

private:
    std::string outputPath_;
    std::vector<char> tempName_; // NUL-terminated; the signal handler reads it
    int fd_ = -1;
    bool committed_ = false;
};

// Every signal that ends the process and can be caught (SIGINT, SIGTERM, SIGHUP, SIGQUIT,
// SIGALRM, SIGUSR1, SIGUSR2 and the like) removes the pending temporary file and ends the
// process at once with status 128 + signal number; a crash (SIGSEGV, SIGBUS, SIGABRT, ...)
// removes it too and then takes its default course. SIGPIPE and SIGXFSZ are ignored, so a
// reader that went away or a file size limit shows up as a failed write.
void installStopHandlers();

// Ends the process with SIGTERM (through the handlers above) when its parent process ends.
// The launcher may name itself in the environment variable kParentVariable (a wrapper
// script may stand between them). Returns false when the parent, or the named launcher, is
// already gone.
bool followParent();
inline constexpr const char* kParentVariable = "KANVO_GEN_PARENT";

// Throws GenError when the output's folder cannot take a new file, so that a run that
// could never write its result fails before the work.
void checkOutputFolder(const std::string& outputPath);

} // namespace kanvo::gen
