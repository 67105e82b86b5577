/*
 * Checks a signed update feed and orders version numbers. The input is a JSON envelope with two
 * Base64 strings: the feed and a detached signature over the decoded feed bytes. Verification
 * decodes both, checks the signature against the given key, and only then parses the inner bytes
 * as a release. Failures come back as a Problem value, and JSON is parsed with exceptions turned
 * off.
 */
#include "VorlixMenuBar/Housekeeping/UpdateFeed.hpp"

#include "VorlixCore/text/Utf8.hpp"

#include <QString>
#include <QUrl>

#include <nlohmann/json.hpp>
#include <sodium.h>

#include <algorithm>
#include <charconv>

namespace vorlix::UpdateFeed {
namespace {

// A version has a handful of parts; a long run of dots is not a version.
constexpr std::size_t maxVersionParts = 8;

bool sodiumReady() {
    // Safe to call again and from any thread; negative only when the library cannot start.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

std::optional<std::string> stringMember(const nlohmann::json& object, const char* name) {
    auto it = object.find(name);
    if (it == object.end() || !it->is_string()) {
        return std::nullopt;
    }
    return it->get<std::string>();
}

bool isHttpsPage(const std::string& address) {
    const QUrl url(QString::fromStdString(address), QUrl::StrictMode);
    return url.isValid() &&
           url.scheme().compare(QStringLiteral("https"), Qt::CaseInsensitive) == 0 &&
           !url.host().isEmpty();
}

// The signed part, read only after its signature matched.
std::variant<Release, Problem> readRelease(const std::string& feedBytes) {
    const auto feed = nlohmann::json::parse(feedBytes, nullptr, false);
    if (feed.is_discarded() || !feed.is_object()) {
        return Problem::notAFeed;
    }
    auto version = stringMember(feed, "version");
    auto page = stringMember(feed, "downloadPage");
    // parseVersion serves only as a check here; the release keeps the version as its original
    // text, which is thus known to parse.
    if (!version || !parseVersion(*version) || !page || !isHttpsPage(*page)) {
        return Problem::notAFeed;
    }
    std::string notes;
    // Notes are optional: without the member they stay empty, but a null or a number there rejects
    // the whole feed.
    if (auto it = feed.find("notes"); it != feed.end()) {
        if (!it->is_string()) {
            return Problem::notAFeed;
        }
        notes = it->get<std::string>();
    }
    return Release{*version, std::move(notes), *page};
}

} // namespace

std::optional<std::string> decodeBase64(std::string_view text) {
    // Four characters carry three bytes, and the extra three cover the rounding down. An
    // 88-character text gets 69 bytes of room and, with its padding, decodes to 64, so the string
    // is cut to the real length afterwards.
    std::string bytes(text.size() / 4 * 3 + 3, '\0');
    std::size_t length = 0;
    // No characters to ignore and no end pointer: the whole text must be Base64, padding
    // included, and the leftover bits of the last group must be zero.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(),
                          text.size(), nullptr, &length, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0) {
        return std::nullopt;
    }
    bytes.resize(length);
    return bytes;
}

// Turns "1.10.2" into {1, 10, 2}. Empty parts fail, so "", "1." and "1..2" are all refused, as is
// a number too large for 64 bits.
std::optional<Version> parseVersion(std::string_view text) {
    Version parts;
    while (true) {
        const std::size_t dot = text.find('.');
        const std::string_view part = text.substr(0, dot);
        std::uint64_t number = 0;
        auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), number);
        // from_chars takes no sign and no spaces; every character must be a digit.
        if (part.empty() || error != std::errc() || end != part.data() + part.size()) {
            return std::nullopt;
        }
        parts.push_back(number);
        // Tested after the push, so eight parts pass and the ninth ends the parse.
        if (parts.size() > maxVersionParts) {
            return std::nullopt;
        }
        if (dot == std::string_view::npos) {
            return parts;
        }
        text.remove_prefix(dot + 1);
    }
}

std::strong_ordering compareVersions(const Version& a, const Version& b) {
    const std::size_t count = std::max(a.size(), b.size());
    for (std::size_t i = 0; i < count; ++i) {
        // Missing parts count as zero, so 1.2 equals 1.2.0 although the lists differ in length.
        // Parts compare as numbers, which puts 1.10 after 1.9.
        const std::uint64_t left = i < a.size() ? a[i] : 0;
        const std::uint64_t right = i < b.size() ? b[i] : 0;
        if (left != right) {
            return left <=> right;
        }
    }
    return std::strong_ordering::equal;
}

std::string_view toString(Problem problem) noexcept {
    switch (problem) {
    case Problem::notJson:
        return "notJson";
    case Problem::badSignature:
        return "badSignature";
    case Problem::notAFeed:
        return "notAFeed";
    }
    return "notAFeed";
}

std::variant<Release, Problem> verify(std::string_view body, const PublicKey& key) {
    // The size limit comes before any parsing or decoding, so an oversized body costs no further
    // work.
    if (body.size() > maxFeedBytes) {
        return Problem::notAFeed;
    }
    const auto envelope = nlohmann::json::parse(body, nullptr, false);
    if (envelope.is_discarded()) {
        // Reported only for the envelope; signed bytes inside it that fail to parse as JSON give
        // notAFeed.
        return Problem::notJson;
    }
    if (!envelope.is_object()) {
        return Problem::notAFeed;
    }
    const auto feedText = stringMember(envelope, "feed");
    const auto signatureText = stringMember(envelope, "signature");
    if (!feedText) {
        return Problem::notAFeed;
    }
    const auto feedBytes = decodeBase64(*feedText);
    if (!feedBytes) {
        return Problem::notAFeed;
    }
    const auto signature = signatureText ? decodeBase64(*signatureText) : std::nullopt;
    // A signature that is absent, undecodable or of the wrong length ends here, as does a library
    // that cannot start. The length must be checked first, because the verify call takes no
    // signature size and reads a fixed number of bytes.
    if (!signature || signature->size() != signatureBytes || !sodiumReady()) {
        return Problem::badSignature;
    }
    // The signature covers the decoded bytes, not their Base64 text or the envelope around them,
    // so nothing else in the envelope may be relied on.
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature->data()),
                                    reinterpret_cast<const unsigned char*>(feedBytes->data()),
                                    feedBytes->size(), key.data()) != 0) {
        return Problem::badSignature;
    }
    // The signature has matched by now, so bad UTF-8 counts as a malformed feed.
    if (!isValidUtf8(*feedBytes)) {
        return Problem::notAFeed;
    }
    return readRelease(*feedBytes);
}

} // namespace vorlix::UpdateFeed
