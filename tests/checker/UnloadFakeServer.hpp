#pragma once

// A small HTTP server of the test's own on the loopback, on a port the system picks, that records
// every request it gets (method, path, body) before it answers. Handlers are added before
// start(); anything else is recorded and answered 404.

#include <httplib.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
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

class FakeServer {
public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    FakeServer() = default;
    ~FakeServer() {
        releaseHangs();
        server_.stop();
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    void get(const std::string& path, Handler handler) {
        server_.Get(path, recording(std::move(handler)));
    }
    void post(const std::string& path, Handler handler) {
        server_.Post(path, recording(std::move(handler)));
    }
    // Answers `body` as JSON.
    void getJson(const std::string& path, std::string body, int status = 200) {
        get(path, [body = std::move(body), status](const auto&, httplib::Response& res) {
            res.status = status;
            res.set_content(body, "application/json");
        });
    }
    void postJson(const std::string& path, std::string body, int status = 200) {
        post(path, [body = std::move(body), status](const auto&, httplib::Response& res) {
            res.status = status;
            res.set_content(body, "application/json");
        });
    }
    // Answers only when the test ends: a server that has stopped answering.
    Handler hang() {
        return [this](const auto&, httplib::Response& res) {
            std::unique_lock<std::mutex> lock(mutex_);
            released_.wait(lock, [this] { return hangsReleased_; });
            res.set_content("{}", "application/json");
        };
    }

    // Listens on 127.0.0.1; the port.
    int start() {
        auto unknown = recording([](const auto&, httplib::Response& res) { res.status = 404; });
        server_.Get(".*", unknown);
        server_.Post(".*", unknown);
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        return port_;
    }
    int port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

    std::vector<SeenRequest> requests() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

private:
    httplib::Server::Handler recording(Handler handler) {
        return [this, handler = std::move(handler)](const httplib::Request& req,
                                                    httplib::Response& res) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                requests_.push_back({req.method, req.path, req.body});
            }
            handler(req, res);
        };
    }

    void releaseHangs() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            hangsReleased_ = true;
        }
        released_.notify_all();
    }

    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable released_;
    bool hangsReleased_ = false;
    std::vector<SeenRequest> requests_;
};

} // namespace vorlix::checker::testing
