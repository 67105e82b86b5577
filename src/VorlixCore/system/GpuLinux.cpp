#include "VorlixCore/system/Gpu.hpp"

#include "VorlixCore/system/Nvml.hpp"
#include "VorlixCore/system/SystemFile.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace vorlix::Gpu {
namespace {

namespace fs = std::filesystem;

constexpr double bytesPerMB = 1024.0 * 1024.0;

// The drivers of GPUs a model may run on. Display-only adapters of virtual machines
// (bochs-drm, virtio_gpu, simpledrm) are no such GPU and would only add an empty meter.
bool computeDriver(std::string_view driver) {
    static constexpr std::string_view known[] = {"amdgpu",  "radeon", "i915",  "xe",
                                                 "nouveau", "nvidia", "msm",   "panfrost",
                                                 "panthor", "v3d",    "asahi", "etnaviv"};
    return std::find(std::begin(known), std::end(known), driver) != std::end(known);
}

std::string readText(const fs::path& path, std::size_t maxBytes = 256) {
    return SystemFile::readSmall(path.c_str(), maxBytes);
}

std::string_view trimmed(std::string_view text) {
    const std::size_t start = text.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos) {
        return {};
    }
    const std::size_t end = text.find_last_not_of(" \t\r\n");
    return text.substr(start, end - start + 1);
}

// A whole unsigned decimal number with nothing but white space around it.
std::optional<std::uint64_t> wholeNumber(std::string_view text) {
    text = trimmed(text);
    std::uint64_t value = 0;
    const auto [ptr, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || ptr != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// Names from the kernel are ASCII; anything else would make the heat state's JSON unwritable,
// so it is replaced rather than passed on.
std::string printable(std::string_view text) {
    std::string out(text.substr(0, 64));
    for (char& c : out) {
        if (c < 0x21 || c > 0x7e) {
            c = '?';
        }
    }
    return out;
}

std::string ueventValue(std::string_view uevent, std::string_view key) {
    while (!uevent.empty()) {
        const std::size_t end = uevent.find('\n');
        const std::string_view line = uevent.substr(0, end);
        uevent = end == std::string_view::npos ? std::string_view{} : uevent.substr(end + 1);
        if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=') {
            return printable(trimmed(line.substr(key.size() + 1)));
        }
    }
    return {};
}

template <typename F> void forEachEntry(const fs::path& dir, F&& f) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        return;
    }
    while (const dirent* entry = readdir(d)) {
        if (entry->d_name[0] != '.') {
            f(std::string_view(entry->d_name));
        }
    }
    closedir(d);
}

// What a device's uevent says of it: fixed for as long as the device is there.
struct Identity {
    std::string slot{};
    std::string driver{};
};

Identity identityIn(const fs::path& deviceDir) {
    const std::string uevent = readText(deviceDir / "uevent", 1024);
    return {ueventValue(uevent, "PCI_SLOT_NAME"), ueventValue(uevent, "DRIVER")};
}

// The device's runtime power status ("active", "suspended", "unsupported", ...); empty when the
// file is gone. Reading it never resumes the device; reading any figure of a suspended one might.
std::string powerStatus(const fs::path& deviceDir) {
    return std::string(trimmed(readText(deviceDir / "power" / "runtime_status", 64)));
}

// What a DRM node's sysfs entry says about the device behind it.
struct NodeInfo {
    std::string slot{};
    std::string driver{};
    bool asleep = false;
};

