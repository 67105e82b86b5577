#pragma once

// A small HTTP server of the test's own on the loopback, on a port the system picks, that records
// every request it gets (method, path, body) before it answers. Handlers are added before
// start(); anything else is recorded and answered 404. A thread per connection, so that a
// handler may block (a server that hangs) without holding up the others.

#include <microhttpd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vorlix::checker::testing {

struct SeenRequest {
    std::string method;
    std::string path;
    std::string body;

    bool operator==(const SeenRequest&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const SeenRequest& r) {
    return out << r.method << " " << r.path << " " << r.body;
}

struct FakeResponse {
    int status = 200;
    std::string body;
    std::string type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    // When set, the body is sent in chunks of what this gives, until it returns false.
    std::function<bool(std::string&)> chunks;

    void setContent(std::string text, std::string contentType) {
        body = std::move(text);
        type = std::move(contentType);
    }
};

class FakeServer {
public:
    using Handler = std::function<void(const SeenRequest&, FakeResponse&)>;

    FakeServer() = default;
    ~FakeServer() {
        releaseHangs();
        stopping_ = true;
        if (daemon_ != nullptr) {
            MHD_stop_daemon(daemon_);
        }
    }
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    void get(const std::string& path, Handler handler) {
        handlers_[{"GET", path}] = std::move(handler);
    }
    void post(const std::string& path, Handler handler) {
        handlers_[{"POST", path}] = std::move(handler);
    }
    // Answers `body` as JSON.
    void getJson(const std::string& path, std::string body, int status = 200) {
        get(path, [body = std::move(body), status](const auto&, FakeResponse& res) {
            res.status = status;
            res.setContent(body, "application/json");
        });
    }
    void postJson(const std::string& path, std::string body, int status = 200) {
        post(path, [body = std::move(body), status](const auto&, FakeResponse& res) {
            res.status = status;
            res.setContent(body, "application/json");
        });
    }
    // Answers only when the test ends: a server that has stopped answering.
    Handler hang() {
        return [this](const auto&, FakeResponse& res) {
            std::unique_lock<std::mutex> lock(mutex_);
            released_.wait(lock, [this] { return hangsReleased_; });
            res.setContent("{}", "application/json");
        };
    }
    // One byte every `every`, for as long as the client reads: a server that trickles.
    Handler trickle(std::chrono::milliseconds every) {
        return [this, every](const auto&, FakeResponse& res) {
            res.chunks = [this, every](std::string& chunk) {
                std::this_thread::sleep_for(every);
                chunk = " ";
                return !stopping_;
            };
        };
    }

    // Listens on 127.0.0.1; the port.
    int start() {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        daemon_ = MHD_start_daemon(
            MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_ITC, 0,
            nullptr, nullptr, &FakeServer::onRequest, this, MHD_OPTION_SOCK_ADDR,
            reinterpret_cast<sockaddr*>(&address), MHD_OPTION_END);
        if (daemon_ != nullptr) {
            const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
            port_ = info != nullptr ? info->port : 0;
        }
        return port_;
    }
    int port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

    std::vector<SeenRequest> requests() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

private:
    static MHD_Result onRequest(void* cls, MHD_Connection* connection, const char* url,
                                const char* method, const char*, const char* upload,
                                size_t* uploadSize, void** context) {
        auto& self = *static_cast<FakeServer*>(cls);
        if (*context == nullptr) {
            *context = new SeenRequest{method, url, ""};
            return MHD_YES;
        }
        std::unique_ptr<SeenRequest> request(static_cast<SeenRequest*>(*context));
        if (*uploadSize > 0) {
            request->body.append(upload, *uploadSize);
            *uploadSize = 0;
            request.release();
            return MHD_YES;
        }
        *context = nullptr;
        {
            std::lock_guard<std::mutex> lock(self.mutex_);
            self.requests_.push_back(*request);
        }
        FakeResponse response;
        auto found = self.handlers_.find({request->method, request->path});
        if (found == self.handlers_.end()) {
            response.status = 404;
        } else {
            found->second(*request, response);
        }
        MHD_Response* answer = nullptr;
        if (response.chunks) {
            auto* chunks = new std::function<bool(std::string&)>(std::move(response.chunks));
            answer = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 64, &FakeServer::nextChunk,
                                                       chunks, &FakeServer::freeChunks);
        } else {
            answer = MHD_create_response_from_buffer(response.body.size(), response.body.data(),
                                                     MHD_RESPMEM_MUST_COPY);
        }
        MHD_add_response_header(answer, MHD_HTTP_HEADER_CONTENT_TYPE, response.type.c_str());
        for (const auto& [name, value] : response.headers) {
            MHD_add_response_header(answer, name.c_str(), value.c_str());
        }
        const MHD_Result queued =
            MHD_queue_response(connection, static_cast<unsigned>(response.status), answer);
        MHD_destroy_response(answer);
        return queued;
    }

    static ssize_t nextChunk(void* cls, uint64_t, char* buffer, size_t max) {
        auto& chunks = *static_cast<std::function<bool(std::string&)>*>(cls);
        std::string chunk;
        if (!chunks(chunk)) {
            return MHD_CONTENT_READER_END_WITH_ERROR;
        }
        const std::size_t n = std::min(chunk.size(), max);
        std::copy_n(chunk.data(), n, buffer);
        return static_cast<ssize_t>(n);
    }
    static void freeChunks(void* cls) {
        delete static_cast<std::function<bool(std::string&)>*>(cls);
    }

