#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// The signed update feed: what the server sends, how its signature is checked and how versions
// compare. Pure functions, so the rules are tested without a network.
namespace vorlix::UpdateFeed {

// An Ed25519 public key and a detached signature, in bytes.
inline constexpr std::size_t publicKeyBytes = 32;
inline constexpr std::size_t signatureBytes = 64;
using PublicKey = std::array<unsigned char, publicKeyBytes>;

// The feed is a few hundred bytes; anything past this is not ours and is not read further.
inline constexpr std::size_t maxFeedBytes = 1u << 20;
// Release notes longer than this are cut in the alert, so a long text cannot push its buttons
// off the screen.
inline constexpr std::size_t maxShownNotesCharacters = 2000;

// Standard Base64 (RFC 4648 alphabet) with the exact "=" padding, nothing else: no white space,
// no URL-safe letters, no missing or extra padding, no stray bits after the last byte.
std::optional<std::string> decodeBase64(std::string_view text);

// A version of dot-separated decimal numbers ("1.4.2"); missing trailing parts count as 0.
using Version = std::vector<std::uint64_t>;
std::optional<Version> parseVersion(std::string_view text);
// Numeric, part by part: 1.10 > 1.9 and 1.0 == 1.
std::strong_ordering compareVersions(const Version& a, const Version& b);

// What a verified feed announces.
struct Release {
    std::string version;
    std::string notes;
    std::string downloadPage; // always an https address
    bool operator==(const Release&) const = default;
};

enum class Problem {
    notJson,      // the answer is not JSON at all
    badSignature, // the signature is missing, malformed or does not match the key
    notAFeed,     // JSON, but not a feed of ours (or a signed feed whose fields are unusable)
};

std::string_view toString(Problem problem) noexcept;

// Checks the envelope {"feed": Base64 of the feed's JSON bytes, "signature": Base64 of the
// 64-byte Ed25519 signature of exactly those bytes} against the key, and only then reads the
// feed: {"version": "1.4.2", "notes": "...", "downloadPage": "https://..."}.
std::variant<Release, Problem> verify(std::string_view body, const PublicKey& key);

} // namespace vorlix::UpdateFeed
