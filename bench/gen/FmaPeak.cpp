// SPDX-License-Identifier: GPL-3.0-or-later
// Measures the processor's float multiply-add peak: every core runs independent chains of
// fused multiply-adds on the widest vectors it has. Prints "<GFLOP/s> <GFLOP/s by processor
// time> <instruction set>": the first by the clock, the second by the threads' own time.
#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include <time.h>

namespace {

constexpr long kRounds = 20'000'000;

// Twelve chains: enough to cover the multiply-add latency on two pipes.
#define KANVO_CHAINS(V, FMA, SET)                                                                            \
    V a[12];                                                                                                 \
    for (int k = 0; k < 12; ++k)                                                                             \
        a[k] = SET(0.1f * static_cast<float>(k + 1));                                                        \
    const V b = SET(0.999999f), c = SET(1e-7f);                                                              \
    for (long i = 0; i < rounds; ++i) {                                                                      \
        _Pragma("GCC unroll 12") for (int k = 0; k < 12; ++k) a[k] = FMA(a[k], b, c);                        \
    }                                                                                                        \
    float s = 0;                                                                                             \
    for (int k = 0; k < 12; ++k)                                                                             \
        s += a[k][0];                                                                                        \
    return s;

__attribute__((target("avx512f"))) float run512(long rounds) {
    KANVO_CHAINS(__m512, _mm512_fmadd_ps, _mm512_set1_ps)
}

__attribute__((target("avx2,fma"))) float run256(long rounds) {
    KANVO_CHAINS(__m256, _mm256_fmadd_ps, _mm256_set1_ps)
}

} // namespace

int main() {
    __builtin_cpu_init();
    const bool avx512 = __builtin_cpu_supports("avx512f");
    if (!avx512 && !(__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))) {
        std::printf("0 none\n");
        return 0;
    }
    const int threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    const double flopPerRound = 12.0 * 2 * (avx512 ? 16 : 8);
    double best = 0, bestCpu = 0;
    for (int attempt = 0; attempt < 5; ++attempt) {
        std::vector<std::thread> pool;
        std::vector<float> sink(threads);
        std::vector<double> cpu(threads);
        const auto t0 = std::chrono::steady_clock::now();
        for (int t = 0; t < threads; ++t)
            pool.emplace_back([&, t] {
                sink[t] = avx512 ? run512(kRounds) : run256(kRounds);
                timespec ts{};
                clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
                cpu[t] = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
            });
        for (auto& th : pool)
            th.join();
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        best = std::max(best, flopPerRound * kRounds * threads / s * 1e-9);
        // On a shared machine the threads wait for the processor: their own processor time
        // gives what all cores reach when they run undisturbed.
        const double slowest = *std::max_element(cpu.begin(), cpu.end());
        bestCpu = std::max(bestCpu, flopPerRound * kRounds * threads / slowest * 1e-9);
    }
    std::printf("%.1f %.1f %s\n", best, bestCpu, avx512 ? "avx512f" : "avx2");
    return 0;
}