    void releaseHangs() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            hangsReleased_ = true;
        }
        released_.notify_all();
    }

    std::map<std::pair<std::string, std::string>, Handler> handlers_;
    MHD_Daemon* daemon_ = nullptr;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::condition_variable released_;
    bool hangsReleased_ = false;
    std::vector<SeenRequest> requests_;
};

// An Ollama of the test's own that holds its models in the memory of a fixture GPU: an amdgpu
// sysfs tree and the server's DRM fdinfo under a temporary directory. /api/ps lists the loaded
// models with their size_vram; POST /api/generate with "keep_alive": 0 drops the model and
// rewrites the device's mem_info_vram_used and the server's fdinfo, as the driver would show the
// memory freed. While a request runs (busy) the server's compute engine counts busy time, and an
// unload is refused.
class FakeOllama {
public:
    struct Model {
        std::string name;
        std::uint64_t vramBytes = 0;
    };

    // `usedFile`: the device's mem_info_vram_used; `fdinfoFile`: the server's DRM descriptor's
    // fdinfo. `othersBytes`: what the rest of the machine holds of the device.
    FakeOllama(std::filesystem::path usedFile, std::filesystem::path fdinfoFile,
               std::vector<Model> models, std::uint64_t othersBytes)
        : usedFile_(std::move(usedFile)), fdinfoFile_(std::move(fdinfoFile)),
          models_(std::move(models)), othersBytes_(othersBytes) {
        publish();
        server_.get("/api/ps", [this](const auto&, FakeResponse& res) {
            if (onList_) {
                onList_();
            }
            std::lock_guard<std::mutex> lock(mutex_);
            std::string list;
            for (const Model& m : models_) {
                list += (list.empty() ? "" : ",") + std::string(R"({"name":")") + m.name +
                        R"(","model":")" + m.name + R"(","size":)" +
                        std::to_string(m.vramBytes + 300'000'000) +
                        R"(,"expires_at":"2030-01-01T00:05:00Z","size_vram":)" +
                        std::to_string(m.vramBytes) + "}";
            }
            res.setContent(R"({"models":[)" + list + "]}", "application/json");
        });
        server_.post("/api/generate", [this](const SeenRequest& req, FakeResponse& res) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (busy_) {
                res.status = 503;
                res.setContent(R"({"error":"server busy, please try again"})", "application/json");
                return;
            }
            const std::size_t before = models_.size();
            std::erase_if(models_, [&](const Model& m) {
                return req.body.find("\"" + m.name + "\"") != std::string::npos &&
                       req.body.find("\"keep_alive\":0") != std::string::npos;
            });
            if (models_.size() == before) {
                res.status = 404;
                res.setContent(R"({"error":"model not found"})", "application/json");
                return;
            }
            publish();
            res.setContent(R"({"model":"x","response":"","done":true,"done_reason":"unload"})",
                           "application/json");
        });
        server_.start();
    }

    std::string address() const { return server_.address(); }
    std::vector<SeenRequest> requests() const { return server_.requests(); }
    std::vector<SeenRequest> unloadRequests() const {
        std::vector<SeenRequest> out;
        for (const SeenRequest& r : server_.requests()) {
            if (r.method == "POST") {
                out.push_back(r);
            }
        }
        return out;
    }

    // A request runs: the compute engine is busy for `d` of wall time.
    void busyFor(std::chrono::nanoseconds d) {
        std::lock_guard<std::mutex> lock(mutex_);
        busy_ = true;
        engineNs_ += static_cast<std::uint64_t>(d.count());
        publish();
    }
    void idle() {
        std::lock_guard<std::mutex> lock(mutex_);
        busy_ = false;
    }
    // Says it unloaded, but the memory stays taken (the driver, or another process, keeps it).
    void keepMemoryOnUnload() {
        std::lock_guard<std::mutex> lock(mutex_);
        keepsMemory_ = true;
    }
    // Called as each listing is asked for, before it is answered; set before the first request.
    void onList(std::function<void()> f) { onList_ = std::move(f); }
    std::size_t loaded() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return models_.size();
    }

private:
    std::uint64_t heldBytes() const {
        std::uint64_t held = 0;
        for (const Model& m : models_) {
            held += m.vramBytes;
        }
        return held;
    }

    void publish() {
        std::uint64_t held = heldBytes();
        if (keepsMemory_) {
            held = std::max(held, lastHeld_);
        }
        lastHeld_ = held;
        std::ofstream(usedFile_, std::ios::trunc) << (othersBytes_ + held) << "\n";
        std::ofstream(fdinfoFile_, std::ios::trunc)
            << "pos:\t0\nflags:\t02100002\ndrm-driver:\tamdgpu\ndrm-client-id:\t41\n"
            << "drm-pdev:\t0000:03:00.0\ndrm-resident-vram:\t" << held / 1024 << " KiB\n"
            << "drm-memory-vram:\t" << held / 1024 << " KiB\n"
            << "drm-engine-gfx:\t0 ns\ndrm-engine-compute:\t" << engineNs_ << " ns\n";
    }

    std::filesystem::path usedFile_;
    std::filesystem::path fdinfoFile_;
    mutable std::mutex mutex_;
    std::vector<Model> models_;
    std::uint64_t othersBytes_ = 0;
    std::uint64_t engineNs_ = 1'000'000'000;
    std::uint64_t lastHeld_ = 0;
    bool busy_ = false;
    bool keepsMemory_ = false;
    std::function<void()> onList_;
    FakeServer server_;
};

} // namespace vorlix::checker::testing
