// Median cost of one GPU sample, as the check takes it while a listed server runs: the cards'
// sysfs files, then every descriptor of the server's processes and the fdinfo of those that open
// a DRM node. Measured on a copy of the amdgpu fixture with a server of two processes, and on this
// machine's own /sys and /proc with this program as the server. Prints figures; asserts nothing.
// Target: at most 500 µs a usual sample. A contended sample (the GPU saturated, the server holding
// most of it) also walks this user's other processes for DRM clients; its cost is printed for a
// desktop session's worth of processes, and has no target beyond being rare.

#include "VorlixCore/system/Gpu.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

template <typename F> double medianMicros(int runs, F&& work) {
    return medianMicros(
        runs, [](int) {}, work);
}

// The same with `setup(i)` before each run, not counted.
template <typename S, typename F> double medianMicros(int runs, S&& setup, F&& work) {
    std::vector<double> samples;
    samples.reserve(runs);
    for (int i = 0; i < runs; ++i) {
        setup(i);
        auto start = Clock::now();
        work(i);
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::nth_element(samples.begin(), samples.begin() + runs / 2, samples.end());
    return samples[runs / 2];
}

std::string readAll(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

} // namespace

int main() {
    const fs::path fixtures = fs::path(VORLIX_SOURCE_DIR) / "tests/fixtures/gpu";
    char pattern[] = "/tmp/vorlix-gpu-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        return 1;
    }
    const fs::path root = pattern;
    fs::copy(fixtures / "sys/amdgpu", root / "sys",
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    const std::string serve = readAll(fixtures / "fdinfo/amdgpu.fdinfo");
    const std::string runner = readAll(fixtures / "fdinfo/amdgpu-runner.fdinfo");
    if (serve.empty() || runner.empty()) {
        std::fprintf(stderr, "missing fixtures under %s\n", fixtures.c_str());
        return 1;
    }
    constexpr int runs = 2001;
    std::size_t found = 0;
    // Servers of two processes (serve and a runner) holding 24 descriptors each, about what an
    // Ollama with one model holds, and 64 each; four of each process's descriptors open the GPU.
    for (int descriptors : {24, 64}) {
        const fs::path proc = root / ("proc-" + std::to_string(descriptors));
        for (int pid : {1000, 1001}) {
            const fs::path dir = proc / std::to_string(pid);
            fs::create_directories(dir / "fd");
            for (int fd = 0; fd < descriptors; ++fd) {
                const bool gpu = fd >= descriptors - 4;
                fs::create_symlink(gpu ? "/dev/dri/renderD128"
                                       : "socket:[" + std::to_string(fd) + "]",
                                   dir / "fd" / std::to_string(fd));
                write(dir / "fdinfo" / std::to_string(fd),
                      gpu ? (pid == 1000 ? serve : runner) : "pos:\t0\nflags:\t02\nmnt_id:\t9\n");
            }
        }
        vorlix::Gpu::Paths paths;
        paths.sysRoot = root / "sys";
        paths.procRoot = proc;
        paths.nvmlLibrary.clear();
        vorlix::Gpu::Sampler sampler(paths);
        // One second apart on the sampler's clock, so that every call is a real sample.
        const double us = medianMicros(runs, [&](int i) {
            found += sampler.sample({{"ollama", {1000, 1001}}}, static_cast<double>(i)) ? 1 : 0;
        });
        std::printf("one GPU sample, amdgpu fixture, 2 processes x %2d descriptors: %8.1f us\n",
                    descriptors, us);
    }

    // Contended: the card 99 % busy and the server's compute counter 0.93 s further on at each
    // sample (a second apart), so every sample walks the other processes: a desktop session's
    // hundreds of processes, a few of them GPU clients (a compositor, a browser, a game).
    write(root / "sys/class/drm/card1/device/gpu_busy_percent", "99\n");
    const std::string game = readAll(fixtures / "fdinfo/amdgpu-game.fdinfo");
    for (const auto& [processes, descriptors] : {std::pair{150, 24}, std::pair{400, 64}}) {
        const fs::path proc =
            root / ("proc-others-" + std::to_string(processes) + "-" + std::to_string(descriptors));
        for (int pid = 1000; pid < 1002 + processes; ++pid) {
            const fs::path dir = proc / std::to_string(pid);
            fs::create_directories(dir / "fd");
            const bool server = pid < 1002;
            const bool client = !server && pid % 50 == 0;
            for (int fd = 0; fd < descriptors; ++fd) {
                const bool gpu = (server || client) && fd >= descriptors - 2;
                fs::create_symlink(gpu ? "/dev/dri/renderD128"
                                       : "socket:[" + std::to_string(pid * 100 + fd) + "]",
                                   dir / "fd" / std::to_string(fd));
                std::string info = "pos:\t0\nflags:\t02\nmnt_id:\t9\n";
                if (gpu) {
                    info = server ? (pid == 1000 ? serve : runner) : game;
                    if (client) {
                        info.replace(info.find("drm-client-id:\t77"), 17,
                                     "drm-client-id:\t" + std::to_string(pid));
                    }
                }
                write(dir / "fdinfo" / std::to_string(fd), info);
            }
        }
        vorlix::Gpu::Paths paths;
        paths.sysRoot = root / "sys";
        paths.procRoot = proc;
        paths.nvmlLibrary.clear();
        vorlix::Gpu::Sampler sampler(paths, vorlix::Gpu::OtherClientMarks{95.0, 70.0, 1.0});
        const std::string key = "drm-engine-compute:\t";
        const std::size_t at = serve.find(key);
        const std::size_t end = serve.find('\n', at);
        const std::uint64_t base = std::stoull(serve.substr(at + key.size()));
        const auto serveAt = [&](std::uint64_t ns) {
            std::string text = serve;
            text.replace(at, end - at, key + std::to_string(ns) + " ns");
            for (int fd = descriptors - 2; fd < descriptors; ++fd) {
                write(proc / "1000" / "fdinfo" / std::to_string(fd), text);
            }
        };
        // The first look of a contention walks every descriptor of every process; the looks after
        // it only the descriptors that opened the GPU.
        const double firstUs = medianMicros(
            21,
            [&](int i) {
                sampler.sample({}, 0.0); // forgets what it looked at
                serveAt(base);
                sampler.sample({{"ollama", {1000, 1001}}}, 1000.0 + 10.0 * i);
                serveAt(base + 930'000'000ULL);
            },
            [&](int i) {
                sampler.sample({{"ollama", {1000, 1001}}}, 1001.0 + 10.0 * i);
            });
        std::printf("contended, first look, %3d other processes x %2d descriptors:   %8.1f us\n",
                    processes, descriptors, firstUs);
        std::size_t looked = 0;
        const int contendedRuns = 201;
        const double us = medianMicros(
            contendedRuns,
            [&](int i) { serveAt(base + static_cast<std::uint64_t>(i) * 930'000'000ULL); },
            [&](int i) {
                const std::optional<vorlix::GpuFigures> figures =
                    sampler.sample({{"ollama", {1000, 1001}}}, static_cast<double>(i));
                looked += figures && figures->devices[0].otherClientActive ? 1 : 0;
            });
        std::printf("one contended GPU sample, %3d other processes x %2d descriptors: %8.1f us "
                    "(%zu of %d samples told other clients)\n",
                    processes, descriptors, us, looked, contendedRuns);
    }

    // This machine, with this program as the server and NVIDIA's library looked for as the
    // check does (once: a missing library is not looked for again).
    vorlix::Gpu::Sampler host;
    const std::int64_t self = getpid();
    const double hostUs = medianMicros(runs, [&](int i) {
        found += host.sample({{"ollama", {self}}}, static_cast<double>(i)) ? 1 : 0;
    });
    std::printf("one GPU sample, this machine's /sys and /proc:               %8.1f us\n", hostUs);
    std::printf("target: <= 500 us a sample (%zu samples gave figures)\n", found);
    fs::remove_all(root);
    return 0;
}
