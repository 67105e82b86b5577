// A stand-in for NVIDIA's management library: the calls the GPU reader makes, answering with
// fixed figures, written from the library's public documentation. Built three ways:
// NVML_STANDIN_INIT_FAILS fails nvmlInit_v2 as a machine without a working driver does;
// NVML_STANDIN_HANGS blocks in the utilisation call as a wedged driver can.
#include <chrono>
#include <cstring>
#include <thread>

namespace {

struct Utilization {
    unsigned int gpu;
    unsigned int memory;
};

struct Memory {
    unsigned long long total;
    unsigned long long free;
    unsigned long long used;
};

struct ProcessInfo {
    unsigned int pid;
    unsigned long long usedGpuMemory;
};

constexpr int success = 0;
constexpr int uninitialized = 1;
constexpr int invalidArgument = 2;
constexpr int insufficientSize = 7;
constexpr int unknownError = 999;
constexpr unsigned long long gib = 1024ULL * 1024ULL * 1024ULL;

bool initialized = false;
int device = 0;

} // namespace

extern "C" {

__attribute__((visibility("default"))) int nvmlInit_v2() {
#ifdef NVML_STANDIN_INIT_FAILS
    return unknownError;
#else
    initialized = true;
    return success;
#endif
}

__attribute__((visibility("default"))) int nvmlShutdown() {
    initialized = false;
    return success;
}

__attribute__((visibility("default"))) int nvmlDeviceGetCount_v2(unsigned int* count) {
    if (!initialized) {
        return uninitialized;
    }
    *count = 1;
    return success;
}

__attribute__((visibility("default"))) int nvmlDeviceGetHandleByIndex_v2(unsigned int index,
                                                                         void** handle) {
    if (!initialized || index != 0) {
        return invalidArgument;
    }
    *handle = &device;
    return success;
}

__attribute__((visibility("default"))) int nvmlDeviceGetUtilizationRates(void* handle,
                                                                         Utilization* out) {
#ifdef NVML_STANDIN_HANGS
    for (;;) {
        std::this_thread::sleep_for(std::chrono::hours(1));
    }
#endif
    if (handle != &device) {
        return invalidArgument;
    }
    *out = {73, 40};
    return success;
}

__attribute__((visibility("default"))) int nvmlDeviceGetMemoryInfo(void* handle, Memory* out) {
    if (handle != &device) {
        return invalidArgument;
    }
    *out = {24 * gib, 14 * gib, 10 * gib};
    return success;
}

// Two compute processes: 4242 holds 6 GiB, 4343's figure is not available. Like the library,
// a buffer too small gets the count and insufficientSize.
__attribute__((visibility("default"))) int
nvmlDeviceGetComputeRunningProcesses(void* handle, unsigned int* count, ProcessInfo* infos) {
    if (handle != &device) {
        return invalidArgument;
    }
    const ProcessInfo running[] = {{4242, 6 * gib}, {4343, ~0ULL}};
    constexpr unsigned int n = sizeof running / sizeof running[0];
    if (*count < n || infos == nullptr) {
        *count = n;
        return insufficientSize;
    }
    std::memcpy(infos, running, sizeof running);
    *count = n;
    return success;
}

} // extern "C"
