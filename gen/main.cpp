// SPDX-License-Identifier: GPL-3.0-or-later
// gen: applies one style model to one picture.
#include "CommandLine.h"
#include "GenError.h"
#include "ModelArchive.h"
#include "OutputFile.h"
#include "Picture.h"
#include "StyleNetwork.h"

#include <QtGlobal>

#include <cerrno>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

using namespace kanvo::gen;

namespace {

// One line, one write: the reader counts lines per chunk as they arrive.
void writeLine(int fd, std::string line) {
    line += '\n';
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        const ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return; // nobody listens any more; the run goes on
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

void say(const std::string& line) {
    writeLine(STDOUT_FILENO, line);
}
int fail(const std::string& message, int status = 1) {
    writeLine(STDERR_FILENO, "error: " + message);
    return status;
}

int run(const Options& options) {
    const std::string format = outputFormat(options.output);
    if (format.empty())
        return fail("cannot write pictures of the type of " + options.output +
                    " (use .jpg, .jpeg, .png or .bmp)");
    if (options.passphrase && !isNpzModel(options.model))
        return fail("a pass phrase is only taken for .npz models; " + std::string(kUsage), 2);

    checkOutputFolder(options.output);

    // The model is read and prepared on a second thread while this one decodes the picture.
    std::optional<StyleNetwork> network;
    std::string style;
    std::exception_ptr modelError;
    std::thread loader([&] {
        pthread_setname_np(pthread_self(), "gen-model");
        try {
            const StyleModel model = StyleModel::open(options.model, options.passphrase);
            style = model.style();
            network.emplace(model, networkPathFromEnvironment());
        } catch (...) {
            modelError = std::current_exception();
        }
    });
    std::exception_ptr pictureError;
    RgbImage input;
    try {
        input = readPicture(options.input);
    } catch (...) {
        pictureError = std::current_exception();
    }
    loader.join();
    if (modelError) std::rethrow_exception(modelError);
    say("model loaded: " + (style.empty() ? std::string("unnamed style") : style));
    if (pictureError) std::rethrow_exception(pictureError);
    say("picture read: " + std::to_string(input.width) + "x" + std::to_string(input.height));

    const RgbImage result = network->stylize(input, say);
    OutputFile output(options.output);
    // A runner that reads the picture back at once (a movie frame) asks for it stored.
    const bool scratch = environmentSwitch("KANVO_GEN_PNG_STORED");
    writePicture(result, format, output.fd(), scratch ? PngDeflate::Stored : PngDeflate::Compressed);
    say("picture encoded");
    output.commit(scratch);
    say("written: " + options.output);
    return 0;
}

// Qt's own diagnostics (decoder warnings and the like) would add lines of their own; the
// failure they accompany is reported once, as the "error: " line.
void dropQtMessage(QtMsgType, const QMessageLogContext&, const QString&) {}

} // namespace

int main(int argc, char** argv) {
    // The network allocates and frees tensors layer after layer. Those below 64 MB stay in
    // the heap when freed and are reused at once, rather than handed back to the system
    // and faulted in again page by page.
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 128 << 20);
    installStopHandlers();
    if (!followParent()) return fail("stopped: the launching program has ended");
    qInstallMessageHandler(dropQtMessage);
    const std::vector<std::string> args(argv + 1, argv + argc);
    std::string error;
    auto options = parseArguments(args, error);
    if (!options) return fail(error + "; " + kUsage, 2);
    takePassphraseFromEnvironment(*options);
    if (options->action == Options::Action::Help) {
        say(kUsage);
        say("Applies the style model MODEL to the picture INPUT and writes the picture OUTPUT");
        say("(JPEG, PNG or BMP, from its extension). -c gives the pass phrase of an encrypted .npz model.");
        return 0;
    }
    if (options->action == Options::Action::Version) {
        say("gen " KANVO_VERSION);
        return 0;
    }
    try {
        return run(*options);
    } catch (const GenError& e) {
        return fail(e.what());
    } catch (const std::bad_alloc&) {
        return fail("out of memory");
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}
