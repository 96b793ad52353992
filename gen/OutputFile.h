#pragma once

#include <string>
#include <vector>

namespace kanvo::gen {

// The output picture, written atomically: a fresh temporary file (unpredictable name,
// created exclusively) in the output's own folder, renamed over the output path on commit.
// Until then the output path keeps its previous file, or stays absent. The temporary file
// is removed when the object is destroyed uncommitted, and also by the SIGINT/SIGTERM
// handler installed with installStopHandlers().
class OutputFile {
public:
    explicit OutputFile(const std::string& outputPath); // throws GenError
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    int fd() const { return fd_; }
    std::string temporaryPath() const { return tempName_.data(); }
    void commit(); // throws GenError

private:
    std::string outputPath_;
    std::vector<char> tempName_; // NUL-terminated; the signal handler reads it
    int fd_ = -1;
    bool committed_ = false;
};

// SIGINT and SIGTERM remove the pending temporary file and end the process at once with
// status 128 + signal number.
void installStopHandlers();

} // namespace kanvo::gen