bool isCardName(std::string_view name) {
    if (!name.starts_with("card") || name.size() == 4) {
        return false;
    }
    return std::all_of(name.begin() + 4, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<double> megabytesIn(const fs::path& file) {
    const std::optional<std::uint64_t> bytes = wholeNumber(readText(file, 64));
    if (!bytes) {
        return std::nullopt;
    }
    return static_cast<double>(*bytes) / bytesPerMB;
}

// The fd and fdinfo directories of one process, opened once: every name below is looked up
// from them rather than walked from the root, and the fdinfo directory only for a process that
// holds a DRM node.
class ProcessDirs {
public:
    explicit ProcessDirs(fs::path proc) : proc_(std::move(proc)) {
        list_ = opendir((proc_ / "fd").c_str());
    }
    ~ProcessDirs() {
        if (list_ != nullptr) {
            closedir(list_);
        }
        if (info_ >= 0) {
            ::close(info_);
        }
    }
    ProcessDirs(const ProcessDirs&) = delete;
    ProcessDirs& operator=(const ProcessDirs&) = delete;

    template <typename F> void forEachDescriptor(F&& f) {
        if (list_ == nullptr) {
            return;
        }
        while (const dirent* entry = readdir(list_)) {
            if (entry->d_name[0] != '.') {
                f(entry->d_name);
            }
        }
    }

    ssize_t readLink(const char* name, char* buffer, std::size_t size) const {
        return list_ == nullptr ? -1 : ::readlinkat(dirfd(list_), name, buffer, size);
    }

    // The start of the descriptor's fdinfo text; empty when it cannot be read (closed since).
    std::string fdInfo(const char* name) {
        if (info_ < 0) {
            info_ = ::open((proc_ / "fdinfo").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (info_ < 0) {
                return {};
            }
        }
        const int fd = ::openat(info_, name, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return {};
        }
        // The kernel writes the whole text at once, so a read that returns less than asked is
        // its end.
        char buffer[16384];
        std::size_t got = 0;
        for (;;) {
            const ssize_t n = ::read(fd, buffer + got, sizeof buffer - got);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            got += static_cast<std::size_t>(n);
            if (got < sizeof buffer) {
                break;
            }
        }
        ::close(fd);
        return std::string(buffer, got);
    }

private:
    fs::path proc_;
    DIR* list_ = nullptr;
    int info_ = -1;
};

struct Counter {
    std::uint64_t value = 0;
    // Total cycles for a cycle counter; 0 for a time counter.
    std::uint64_t total = 0;
};

// One engine of one client, as this sample read it.
struct EngineReading {
    std::string key{};
    Counter counter{};
    bool cycles = false;
    std::uint64_t capacity = 1;
};

struct UseKey {
    std::string label;
    std::string device;
    auto operator<=>(const UseKey&) const = default;
};

struct UseTotals {
    std::optional<double> vramBytes{};
    // Per engine name: the summed share of the clients that had a previous reading.
    std::map<std::string, double> engineShare{};
    bool anyPrevious = false;
};

// The engines of one client as this sample reads them: cycles where the driver counts in its own
// clock, else busy time.
std::vector<EngineReading> readingsOf(const DrmClient& client) {
    // An engine that stands for a group of identical units is busy in full only when all of them
    // are; xe counts a group's cycles summed too.
    const auto capacityOf = [&](const std::string& engine) {
        auto found = client.engineCapacity.find(engine);
        return found == client.engineCapacity.end() ? std::uint64_t{1} : found->second;
    };
    std::vector<EngineReading> readings;
    for (const auto& [engine, busy] : client.cycles) {
        auto total = client.totalCycles.find(engine);
        if (total != client.totalCycles.end()) {
            readings.push_back({engine, {busy, total->second}, true, capacityOf(engine)});
        }
    }
    for (const auto& [engine, ns] : client.engineNs) {
        if (client.totalCycles.contains(engine) && client.cycles.contains(engine)) {
            continue;
        }
        readings.push_back({engine, {ns, 0}, false, capacityOf(engine)});
    }
    return readings;
}

// The share (0..1, unclamped) of one engine a client used between `before` and `now`, seconds
// `interval` apart; none where the counters cannot tell. A counter may fall back for a while:
// the larger earlier value stands in `now` until it catches up.
std::optional<double> partSince(const Counter& before, Counter& now, const EngineReading& r,
                                double interval) {
    if (now.value < before.value) {
        now.value = before.value;
    }
    if (r.cycles) {
        if (now.total <= before.total) {
            return std::nullopt;
        }
        return static_cast<double>(now.value - before.value) /
               (static_cast<double>(now.total - before.total) * static_cast<double>(r.capacity));
    }
    if (interval <= 0.0) {
        return std::nullopt;
    }
    return static_cast<double>(now.value - before.value) /
           (interval * 1e9 * static_cast<double>(r.capacity));
}

bool allDigits(std::string_view name) {
    return !name.empty() &&
           std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace

struct Sampler::State {
    Paths paths;
    std::optional<OtherClientMarks> marks{};
    std::unique_ptr<Nvml::Source> nvml;
    std::optional<double> lastClock{};
    std::optional<GpuFigures> lastFigures{};
    std::map<std::string, Counter> previous{};
    // The uevent of each device directory read so far, kept while the directory is seen.
    std::map<std::string, Identity> identities{};
    // The counters of other processes' clients at the previous sample, and the devices they were
    // looked for on; both empty when that sample did not look.
    std::map<std::string, Counter> previousOthers{};
    std::set<std::string> othersLookedOn{};
    // The descriptors of each of those processes that opened a DRM node.
    std::map<std::int64_t, std::vector<std::string>> othersFds{};
};

Sampler::Sampler(Paths paths, std::optional<OtherClientMarks> marks)
    : state_(std::make_unique<State>()) {
    state_->paths = std::move(paths);
    state_->marks = marks;
    if (!state_->paths.nvmlLibrary.empty()) {
        state_->nvml =
            std::make_unique<Nvml::Source>(state_->paths.nvmlLibrary, state_->paths.nvmlDeadline);
    }
}

Sampler::~Sampler() = default;

std::optional<GpuFigures> Sampler::sample(const std::vector<ServerProcesses>& servers,
                                          double clockSeconds) {
    State& s = *state_;
    const bool anyServer = std::any_of(servers.begin(), servers.end(),
                                       [](const ServerProcesses& p) { return !p.pids.empty(); });
    if (!anyServer) {
        // Counters from before a pause say nothing about the time after it.
        s.previous.clear();
        s.previousOthers.clear();
        s.othersLookedOn.clear();
        s.othersFds.clear();
        s.lastClock.reset();
        s.lastFigures.reset();
        return std::nullopt;
    }
    if (s.lastClock && clockSeconds >= *s.lastClock &&
        clockSeconds - *s.lastClock < minIntervalSeconds) {
        return s.lastFigures;
    }
    const fs::path drm = s.paths.sysRoot / "class" / "drm";
    // A device's uevent is read once; its power status on every sample. A device whose status
    // file went is read afresh next time, and one not looked at in a sample is forgotten.
    std::map<std::string, Identity> identities;
    const auto nodeInfo = [&](const fs::path& deviceDir) {
        const std::string key = deviceDir.string();
        auto cached = s.identities.find(key);
        const Identity identity =
            cached != s.identities.end() ? cached->second : identityIn(deviceDir);
        NodeInfo info{identity.slot, identity.driver, false};
        const std::string status = powerStatus(deviceDir);
        info.asleep = status == "suspended";
        if (!status.empty()) {
            identities[key] = identity;
        }
        return info;
    };
    const auto driverOf = [&](const fs::path& deviceDir) {
        const std::string key = deviceDir.string();
        auto cached = s.identities.find(key);
        return cached != s.identities.end() ? cached->second : identityIn(deviceDir);
    };

    GpuFigures figures;
    std::set<std::string> seenIds;
    std::vector<std::string> cardNames;
    forEachEntry(drm, [&](std::string_view name) {
        if (isCardName(name)) {
            cardNames.emplace_back(name);
        }
    });
    std::sort(cardNames.begin(), cardNames.end(), [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    for (const std::string& name : cardNames) {
        const fs::path deviceDir = drm / name / "device";
        const Identity identity = driverOf(deviceDir);
        if (!computeDriver(identity.driver)) {
            // Kept, so that a display-only adapter costs one directory entry a sample.
            identities[deviceDir.string()] = identity;
            continue;
        }
        const NodeInfo info = nodeInfo(deviceDir);
        GpuDevice device;
        device.id = info.slot.empty() ? name : info.slot;
        device.driver = info.driver;
        device.asleep = info.asleep;
        if (!seenIds.insert(device.id).second) {
            continue;
        }
        if (!device.asleep) {
            if (std::optional<std::uint64_t> busy =
                    wholeNumber(readText(deviceDir / "gpu_busy_percent", 64));
                busy && *busy <= 100) {
                device.busyPct = static_cast<double>(*busy);
            }
            device.vramUsedMB = megabytesIn(deviceDir / "mem_info_vram_used");
            device.vramTotalMB = megabytesIn(deviceDir / "mem_info_vram_total");
        }
        figures.devices.push_back(std::move(device));
    }

    // NVIDIA GPUs: the management library answers for them unless one of them sleeps: its
    // questions go to every GPU of the driver, and would wake that one.
    std::vector<std::string> nvidiaSlots;
    forEachEntry(s.paths.sysRoot / "bus" / "pci" / "drivers" / "nvidia",
                 [&](std::string_view name) {
                     if (name.find(':') != std::string_view::npos) {
                         nvidiaSlots.push_back(printable(name));
                     }
                 });
    std::vector<bool> nvidiaSleeping;
    for (const std::string& slot : nvidiaSlots) {
        nvidiaSleeping.push_back(
            nodeInfo(s.paths.sysRoot / "bus" / "pci" / "devices" / slot).asleep);
    }
    const bool nvidiaAsleep =
        std::find(nvidiaSleeping.begin(), nvidiaSleeping.end(), true) != nvidiaSleeping.end();
    std::map<std::int64_t, std::string> labelOfPid;
    for (const ServerProcesses& server : servers) {
        for (std::int64_t pid : server.pids) {
            labelOfPid.emplace(pid, server.label);
        }
    }
    std::map<UseKey, UseTotals> uses;
    if (nvidiaAsleep) {
        // The sleeping ones as asleep, the others with figures unknown this time.
        for (std::size_t i = 0; i < nvidiaSlots.size(); ++i) {
            auto listed = std::find_if(figures.devices.begin(), figures.devices.end(),
                                       [&](const GpuDevice& d) { return d.id == nvidiaSlots[i]; });
            if (listed == figures.devices.end()) {
                figures.devices.push_back({nvidiaSlots[i], "nvidia", false, {}, {}, {}, {}});
                listed = figures.devices.end() - 1;
            }
            listed->asleep = nvidiaSleeping[i];
        }
    } else if (s.nvml) {
        const Nvml::Answer answer = s.nvml->query();
        const auto drmNvidia = [](const GpuDevice& d) { return d.driver == "nvidia"; };
        if (answer.outcome == Nvml::Outcome::answered) {
            std::erase_if(figures.devices, drmNvidia);
            for (std::size_t i = 0; i < answer.devices.size(); ++i) {
                const Nvml::Device& d = answer.devices[i];
                GpuDevice device;
                device.id = "nvidia" + std::to_string(i);
                device.driver = "nvidia";
                device.busyPct = d.busyPct;
                if (d.usedBytes && d.totalBytes) {
                    device.vramUsedMB = *d.usedBytes / bytesPerMB;
                    device.vramTotalMB = *d.totalBytes / bytesPerMB;
                }
                for (const Nvml::Process& p : d.processes) {
                    auto found = labelOfPid.find(static_cast<std::int64_t>(p.pid));
                    if (found == labelOfPid.end()) {
                        continue;
                    }
                    UseTotals& use = uses[{found->second, device.id}];
                    if (p.usedBytes) {
                        use.vramBytes = use.vramBytes.value_or(0.0) + *p.usedBytes;
                    }
                }
                figures.devices.push_back(std::move(device));
            }
        } else if (answer.outcome == Nvml::Outcome::unknown &&
                   std::none_of(figures.devices.begin(), figures.devices.end(), drmNvidia)) {
            // There is a library that did not answer: some NVIDIA GPU, figures unknown.
            figures.devices.push_back({"nvidia", "nvidia", false, {}, {}, {}, {}});
        }
    }

    // DRM clients, read only through nodes of awake devices: `f(device, clientKey, client)` for
    // each client of the process, once however many descriptors share it.
    std::map<std::string, NodeInfo> nodes;
    std::set<std::string> clientsSeen;
    // With `only`, just those descriptors are looked at; `drmFds` collects the descriptors that
    // open a DRM node.
    const auto eachClient = [&](std::int64_t pid, ProcessDirs& dirs, auto&& f,
                                const std::vector<std::string>* only = nullptr,
                                std::vector<std::string>* drmFds = nullptr) {
        const auto visit = [&](const char* fd) {
            char target[256];
            const ssize_t n = dirs.readLink(fd, target, sizeof target - 1);
            if (n <= 0) {
                return;
            }
            const std::string_view linked(target, static_cast<std::size_t>(n));
            constexpr std::string_view dri = "/dev/dri/";
            if (!linked.starts_with(dri) || linked.size() == dri.size()) {
                return;
            }
            const std::string node(linked.substr(dri.size()));
            if (node.find('/') != std::string::npos) {
                return;
            }
            if (drmFds != nullptr) {
                drmFds->emplace_back(fd);
            }
            auto known = nodes.find(node);
            if (known == nodes.end()) {
                known = nodes.emplace(node, nodeInfo(drm / node / "device")).first;
            }
            if (known->second.asleep) {
                return;
            }
            const std::optional<DrmClient> client = parseFdInfo(dirs.fdInfo(fd));
            if (!client) {
                return;
            }
            const std::string device = printable(!known->second.slot.empty() ? known->second.slot
                                                 : !client->pdev.empty()     ? client->pdev
                                                                             : node);
            // A client shared by several descriptors or processes counts once.
            const std::string clientKey = client->clientId
                                              ? device + "#" + std::to_string(*client->clientId)
                                              : device + "@" + std::to_string(pid) + "/" + fd;
            if (!clientsSeen.insert(clientKey).second) {
                return;
            }
            f(device, clientKey, *client);
        };
        if (only == nullptr) {
            dirs.forEachDescriptor(visit);
            return;
        }
        for (const std::string& fd : *only) {
            visit(fd.c_str());
        }
    };

    // The servers' own clients. Every name is looked up from the process's own directories, not
    // walked from the root each time: a server holds many descriptors.
    std::map<std::string, Counter> current;
    const double interval = s.lastClock ? clockSeconds - *s.lastClock : 0.0;
    for (const ServerProcesses& server : servers) {
        for (std::int64_t pid : server.pids) {
            ProcessDirs dirs(s.paths.procRoot / std::to_string(pid));
            eachClient(pid, dirs,
                       [&](const std::string& device, const std::string& clientKey,
                           const DrmClient& client) {
                           if (seenIds.insert(device).second) {
                               figures.devices.push_back(
                                   {device, printable(client.driver), false, {}, {}, {}, {}});
                           }
                           UseTotals& use = uses[{server.label, device}];
                           if (client.vramBytes) {
                               use.vramBytes = use.vramBytes.value_or(0.0) + *client.vramBytes;
                           }
                           for (const EngineReading& r : readingsOf(client)) {
                               const std::string key = clientKey + "|" + r.key;
                               Counter now = r.counter;
                               auto before = s.previous.find(key);
                               if (before != s.previous.end()) {
                                   if (std::optional<double> part =
                                           partSince(before->second, now, r, interval)) {
                                       use.engineShare[r.key] += *part * 100.0;
                                       use.anyPrevious = true;
                                   }
                               }
                               current[key] = now;
                           }
                       });
        }
    }

    for (const auto& [key, totals] : uses) {
        GpuServerUse use;
        use.label = key.label;
        use.device = key.device;
        if (totals.vramBytes) {
            use.vramMB = *totals.vramBytes / bytesPerMB;
        }
        if (totals.anyPrevious) {
            double busiest = 0.0;
            for (const auto& [engine, share] : totals.engineShare) {
                busiest = std::max(busiest, share);
            }
            use.enginePct = std::clamp(busiest, 0.0, 100.0);
        }
        figures.servers.push_back(std::move(use));
    }

    // Other processes of this user, only on a device that a server may be crowding.
    std::set<std::string> crowded;
    if (s.marks) {
        for (const GpuDevice& device : figures.devices) {
            if (device.asleep || !device.busyPct || *device.busyPct < s.marks->saturatedBusyPct) {
                continue;
            }
            for (const GpuServerUse& use : figures.servers) {
                if (use.device == device.id && use.enginePct &&
                    *use.enginePct >= s.marks->serverEnginePct) {
                    crowded.insert(device.id);
                }
            }
        }
    }
    std::map<std::string, Counter> others;
    std::map<std::int64_t, std::vector<std::string>> othersFds;
    if (!crowded.empty()) {
        std::set<std::string> active;
        const uid_t self = ::getuid();
        const int procFd = ::open(s.paths.procRoot.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        forEachEntry(s.paths.procRoot, [&](std::string_view name) {
            std::int64_t pid = 0;
            if (!allDigits(name) ||
                std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc() ||
                labelOfPid.contains(pid)) {
                return;
            }
            // Another user's descriptors are not ours to read, and asking costs a refusal each.
            const std::string entry(name);
            struct stat info {};
            if (procFd < 0 || ::fstatat(procFd, entry.c_str(), &info, 0) != 0 ||
                info.st_uid != self) {
                return;
            }
            // A process walked at the previous look has its DRM descriptors (often none) looked
            // at again; only one new since then is walked in full. A contention lasts seconds,
            // and a walk of every descriptor of a desktop session costs milliseconds.
            std::vector<std::string>& drmFds = othersFds[pid];
            auto walked = s.othersFds.find(pid);
            const bool known = walked != s.othersFds.end();
            if (known) {
                drmFds = walked->second;
                if (drmFds.empty()) {
                    return;
                }
            }
            ProcessDirs dirs(s.paths.procRoot / entry);
            eachClient(
                pid, dirs,
                [&](const std::string& device, const std::string& clientKey,
                    const DrmClient& client) {
                    if (!crowded.contains(device)) {
                        return;
                    }
                    for (const EngineReading& r : readingsOf(client)) {
                        const std::string key = clientKey + "|" + r.key;
                        Counter now = r.counter;
                        auto before = s.previousOthers.find(key);
                        if (before != s.previousOthers.end()) {
                            std::optional<double> part =
                                partSince(before->second, now, r, interval);
                            if (part && *part * 100.0 > s.marks->activeEnginePct) {
                                active.insert(device);
                            }
                        }
                        others[key] = now;
                    }
                },
                known ? &walked->second : nullptr, known ? nullptr : &drmFds);
        });
        if (procFd >= 0) {
            ::close(procFd);
        }
        for (GpuDevice& device : figures.devices) {
            if (!crowded.contains(device.id)) {
                continue;
            }
            // A first look has no earlier counters to tell activity by.
            if (active.contains(device.id)) {
                device.otherClientActive = true;
            } else if (s.othersLookedOn.contains(device.id)) {
                device.otherClientActive = false;
            }
        }
    }

    s.previous = std::move(current);
    s.previousOthers = std::move(others);
    s.othersFds = std::move(othersFds);
    s.othersLookedOn = std::move(crowded);
    s.identities = std::move(identities);
    s.lastClock = clockSeconds;
    s.lastFigures = figures.devices.empty() ? std::nullopt : std::optional(std::move(figures));
    return s.lastFigures;
}

} // namespace vorlix::Gpu
