/*
 * Reads a bearer token from a private file and parses a listen address, each giving either the
 * value or a sentence for the user. read() opens the file first, judges the open descriptor by
 * type, owner, mode and size, and only then takes the bytes, which are trimmed and checked last.
 * parseListen() works on text alone and opens no socket.
 */
#include "vorlix/dashboard/BearerToken.hpp"

#include "VorlixCore/text/Utf8.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vorlix::checker::BearerToken {
namespace {

// A token is a few dozen characters; anything larger is not one.
constexpr std::size_t maxTokenBytes = 4096;

// Closes the descriptor on every way out of read(), including the early refusals.
struct FileCloser {
    int fd;
    ~FileCloser() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

} // namespace

Expected<std::string> read(const std::filesystem::path& file) {
    const std::string name = file.string();
    // No symbolic link is followed and the checks are made on the file that was opened, so the
    // file cannot be swapped between the check and the read.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, so the type check below
    // gets to refuse it.
    if (fd < 0) {
        return Unexpected("cannot open the token file " + name + ": " + std::strerror(errno));
    }
    FileCloser closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        return Unexpected("the token file " + name + " is not a regular file");
    }
    if (info.st_uid != ::geteuid()) {
        return Unexpected("the token file " + name +
                          " belongs to another user; it must be this user's own file");
    }
    // Modes 0600 and 0400 pass; 0640 is refused because of its group read bit.
    if ((info.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH)) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%03o", static_cast<unsigned>(info.st_mode & 0777));
        return Unexpected("the token file " + name + " can be read or written by others (mode " +
                          mode + "); make it private with chmod 600 " + name);
    }
    // Checked before the buffer is allocated, so the file's size cannot ask for more than 4096
    // bytes.
    if (static_cast<std::size_t>(info.st_size) > maxTokenBytes) {
        return Unexpected("the token file " + name + " is larger than a token");
    }
    std::string text(static_cast<std::size_t>(info.st_size), '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    // A file that shrank after fstat() yields fewer bytes; cutting the unused zeros keeps them out
    // of the token.
    text.resize(got);
    const std::string token(trimWhitespace(text));
    if (token.empty()) {
        return Unexpected("the token file " + name + " is empty; put a long random token in it");
    }
    for (char c : token) {
        const auto byte = static_cast<unsigned char>(c);
        // Trimming has removed the outer white space, so a space found here is an inner one: "abc
        // def" is refused.
        if (byte <= 0x20 || byte >= 0x7f) {
            return Unexpected("the token file " + name +
                              " must hold one word of printable ASCII characters");
        }
    }
    return token;
}

Expected<ListenAddress> parseListen(std::string_view text) {
    // Splitting at the last colon turns "::1:9280" into "::1" and "9280"; inet_pton() then refuses
    // the address as not IPv4.
    const std::size_t colon = text.rfind(':');
    const std::string sentence = "--listen wants ADDRESS:PORT, an IPv4 address and a port such "
                                 "as 192.168.1.20:9280, not \"" +
                                 std::string(text) + "\"";
    if (colon == std::string_view::npos) {
        return Unexpected(sentence);
    }
    ListenAddress listen;
    listen.address = std::string(text.substr(0, colon));
    const std::string_view port = text.substr(colon + 1);
    in_addr parsed{};
    if (::inet_pton(AF_INET, listen.address.c_str(), &parsed) != 1 || port.empty() ||
        port.size() > 5) {
        return Unexpected(sentence);
    }
    const auto result = std::from_chars(port.data(), port.data() + port.size(), listen.port);
    // The end pointer catches trailing text such as "80x", and the range catches "-1" and "70000",
    // which parse as numbers.
    if (result.ec != std::errc() || result.ptr != port.data() + port.size() || listen.port < 0 ||
        listen.port > 65535) {
        return Unexpected(sentence);
    }
    return listen;
}

} // namespace vorlix::checker::BearerToken
