#include "VorlixMenuBar/DashboardProbe.hpp"

#include "VorlixCore/Utf8.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace vorlix {

std::string DashboardEndpoint::pageUrl() const {
    return "http://" + host + ":" + std::to_string(port);
}

namespace DashboardProbe {
namespace {

constexpr std::size_t maxHeadBytes = 64u << 10;

class Socket {
public:
    Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {}
    ~Socket() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    int fd() const { return fd_; }

private:
    int fd_;
};

// Waits until the socket is ready for `events`; false on time-out or error.
bool waitFor(int fd, short events, std::chrono::milliseconds timeout) {
    pollfd entry{fd, events, 0};
    for (;;) {
        int n = ::poll(&entry, 1, static_cast<int>(timeout.count()));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        return n > 0;
    }
}

bool connectTo(const Socket& socket, const DashboardEndpoint& endpoint,
               std::chrono::milliseconds timeout) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(endpoint.port);
    if (::inet_pton(AF_INET, endpoint.host.c_str(), &address.sin_addr) != 1) {
        return false;
    }
    if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        return true;
    }
    if (errno != EINPROGRESS || !waitFor(socket.fd(), POLLOUT, timeout)) {
        return false;
    }
    int error = 0;
    socklen_t length = sizeof error;
    return ::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

bool sendAll(const Socket& socket, std::string_view data, std::chrono::milliseconds timeout) {
    while (!data.empty()) {
        ssize_t n = ::send(socket.fd(), data.data(), data.size(), MSG_NOSIGNAL);
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!waitFor(socket.fd(), POLLOUT, timeout)) {
                return false;
            }
        } else {
            return false;
        }
    }
    return true;
}

// Reads the answer as it arrives; each wait for more bytes is bounded by the time-out.
class Reader {
public:
    Reader(const Socket& socket, std::chrono::milliseconds timeout)
        : socket_(socket), timeout_(timeout) {}

    // Appends what the peer sends next; false at the end of the stream or on failure.
    bool fill() {
        char chunk[16384];
        for (;;) {
            ssize_t n = ::recv(socket_.fd(), chunk, sizeof chunk, 0);
            if (n > 0) {
                buffer_.append(chunk, static_cast<std::size_t>(n));
                return true;
            }
            if (n == 0) {
                ended_ = true;
                return false;
            }
            if (errno == EINTR) {
                continue;
            }
            if ((errno == EAGAIN || errno == EWOULDBLOCK) &&
                waitFor(socket_.fd(), POLLIN, timeout_)) {
                continue;
            }
            failed_ = true;
            return false;
        }
    }

    // The text up to (without) the first `delimiter`, consumed with it; none when the stream
    // ends first or the text would exceed `limit`.
    std::optional<std::string> takeUntil(std::string_view delimiter, std::size_t limit) {
        for (;;) {
            if (std::size_t at = buffer_.find(delimiter, consumed_); at != std::string::npos) {
                std::string part = buffer_.substr(consumed_, at - consumed_);
                consumed_ = at + delimiter.size();
                return part;
            }
            if (buffer_.size() - consumed_ > limit || !fill()) {
                return std::nullopt;
            }
        }
    }

    // Exactly `count` bytes; none when the stream ends first.
    std::optional<std::string> take(std::size_t count) {
        while (buffer_.size() - consumed_ < count) {
            if (!fill()) {
                return std::nullopt;
            }
        }
        std::string part = buffer_.substr(consumed_, count);
        consumed_ += count;
        return part;
    }

    // Everything up to the end of the stream; none on failure or past `limit`.
    std::optional<std::string> takeRest(std::size_t limit) {
        while (!ended_) {
            if (buffer_.size() - consumed_ > limit) {
                return std::nullopt;
            }
            if (!fill() && failed_) {
                return std::nullopt;
            }
        }
        if (buffer_.size() - consumed_ > limit) {
            return std::nullopt;
        }
        std::string part = buffer_.substr(consumed_);
        consumed_ = buffer_.size();
        return part;
    }

private:
    const Socket& socket_;
    std::chrono::milliseconds timeout_;
    std::string buffer_;
    std::size_t consumed_ = 0;
    bool ended_ = false;
    bool failed_ = false;
};

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

