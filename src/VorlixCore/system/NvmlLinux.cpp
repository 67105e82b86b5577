/*
 * Loads the NVIDIA library at run time and asks it for GPU load, memory and compute processes on a
 * detached worker thread. query() numbers a question, wakes the worker and waits until the
 * deadline; the worker opens the library on the first question, collects the figures and publishes
 * them under the shared mutex. The library calls run with that mutex released, so a slow driver
 * holds up neither query() past its deadline nor the destructor.
 */
#include "VorlixCore/system/Nvml.hpp"

#include <condition_variable>
#include <dlfcn.h>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

namespace vorlix::Nvml {
namespace {

// The few types of NVIDIA's documented C interface that the calls below use. nvmlReturn_t is an
// int-sized enumeration whose success value is 0; a device is an opaque handle.
using Return = int;
constexpr Return success = 0;
constexpr Return insufficientSize = 7;
using DeviceHandle = void*;

struct Utilization {
    unsigned int gpu;
    unsigned int memory;
};

struct Memory {
    unsigned long long total;
    unsigned long long free;
    unsigned long long used;
};

// The first form of nvmlProcessInfo_t, which the unversioned nvmlDeviceGetComputeRunningProcesses
// symbol keeps filling for programs built against it.
struct ProcessInfo {
    unsigned int pid;
    unsigned long long usedGpuMemory;
};

// What the library says when it has no figure for a process (as on Windows WDDM).
constexpr unsigned long long valueNotAvailable = std::numeric_limits<unsigned long long>::max();

// Filled by open(), which hands it out only when every function was found and init succeeded. The
// handle then stays open, since the pointers lead into the loaded library.
struct Library {
    void* handle = nullptr;
    Return (*init)() = nullptr;
    Return (*shutdown)() = nullptr;
    Return (*count)(unsigned int*) = nullptr;
    Return (*byIndex)(unsigned int, DeviceHandle*) = nullptr;
    Return (*utilization)(DeviceHandle, Utilization*) = nullptr;
    Return (*memory)(DeviceHandle, Memory*) = nullptr;
    Return (*processes)(DeviceHandle, unsigned int*, ProcessInfo*) = nullptr;
};

template <typename F> bool bind(void* handle, const char* name, F& out) {
    out = reinterpret_cast<F>(dlsym(handle, name));
    return out != nullptr;
}

std::optional<Library> open(const std::string& path) {
    Library lib;
    lib.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib.handle == nullptr) {
        return std::nullopt;
    }
    const bool complete = bind(lib.handle, "nvmlInit_v2", lib.init) &&
                          bind(lib.handle, "nvmlShutdown", lib.shutdown) &&
                          bind(lib.handle, "nvmlDeviceGetCount_v2", lib.count) &&
                          bind(lib.handle, "nvmlDeviceGetHandleByIndex_v2", lib.byIndex) &&
                          bind(lib.handle, "nvmlDeviceGetUtilizationRates", lib.utilization) &&
                          bind(lib.handle, "nvmlDeviceGetMemoryInfo", lib.memory) &&
                          bind(lib.handle, "nvmlDeviceGetComputeRunningProcesses", lib.processes);
    // The && chain stops at the first missing symbol, and init runs only when all were found;
    // either failure unloads the library and reads as absent.
    if (!complete || lib.init() != success) {
        dlclose(lib.handle);
        return std::nullopt;
    }
    return lib;
}

std::vector<Process> processesOf(const Library& lib, DeviceHandle device) {
    std::vector<ProcessInfo> infos(64);
    unsigned int count = static_cast<unsigned int>(infos.size());
    Return r = lib.processes(device, &count, infos.data());
    // count goes in as the buffer's capacity and comes back as the number needed: with 100
    // processes the first call offers 64 and is refused, the second offers 100. If the list
    // outgrows the buffer again in between, or needs 65536 entries or more, the result is an empty
    // list.
    if (r == insufficientSize && count > infos.size() && count < 65536) {
        infos.resize(count);
        count = static_cast<unsigned int>(infos.size());
        r = lib.processes(device, &count, infos.data());
    }
    std::vector<Process> out;
    if (r != success) {
        return out;
    }
    for (unsigned int i = 0; i < count && i < infos.size(); ++i) {
        Process p;
        p.pid = infos[i].pid;
        if (infos[i].usedGpuMemory != valueNotAvailable) {
            p.usedBytes = static_cast<double>(infos[i].usedGpuMemory);
        }
        out.push_back(p);
    }
    return out;
}

std::vector<Device> ask(const Library& lib) {
    std::vector<Device> devices;
    unsigned int count = 0;
    if (lib.count(&count) != success) {
        return devices;
    }
    for (unsigned int i = 0; i < count && i < 64; ++i) {
        Device d;
        DeviceHandle handle = nullptr;
        // A device that gives no handle is still listed, with empty figures, so positions keep
        // matching the library's indexes.
        if (lib.byIndex(i, &handle) == success) {
            Utilization u{};
            // A failed call or a load above 100 leaves just this figure unset; the memory and
            // process questions are still asked.
            if (lib.utilization(handle, &u) == success && u.gpu <= 100) {
                d.busyPct = static_cast<double>(u.gpu);
            }
            Memory m{};
            if (lib.memory(handle, &m) == success && m.total > 0) {
                d.usedBytes = static_cast<double>(m.used);
                d.totalBytes = static_cast<double>(m.total);
            }
            d.processes = processesOf(lib, handle);
        }
        devices.push_back(std::move(d));
    }
    return devices;
}

} // namespace

