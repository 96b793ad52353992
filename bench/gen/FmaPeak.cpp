// SPDX-License-Identifier: GPL-3.0-or-later
// Measures the processor's float multiply-add peak: every core runs independent chains of
// fused multiply-adds on the widest vectors it has; and, where the processor has AMX, the
// bfloat16 peak of its tiles (four independent tdpbf16ps sums). Prints "<GFLOP/s> <GFLOP/s
// by processor time> <instruction set> <AMX bf16 GFLOP/s by processor time, 0 without AMX>":
// the first by the clock, the others by the threads' own time.
#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

#include <cpuid.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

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

bool amxUsable() {
    unsigned a, b, c, d;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d) || !(d & (1u << 24)) || !(d & (1u << 22))) return false;
    // Permission for the tiles' state (ARCH_REQ_XCOMP_PERM, XFEATURE_XTILEDATA).
    return syscall(SYS_arch_prctl, 0x1023, 18) == 0;
}

struct alignas(64) TileConfig {
    std::uint8_t palette = 1, startRow = 0, reserved[14] = {};
    std::uint16_t bytesPerRow[16] = {};
    std::uint8_t rows[16] = {};
};

constexpr long kTileRounds = 2'000'000;

// Four sums of 16 x 16 floats, each tdpbf16ps 16 x 16 x 32 multiply-adds.
__attribute__((target("amx-tile,amx-bf16"))) void runTiles(long rounds) {
    TileConfig config;
    for (int t = 0; t < 6; ++t) {
        config.bytesPerRow[t] = 64;
        config.rows[t] = 16;
    }
    alignas(64) static thread_local std::uint16_t data[16 * 32] = {};
    _tile_loadconfig(&config);
    _tile_zero(0);
    _tile_zero(1);
    _tile_zero(2);
    _tile_zero(3);
    _tile_loadd(4, data, 64);
    _tile_loadd(5, data, 64);
    for (long i = 0; i < rounds; ++i) {
        _tile_dpbf16ps(0, 4, 5);
        _tile_dpbf16ps(1, 4, 5);
        _tile_dpbf16ps(2, 4, 5);
        _tile_dpbf16ps(3, 4, 5);
    }
    _tile_release();
}

// The best rate over a few attempts, by the slowest thread's own processor time.
template <typename Fn> double cpuRate(int threads, double flop, Fn fn) {
    double best = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::vector<std::thread> pool;
        std::vector<double> cpu(threads);
        for (int t = 0; t < threads; ++t)
            pool.emplace_back([&, t] {
                fn();
                timespec ts{};
                clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
                cpu[t] = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
            });
        for (auto& th : pool)
            th.join();
        best = std::max(best, flop * threads / *std::max_element(cpu.begin(), cpu.end()) * 1e-9);
    }
    return best;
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
    const double tiles =
        amxUsable() ? cpuRate(threads, 4.0 * 2 * 16 * 16 * 32 * kTileRounds, [] { runTiles(kTileRounds); })
                    : 0.0;
    std::printf("%.1f %.1f %s %.1f\n", best, bestCpu, avx512 ? "avx512f" : "avx2", tiles);
    return 0;
}
