#pragma once

#include "VorlixCore/Expected.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// What `vorlix serve --listen ADDR:PORT --token-file FILE` needs before it opens a socket off the
// loopback: the address, and a token that only its user can read.
namespace vorlix::checker::BearerToken {

// The token of the file: its text without the white space around it, as Prometheus reads a
// credentials_file. A sentence when the file is not the user's own regular file, can be read or
// written by the group or others, is empty, larger than a token or holds more than one word.
Expected<std::string> read(const std::filesystem::path& file);

struct ListenAddress {
    std::string address{};
    int port = 0;

    bool operator==(const ListenAddress&) const = default;
};

// "192.168.1.20:9280": an IPv4 address in dotted form and a port (0: any free one). A sentence
// otherwise.
Expected<ListenAddress> parseListen(std::string_view text);

} // namespace vorlix::checker::BearerToken