template <typename Number> std::optional<Number> parseNumber(std::string_view text, int base = 10) {
    Number value{};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

struct Head {
    int status = 0;
    std::optional<std::size_t> contentLength;
    bool chunked = false;
};

// "HTTP/1.1 200 OK" followed by header lines.
std::optional<Head> parseHead(std::string_view text) {
    std::size_t lineEnd = text.find("\r\n");
    std::string_view statusLine = text.substr(0, lineEnd);
    if (!statusLine.starts_with("HTTP/")) {
        return std::nullopt;
    }
    std::size_t space = statusLine.find(' ');
    if (space == std::string_view::npos || statusLine.size() < space + 4 ||
        (statusLine.size() > space + 4 && statusLine[space + 4] != ' ')) {
        return std::nullopt;
    }
    std::optional<int> status = parseNumber<int>(statusLine.substr(space + 1, 3));
    if (!status || *status < 100) {
        return std::nullopt;
    }
    Head head;
    head.status = *status;
    while (lineEnd != std::string_view::npos) {
        text.remove_prefix(lineEnd + 2);
        lineEnd = text.find("\r\n");
        std::string_view line = text.substr(0, lineEnd);
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            continue;
        }
        std::string_view name = line.substr(0, colon);
        std::string_view value = trimSpacesAndTabs(line.substr(colon + 1));
        if (equalsIgnoringCase(name, "Content-Length")) {
            std::optional<std::size_t> length = parseNumber<std::size_t>(value);
            if (!length) {
                return std::nullopt;
            }
            head.contentLength = length;
        } else if (equalsIgnoringCase(name, "Transfer-Encoding")) {
            // Only the last coding decides whether the body is chunked.
            std::size_t comma = value.rfind(',');
            std::string_view last = trimSpacesAndTabs(
                comma == std::string_view::npos ? value : value.substr(comma + 1));
            head.chunked = equalsIgnoringCase(last, "chunked");
        }
    }
    return head;
}

std::optional<std::string> readChunkedBody(Reader& reader) {
    std::string body;
    for (;;) {
        std::optional<std::string> sizeLine = reader.takeUntil("\r\n", maxHeadBytes);
        if (!sizeLine) {
            return std::nullopt;
        }
        std::string_view sizeText = *sizeLine;
        sizeText = trimSpacesAndTabs(sizeText.substr(0, sizeText.find(';')));
        std::optional<std::size_t> size = parseNumber<std::size_t>(sizeText, 16);
        if (!size || *size > maxBodyBytes - body.size()) {
            return std::nullopt;
        }
        if (*size == 0) {
            // Trailer fields end with an empty line; their content is of no interest.
            for (;;) {
                std::optional<std::string> trailer = reader.takeUntil("\r\n", maxHeadBytes);
                if (!trailer) {
                    return std::nullopt;
                }
                if (trailer->empty()) {
                    return body;
                }
            }
        }
        std::optional<std::string> data = reader.take(*size);
        std::optional<std::string> end = reader.take(2);
        if (!data || !end || *end != "\r\n") {
            return std::nullopt;
        }
        body += *data;
    }
}

std::optional<HttpAnswer> fetch(const DashboardEndpoint& endpoint,
                                std::chrono::milliseconds timeout) {
    Socket socket;
    if (socket.fd() < 0 || !connectTo(socket, endpoint, timeout)) {
        return std::nullopt;
    }
    std::string request = "GET " + endpoint.statusPath + " HTTP/1.1\r\nHost: " + endpoint.host +
                          ":" + std::to_string(endpoint.port) +
                          "\r\nAccept: */*\r\nUser-Agent: Vorlix\r\nConnection: close\r\n\r\n";
    if (!sendAll(socket, request, timeout)) {
        return std::nullopt;
    }
    Reader reader(socket, timeout);
    std::optional<Head> head;
    // Interim (1xx) answers precede the real one.
    do {
        std::optional<std::string> headText = reader.takeUntil("\r\n\r\n", maxHeadBytes);
        if (!headText || !(head = parseHead(*headText))) {
            return std::nullopt;
        }
    } while (head->status < 200);

    HttpAnswer answer;
    answer.status = head->status;
    std::optional<std::string> body;
    if (head->status == 204 || head->status == 304) {
        body = std::string();
    } else if (head->chunked) {
        body = readChunkedBody(reader);
    } else if (head->contentLength) {
        if (*head->contentLength > maxBodyBytes) {
            return std::nullopt;
        }
        body = reader.take(*head->contentLength);
    } else {
        body = reader.takeRest(maxBodyBytes);
    }
    if (!body) {
        return std::nullopt;
    }
    answer.body = std::move(*body);
    return answer;
}

// The result of one probe, shared by the waiting caller and the worker.
struct ProbeMark {
    std::mutex mutex;
    std::condition_variable completed;
    bool done = false;
    bool healthy = false;
};

} // namespace

std::optional<HttpAnswer> get(const DashboardEndpoint& endpoint,
                              std::chrono::milliseconds timeout) noexcept {
    try {
        return fetch(endpoint, timeout);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    } catch (const std::length_error&) {
        return std::nullopt;
    }
}

bool isReadyAnswer(const HttpAnswer& answer) noexcept {
    return answer.status == 200 && isValidUtf8(answer.body) &&
           answer.body.find(readyMarker) != std::string::npos;
}

bool looksHealthy(const DashboardEndpoint& endpoint) {
    auto mark = std::make_shared<ProbeMark>();
    try {
        std::thread([mark, endpoint] {
            std::optional<HttpAnswer> answer = get(endpoint, requestTimeout);
            bool healthy = answer && isReadyAnswer(*answer);
            {
                std::lock_guard lock(mark->mutex);
                mark->healthy = healthy;
                mark->done = true;
            }
            mark->completed.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        return false;
    }
    std::unique_lock lock(mark->mutex);
    mark->completed.wait_for(lock, completionWait, [&] { return mark->done; });
    return mark->healthy;
}

} // namespace DashboardProbe

} // namespace vorlix
