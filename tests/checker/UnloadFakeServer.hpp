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

} // namespace vorlix::checker::testing
