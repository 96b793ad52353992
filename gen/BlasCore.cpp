// SPDX-License-Identifier: GPL-3.0-or-later
#include "BlasCore.h"

#include "GenError.h"

#include <algorithm>
#include <array>
#include <string_view>

#include <dlfcn.h>

namespace kanvo::gen {

namespace {

struct BlasLibrary {
    Sgemm sgemm = nullptr;
    std::string coreName;
};

// Loaded once, for the rest of the process.
const BlasLibrary& blasLibrary() {
    static std::string failure;
    static const BlasLibrary library = [] {
        BlasLibrary b;
        constexpr const char* kName = "libopenblas.so.0";
        void* handle = ::dlopen(kName, RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char* why = ::dlerror();
            failure =
                std::string("cannot load the BLAS library ") + kName + (why ? std::string(": ") + why : "");
            return b;
        }
        b.sgemm = reinterpret_cast<Sgemm>(::dlsym(handle, "cblas_sgemm"));
        auto setThreads = reinterpret_cast<void (*)(int)>(::dlsym(handle, "openblas_set_num_threads"));
        auto coreName = reinterpret_cast<char* (*)()>(::dlsym(handle, "openblas_get_corename"));
        // Not every build of the library has it.
        auto shutdown = reinterpret_cast<int (*)()>(::dlsym(handle, "blas_thread_shutdown_"));
        if (!b.sgemm || !setThreads || !coreName) {
            failure = std::string("the BLAS library ") + kName + " lacks cblas_sgemm or its OpenBLAS calls";
            return b;
        }
        // Every sgemm runs on the thread that calls it; the library's own workers, started
        // as it was loaded and spinning for a while before they sleep, are stopped.
        setThreads(1);
        if (shutdown) shutdown();
        const char* name = coreName();
        b.coreName = name ? name : "";
        return b;
    }();
    if (!failure.empty()) throw GenError(failure);
    return library;
}

} // namespace

Sgemm blasSgemm() {
    return blasLibrary().sgemm;
}

std::string blasCoreName() {
    return blasLibrary().coreName;
}

bool blasCoreHasAvx2(const std::string& name) {
    // The library's families with AVX2 and FMA kernels, newest last.
    constexpr std::array<std::string_view, 6> kAvx2Families = {
        "Haswell", "Zen", "SkylakeX", "Cooperlake", "SapphireRapids", "Zen4"};
    return std::find(kAvx2Families.begin(), kAvx2Families.end(), name) != kAvx2Families.end();
}

} // namespace kanvo::gen