// Held by both the Source and the worker, so it lasts until the later of the two is done. The
// mutex guards the flags, counters and devices; library is set before the worker starts and not
// changed after, which lets the worker read it unlocked.
struct Source::Shared {
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable answered;
    std::string library;
    bool started = false;
    bool absent = false;
    bool stop = false;
    // A question is waiting for the worker or being answered.
    bool busy = false;
    std::uint64_t asked = 0;
    std::uint64_t done = 0;
    std::vector<Device> devices;
};

namespace {

void work(std::shared_ptr<Source::Shared> shared) {
    std::optional<Library> lib;
    bool opened = false;
    std::unique_lock lock(shared->mutex);
    for (;;) {
        shared->wake.wait(lock, [&] { return shared->stop || shared->done < shared->asked; });
        if (shared->stop) {
            break;
        }
        // The number is taken under the lock, which is then released for the library calls so that
        // query() can give up at its deadline meanwhile.
        const std::uint64_t question = shared->asked;
        lock.unlock();
        if (!opened) {
            lib = open(shared->library);
            opened = true;
        }
        std::vector<Device> devices = lib ? ask(*lib) : std::vector<Device>{};
        lock.lock();
        shared->absent = !lib;
        shared->devices = std::move(devices);
        shared->done = question;
        shared->busy = false;
        shared->answered.notify_all();
        if (shared->absent) {
            return;
        }
    }
    // Reached only through stop; shutdown is a library call too, so it also runs without the
    // mutex.
    lock.unlock();
    if (lib) {
        lib->shutdown();
    }
}

} // namespace

Source::Source(std::string library, std::chrono::milliseconds deadline)
    : shared_(std::make_shared<Shared>()), deadline_(deadline) {
    shared_->library = std::move(library);
}

Source::~Source() {
    std::lock_guard lock(shared_->mutex);
    shared_->stop = true;
    shared_->wake.notify_all();
}

Answer Source::query() {
    std::unique_lock lock(shared_->mutex);
    if (shared_->absent || shared_->library.empty()) {
        return {};
    }
    if (shared_->busy) {
        // Still inside the library since an earlier question: asking again would only queue.
        return {Outcome::unknown, {}};
    }
    if (!shared_->started) {
        shared_->started = true;
        try {
            std::thread(work, shared_).detach();
        } catch (const std::system_error&) {
            shared_->absent = true;
            return {};
        }
    }
    const std::uint64_t question = ++shared_->asked;
    shared_->busy = true;
    shared_->wake.notify_all();
    // On the first question the deadline also covers loading and initialising the library. After a
    // timeout busy stays set until the worker finishes. A late answer to question 1 is not handed
    // out: the next query() to get through asks question 2 and waits for done to reach 2.
    const bool inTime =
        shared_->answered.wait_for(lock, deadline_, [&] { return shared_->done >= question; });
    if (!inTime) {
        return {Outcome::unknown, {}};
    }
    if (shared_->absent) {
        return {};
    }
    return {Outcome::answered, shared_->devices};
}

} // namespace vorlix::Nvml
