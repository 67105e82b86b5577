/*
 * Turns the checker's files and the machine's current figures into a Prometheus or OpenMetrics
 * text exposition. gather() does the reading and puts heat state, side files, live load, pressure,
 * counters and running servers into one Snapshot. render() works from that Snapshot alone and
 * writes family after family through Exposition, where family() must come before the samples it
 * heads. A figure held as an empty optional gets no sample instead of a zero. negotiate() picks
 * the format from an Accept header, and contentType() has to be asked for the same format as
 * render().
 */
#include "vorlix/dashboard/Metrics.hpp"

#include "VorlixCore/state/ProtectionFiles.hpp"
#include "VorlixCore/status/ObserveOnly.hpp"
#include "VorlixCore/system/HostInfo.hpp"
#include "VorlixCore/system/ListedTargets.hpp"
#include "VorlixCore/system/LiveMetricsSampler.hpp"
#include "VorlixCore/system/SystemFile.hpp"
#include "VorlixCore/text/Utf8.hpp"
#include "vorlix/check/Measurements.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <strings.h>

namespace vorlix::checker::Metrics {
namespace {

namespace fs = std::filesystem;

// The shortest text that reads back as the same double, in the spelling both formats take for
// the values without digits. Locale-free.
std::string number(double value) {
    // to_chars would write "nan" and "inf", so the special values are spelled out before it is
    // reached.
    if (std::isnan(value)) {
        return "NaN";
    }
    if (std::isinf(value)) {
        return value > 0 ? "+Inf" : "-Inf";
    }
    char text[32];
    // Whole numbers (counts, bytes) in full rather than as "8e+09".
    if (value == std::floor(value) && std::fabs(value) < 1e15) {
        // The bound of 1e15 keeps the cast within 64 bits and the value exact, since doubles hold
        // whole numbers exactly up to 2^53, about 9e15. So 8589934592.0 prints as "8589934592",
        // while 1e15 itself goes on below and prints as "1e+15".
        const auto result =
            std::to_chars(text, text + sizeof text, static_cast<std::int64_t>(value));
        return std::string(text, result.ptr);
    }
    // The shortest form of a double needs about 24 characters at most, so 32 bytes suffice and the
    // result's error code is not looked at.
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

// Empty both for a missing stamp and for one that does not parse; the callers then write no
// sample.
std::optional<RelativeTime::Instant> instantOf(const std::optional<std::string>& iso) {
    return iso ? RelativeTime::dateFromISO(*iso) : std::nullopt;
}

double epochSeconds(const RelativeTime::Instant& instant) {
    // The fraction is in nanoseconds: 1700000000 s and 500000000 ns give 1700000000.5.
    return static_cast<double>(instant.seconds.time_since_epoch().count()) +
           static_cast<double>(instant.fraction.count()) / 1e9;
}

std::optional<double> epochSeconds(const std::optional<std::string>& iso) {
    std::optional<RelativeTime::Instant> instant = instantOf(iso);
    return instant ? std::optional<double>(epochSeconds(*instant)) : std::nullopt;
}

// Seconds from `since` to now, never below zero; taken apart into whole seconds and the
// fraction, since a double of seconds since the epoch keeps only about a microsecond.
double secondsSince(const RelativeTime::Instant& since, RelativeTime::TimePoint now) {
    // A stamp from the future, as after the clock was set back, counts as 0 seconds ago.
    return std::max(0.0, RelativeTime::secondsBetween(since, RelativeTime::Instant::from(now)));
}

using Labels = std::vector<std::pair<std::string_view, std::string>>;

// Builds the exposition text piece by piece. family() sets the name that the following sample()
// calls write, so a family's samples must be finished before the next head is begun. Names and
// help texts go in unescaped and must therefore hold no line breaks.
class Exposition {
public:
    // The 16 KiB are a head start against regrowing, not a limit.
    explicit Exposition(Format format) : format_(format) { text_.reserve(16 * 1024); }

    // A family's head. Counters are named without "_total" here: the text format's TYPE names
    // the samples ("x_total"), OpenMetrics' names the family ("x").
    void family(std::string_view name, std::string_view type, std::string_view help) {
        name_ = std::string(name);
        if (type == "counter") {
            // For "vorlix_eases" the samples read "vorlix_eases_total" in both formats; the HELP
            // and TYPE lines say "vorlix_eases_total" in the text format and "vorlix_eases" in
            // OpenMetrics.
            sampleName_ = name_ + "_total";
            if (format_ == Format::text) {
                name_ = sampleName_;
            }
        } else {
            sampleName_ = name_;
        }
        text_ += "# HELP ";
        text_ += name_;
        text_ += ' ';
        text_ += help;
        text_ += "\n# TYPE ";
        text_ += name_;
        text_ += ' ';
        text_ += type;
        text_ += '\n';
    }

    // Label values must come through labelValue() already.
    void sample(const Labels& labels, double value) {
        // Labels resource and level with the value 0.125 give a line ending in
        // {resource="cpu",level="some"} 0.125; without labels the braces are left out too. No
        // timestamp is written, so the sample counts for the time of the scrape.
        text_ += sampleName_;
        if (!labels.empty()) {
            text_ += '{';
            for (std::size_t i = 0; i < labels.size(); ++i) {
                if (i > 0) {
                    text_ += ',';
                }
                text_ += labels[i].first;
                text_ += "=\"";
                text_ += labels[i].second;
                text_ += '"';
            }
            text_ += '}';
        }
        text_ += ' ';
        text_ += number(value);
        text_ += '\n';
    }
    void sample(double value) { sample({}, value); }

    // A sample of the family under a suffix: a histogram's "_bucket", "_sum" and "_count".
    void sampleSuffixed(std::string_view suffix, const Labels& labels, double value) {
        // Lends sampleName_ the longer name for one line and then puts the family's own back.
        // Otherwise the next suffix would be added to "vorlix_relief_seconds_bucket" instead of
        // "vorlix_relief_seconds".
        const std::string name = std::move(sampleName_);
        sampleName_ = name + std::string(suffix);
        sample(labels, value);
        sampleName_ = name;
    }

    Format format() const { return format_; }

    std::string finish() {
        if (format_ == Format::openMetrics) {
            // OpenMetrics requires this mark as the last line; it lets a scraper tell a whole
            // reply from a cut one.
            text_ += "# EOF\n";
        }
        // Moves the text out, so finish() has to be the last call on the object.
        return std::move(text_);
    }

private:
    Format format_;
    std::string text_;
    // The name on the HELP and TYPE lines, while sampleName_ is the one on the samples; the two
    // differ for OpenMetrics counters.
    std::string name_;
    std::string sampleName_;
};

// What the files say of one server.
struct Server {
    std::string label;
    bool running = false;
    bool held = false;
    bool slowed = false;
    bool notEased = false;
    // Empty when the server is not held or when none of its stamps could be read; the held time
    // then has no sample.
    std::optional<RelativeTime::Instant> heldSince;
};

// Merges the sources by label. The known servers are seeded with their flags off, so they are
// listed even when idle; other labels get an entry when first met. One server can carry several
// flags at once.
std::vector<Server> serversOf(const Snapshot& snapshot) {
    std::map<std::string, Server> byLabel;
    for (std::string_view known : ListedTargets::knownLabels) {
        byLabel[std::string(known)].label = std::string(known);
    }
    if (snapshot.state) {
        for (const PausedEntry& entry : snapshot.state->paused) {
            // operator[] creates the entry for a label not met before, with its label field still
            // empty, hence the assignment that follows. The three loops below do the same.
            Server& server = byLabel[entry.label];
            server.label = entry.label;
            server.held = true;
            // A server with several held processes is held since the first of them.
            if (std::optional<RelativeTime::Instant> since =
                    RelativeTime::dateFromISO(entry.pausedAt)) {
                // Entries paused at 10:00:05 and 10:00:02 give 10:00:02. A stamp that does not
                // parse is passed over and leaves the earlier result standing.
                server.heldSince = server.heldSince ? std::min(*server.heldSince, *since) : *since;
            }
        }
        for (const EaseNote& note : snapshot.state->easeNotes) {
            Server& server = byLabel[note.label];
            server.label = note.label;
            server.notEased = true;
        }
    }
    for (const std::string& label : snapshot.slowed) {
        Server& server = byLabel[label];
        server.label = label;
        server.slowed = true;
    }
    for (const std::string& label : snapshot.running) {
        Server& server = byLabel[label];
        server.label = label;
        server.running = true;
    }
    std::vector<Server> servers;
    // The known servers first, in their own order, so that they are never the ones left out.
    for (std::string_view known : ListedTargets::knownLabels) {
        // The result of find() is used unchecked: the seeding above put the label there, provided
        // knownLabels holds no duplicates. The entry is erased after the move so that the loop
        // below does not list it again.
        auto found = byLabel.find(std::string(known));
        servers.push_back(std::move(found->second));
        byLabel.erase(found);
    }
    // Then those held, then those slowed: when some must be left out, the ones the alerts are
    // about stay.
    const std::size_t known = servers.size();
    for (auto& [label, server] : byLabel) {
        servers.push_back(std::move(server));
    }
    // Sorts just the part after the known servers, descending by (held, slowed): both, held alone,
    // slowed alone, neither. A stable sort leaves equals in the map's order by label, so the same
    // input gives the same order at the next scrape.
    std::stable_sort(servers.begin() + static_cast<std::ptrdiff_t>(known), servers.end(),
                     [](const Server& a, const Server& b) {
                         return std::pair(a.held, a.slowed) > std::pair(b.held, b.slowed);
                     });
    return servers;
}

// Only the command lines are read, of every user's processes: a system service's server runs
// as a user of its own, and the serving form tells a server from a client of the same name.
std::set<std::string> runningServers(const fs::path& procRoot) {
    // Built on the first call and reused by later ones; C++ makes the initialisation of a
    // function's static thread-safe.
    static const std::vector<ListedTargets::ServingMatcher> listed = [] {
        std::vector<ListedTargets::ServingMatcher> matchers;
        for (std::string_view label : ListedTargets::knownLabels) {
            matchers.emplace_back(label);
        }
        return matchers;
    }();
    std::set<std::string> running;
    // The loop goes on after a match, so one command line can count for several labels, while
    // several processes of one server collapse into a single entry of the set.
    for (const ProcessInfo& line : ProcessTable::commandLines(procRoot, std::nullopt)) {
        for (const ListedTargets::ServingMatcher& matcher : listed) {
            if (matcher.matches(line)) {
                running.insert(matcher.label());
            }
        }
    }
    return running;
}

std::string kindOf(std::string_view label) {
    // Folding unlisted labels into "other" keeps the values of the kind label bounded, however
    // many different servers turn up.
    return ListedTargets::isKnown(label) ? std::string(label) : std::string("other");
}

void appendPressure(Exposition& out, const std::vector<PressureFigures>& pressure) {
    // The two families take a loop each because a family's samples must stand together under its
    // head. The averages are percentages, so 12.5 becomes 0.125.
    out.family("vorlix_pressure_avg10_ratio", "gauge",
               "Share of the last ten seconds in which some or all tasks stalled on the "
               "resource (the kernel's pressure stall information).");
    for (const PressureFigures& figures : pressure) {
        const std::string resource = labelValue(figures.resource);
        if (figures.someAvg10Pct) {
            out.sample({{"resource", resource}, {"level", "some"}}, *figures.someAvg10Pct / 100.0);
        }
        if (figures.fullAvg10Pct) {
            out.sample({{"resource", resource}, {"level", "full"}}, *figures.fullAvg10Pct / 100.0);
        }
    }
    out.family("vorlix_pressure_stalled_seconds", "counter",
               "Time in which some or all tasks stalled on the resource since boot.");
    for (const PressureFigures& figures : pressure) {
        const std::string resource = labelValue(figures.resource);
        if (figures.someTotalUs) {
            // Microseconds to seconds: 2500000 becomes 2.5.
            out.sample({{"resource", resource}, {"level", "some"}}, *figures.someTotalUs / 1e6);
        }
        if (figures.fullTotalUs) {
            out.sample({{"resource", resource}, {"level", "full"}}, *figures.fullTotalUs / 1e6);
        }
    }
}

void appendServers(Exposition& out, const Snapshot& snapshot) {
    const std::vector<Server> servers = serversOf(snapshot);
    std::size_t running = 0;
    std::size_t held = 0;
    std::size_t slowed = 0;
    std::size_t notEased = 0;
    // Counted over the whole list, before the cut below, so these totals also cover servers that
    // get no series of their own.
    for (const Server& server : servers) {
        running += server.running ? 1 : 0;
        held += server.held ? 1 : 0;
        slowed += server.slowed ? 1 : 0;
        notEased += server.notEased ? 1 : 0;
    }
    // Labels as written: two labels that differ only past the cut, or only in bytes that are
    // not UTF-8, would be one series twice, which a scraper rejects; the first one stays.
    std::vector<std::pair<const Server*, std::string>> shown;
    // Holds the labels after cutting and escaping, since it is in that form that they must be
    // unique. shown keeps pointers into servers, so that vector must stay unchanged from here on.
    std::set<std::string> seen;
    std::size_t omitted = 0;
    for (const Server& server : servers) {
        if (shown.size() >= maxServers) {
            // Adds the rest of the list in one go, less the duplicates already counted. With a
            // limit of 3, five servers and one duplicate among the first four, 5 - 3 - 1 adds 1 to
            // the 1 already there, and 3 shown plus 2 omitted make 5.
            omitted += servers.size() - shown.size() - omitted;
            break;
        }
        std::string label = labelValue(server.label);
        if (!seen.insert(label).second) {
            ++omitted;
            continue;
        }
        shown.emplace_back(&server, std::move(label));
    }

    out.family("vorlix_servers", "gauge",
               "Listed AI servers that run, and those the checker holds, slows or cannot ease.");
    // The states overlap, as a server can be slowed and running at once, so the four numbers do
    // not add up to a count of servers.
    out.sample({{"state", "running"}}, static_cast<double>(running));
    out.sample({{"state", "held"}}, static_cast<double>(held));
    out.sample({{"state", "slowed"}}, static_cast<double>(slowed));
    out.sample({{"state", "not_eased"}}, static_cast<double>(notEased));

    out.family("vorlix_server_state", "gauge",
               "1 when the listed server is in the state: running (its serving processes run, "
               "eased or not), held (frozen or stopped), slowed (lower CPU and I/O weight) or "
               "not_eased (running, but it cannot be eased).");
    // label was escaped when shown was filled and must not pass through labelValue() again, or its
    // backslashes would double. A state that does not hold is written as 0, so that its series
    // goes on instead of vanishing.
    for (const auto& [server, label] : shown) {
        const std::string kind = labelValue(kindOf(server->label));
        out.sample({{"kind", kind}, {"label", label}, {"state", "running"}},
                   server->running ? 1 : 0);
        out.sample({{"kind", kind}, {"label", label}, {"state", "held"}}, server->held ? 1 : 0);
        out.sample({{"kind", kind}, {"label", label}, {"state", "slowed"}}, server->slowed ? 1 : 0);
        out.sample({{"kind", kind}, {"label", label}, {"state", "not_eased"}},
                   server->notEased ? 1 : 0);
    }

    out.family("vorlix_server_held_seconds", "gauge",
               "How long the listed server has been held, since its first held process was.");
    for (const auto& [server, label] : shown) {
        // A held server whose stamps could not be read still shows as held in the family above,
        // but has no duration here.
        if (server->held && server->heldSince) {
            out.sample({{"kind", labelValue(kindOf(server->label))}, {"label", label}},
                       secondsSince(*server->heldSince, snapshot.now));
        }
    }

    out.family("vorlix_metrics_servers_omitted", "gauge",
               "Servers left out of the per-server families to keep the exposition small.");
    out.sample(static_cast<double>(omitted));
}

void appendByKind(Exposition& out, std::string_view name, std::string_view help,
                  const EventCounters::ByKind& counts) {
    out.family(name, "counter", help);
    // Kinds and counts are matched by index, so the two arrays must keep the same order. A kind
    // without events is written as 0, which gives rate queries a starting point.
    for (std::size_t i = 0; i < EventCounters::kinds.size(); ++i) {
        out.sample({{"kind", std::string(EventCounters::kinds[i])}},
                   static_cast<double>(counts.counts[i]));
    }
}

// A bucket's bound as OpenMetrics spells it ("5.0"); the text format takes it as it is.
std::string bound(double value, Format format) {
    // A bound of 5 prints as "5" and becomes "5.0" for OpenMetrics; 0.5 already has its point and
    // is left alone, as is a number with an exponent.
    std::string text = number(value);
    if (format == Format::openMetrics && text.find_first_of(".eE") == std::string::npos) {
        text += ".0";
    }
    return text;
}

// These figures come from the event counters and not from the heat state, so they are written even
// when the state could not be read.
void appendCounters(Exposition& out, const EventCounters::Counts& counts) {
    appendByKind(out, "vorlix_eases",
                 "Times the checker slowed a listed server (lower CPU and I/O weight), by kind.",
                 counts.eases);
    appendByKind(out, "vorlix_holds",
                 "Times the checker held a listed server (froze or stopped it), by kind.",
                 counts.holds);
    appendByKind(out, "vorlix_releases",
                 "Times the checker let a listed server go back to full speed, by kind.",
                 counts.releases);
    appendByKind(
        out, "vorlix_unloads",
        "Times a listed server dropped its loaded models when asked to unload them, by kind.",
        counts.unloads);
    out.family("vorlix_held_seconds", "counter",
               "Seconds the listed servers were held, in all, counted when each hold ends.");
    out.sample(counts.heldSeconds);

    out.family("vorlix_relief_seconds", "histogram",
               "Seconds from an overload's first overloaded check to the first check that slowed "
               "or held a listed server for it.");
    // The exposition wants a bucket to include the smaller ones, so the stored counts are summed
    // on the way out: 2, 1, 0 become 2, 3, 3.
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < EventCounters::reliefBounds.size(); ++i) {
        cumulative += counts.reliefBuckets[i];
        out.sampleSuffixed("_bucket", {{"le", bound(EventCounters::reliefBounds[i], out.format())}},
                           static_cast<double>(cumulative));
    }
    // The format requires the +Inf bucket to equal _count, so both take their value from
    // reliefCount().
    out.sampleSuffixed("_bucket", {{"le", "+Inf"}}, static_cast<double>(counts.reliefCount()));
    out.sampleSuffixed("_sum", {}, counts.reliefSeconds);
    out.sampleSuffixed("_count", {}, static_cast<double>(counts.reliefCount()));
}

void appendGpus(Exposition& out, const std::vector<GpuFigures>& gpus,
                const std::vector<Snapshot::GpuServer>& servers) {
    // Without a GPU these families are left out altogether, heads included.
    if (gpus.empty()) {
        return;
    }
    out.family("vorlix_gpu_busy_ratio", "gauge", "Share of time the GPU was busy.");
    // One loop per figure rather than per GPU, again to keep a family together. A GPU with an
    // unknown figure is skipped in that family but can still appear in the others.
    for (const GpuFigures& gpu : gpus) {
        if (gpu.busyRatio) {
            out.sample({{"gpu", labelValue(gpu.gpu)}}, *gpu.busyRatio);
        }
    }
    out.family("vorlix_gpu_memory_used_bytes", "gauge", "GPU memory in use.");
    for (const GpuFigures& gpu : gpus) {
        if (gpu.memoryUsedBytes) {
            out.sample({{"gpu", labelValue(gpu.gpu)}}, *gpu.memoryUsedBytes);
        }
    }
    out.family("vorlix_gpu_memory_total_bytes", "gauge", "GPU memory in all.");
    for (const GpuFigures& gpu : gpus) {
        if (gpu.memoryTotalBytes) {
            out.sample({{"gpu", labelValue(gpu.gpu)}}, *gpu.memoryTotalBytes);
        }
    }
    if (servers.empty()) {
        return;
    }
    out.family("vorlix_gpu_server_memory_bytes", "gauge",
               "GPU memory a listed server's processes hold.");
    for (const Snapshot::GpuServer& server : servers) {
        out.sample({{"gpu", labelValue(server.gpu)}, {"label", labelValue(server.label)}},
                   server.memoryBytes);
    }
}

// One media range of an Accept header: its type, and whether its q is above zero.
bool acceptsOpenMetrics(std::string_view range) {
    const std::size_t semicolon = range.find(';');
    const std::string_view type = trimWhitespace(range.substr(0, semicolon));
    constexpr std::string_view wanted = "application/openmetrics-text";
    // Compares the whole type without regard to case, so a wildcard range does not count as asking
    // for OpenMetrics.
    if (type.size() != wanted.size() ||
        ::strncasecmp(type.data(), wanted.data(), type.size()) != 0) {
        return false;
    }
    std::string_view parameters =
        semicolon == std::string_view::npos ? std::string_view() : range.substr(semicolon + 1);
    // Looks for q and passes over other parameters, such as version=1.0.0, without checking them.
    // With ";version=1.0.0;q=0.5" the range is accepted, with ";q=0" it is refused, and without
    // any q it is accepted.
    while (!parameters.empty()) {
        const std::size_t next = parameters.find(';');
        const std::string_view parameter = trimWhitespace(parameters.substr(0, next));
        if (parameter.size() >= 2 && (parameter[0] == 'q' || parameter[0] == 'Q') &&
            parameter[1] == '=') {
            double q = 0.0;
            const std::string_view text = parameter.substr(2);
            const auto result = std::from_chars(text.data(), text.data() + text.size(), q);
            // If no number follows "q=", from_chars reports an error and the range is refused.
            return result.ec == std::errc() && q > 0.0;
        }
        parameters =
            next == std::string_view::npos ? std::string_view() : parameters.substr(next + 1);
    }
    return true;
}

} // namespace

Format negotiate(std::string_view accept) {
    // The first range that accepts OpenMetrics settles it; q values are not weighed against each
    // other, so "text/plain;q=0.9, application/openmetrics-text;q=0.1" gives OpenMetrics. An empty
    // header, or one without such a range, falls through to the text format.
    while (!accept.empty()) {
        const std::size_t comma = accept.find(',');
        if (acceptsOpenMetrics(accept.substr(0, comma))) {
            return Format::openMetrics;
        }
        accept = comma == std::string_view::npos ? std::string_view() : accept.substr(comma + 1);
    }
    return Format::text;
}

std::string_view contentType(Format format) {
    return format == Format::openMetrics
               ? "application/openmetrics-text; version=1.0.0; charset=utf-8"
               : "text/plain; version=0.0.4; charset=utf-8";
}

// Makes arbitrary bytes fit for a quoted label value: cuts long text between characters, replaces
// invalid UTF-8 and escapes backslash, quote and newline. The limit counts bytes of input, so the
// result can be longer than maxLabelBytes. Call it once per value, as a second pass would escape
// the escapes.
std::string labelValue(std::string_view text) {
    std::string out;
    out.reserve(std::min(text.size(), maxLabelBytes) + 8);
    std::size_t taken = 0;
    while (taken < text.size()) {
        const auto lead = static_cast<unsigned char>(text[taken]);
        // Judged by the lead byte alone. A stray continuation byte, 0x80 to 0xBF, gets length 2
        // here and is caught by the check below.
        std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
        if (length > text.size() - taken || !isValidUtf8(text.substr(taken, length))) {
            // A bad sequence is consumed one byte at a time, so that valid text after it is kept.
            // The bytes E2 82 at the end of the text are too short for a three-byte character and
            // go out as two replacement characters.
            length = 1;
        }
        const std::string_view character = text.substr(taken, length);
        const bool valid = isValidUtf8(character);
        // Stops before the character that would cross the limit: a two-byte one with a single byte
        // left is dropped whole.
        if (taken + length > maxLabelBytes) {
            break;
        }
        taken += length;
        if (!valid) {
            out += "\xEF\xBF\xBD";
        } else if (character == "\\") {
            out += "\\\\";
        } else if (character == "\"") {
            out += "\\\"";
        } else if (character == "\n") {
            out += "\\n";
        } else {
            out += character;
        }
    }
    return out;
}

// The heat state has to be read first, since the live sample and the GPU figures draw on it. When
// it is missing or does not parse, state stays empty and the rest is still gathered.
Snapshot gather(const fs::path& dataHome, const fs::path& launchAgentsDir,
                RelativeTime::TimePoint now, const HostInfo& host, const fs::path& procRoot) {
    Snapshot snapshot;
    snapshot.now = now;
    snapshot.version = VORLIX_VERSION;
    const fs::path file = ProtectionFiles::stateFile(dataHome, "heat-state.json");
    if (std::optional<std::string> text = ProtectionFiles::readFile(file)) {
        snapshot.state = HeatState::parse(*text);
    }
    const bool disabled = ProtectionFiles::readManagementDisabled(dataHome);
    snapshot.protectionOn = !disabled;
    // An empty path stands for no agents directory, which is passed on to ObserveOnly as nullopt.
    const std::optional<fs::path> agents =
        launchAgentsDir.empty() ? std::nullopt : std::optional<fs::path>(launchAgentsDir);
    snapshot.agentInstalled = ObserveOnly::isAgentInstalled(agents);
    snapshot.observeOnly = ObserveOnly::isActiveGiven(disabled, agents);
    // Labels that come with an inactive throttle are ignored, so slowed stays empty then.
    if (const ProtectionFiles::Throttle throttle = ProtectionFiles::readThrottle(dataHome);
        throttle.active) {
        snapshot.slowed = throttle.labels;
    }
    // The flag from the last check, handed on to the sampler; false when there is no state or it
    // has no metrics.
    const bool swapCritical =
        snapshot.state && snapshot.state->lastMetrics && snapshot.state->lastMetrics->swapCritical;
    snapshot.live = LiveMetricsSampler::sample(swapCritical, host);
    for (const char* resource : {"cpu", "memory", "io"}) {
        const fs::path path = procRoot / "pressure" / resource;
        std::optional<Pressure> read =
            MeasurementReader::parsePressure(SystemFile::readSmall(path.c_str(), 4096));
        // A resource whose pressure text cannot be parsed gets no entry and so no samples; the
        // remaining ones are still read.
        if (!read) {
            continue;
        }
        PressureFigures figures;
        figures.resource = resource;
        figures.someAvg10Pct = read->someAvg10;
        figures.someTotalUs = read->someTotalUs;
        // The system-wide CPU "full" line is there since Linux 5.13 but always zero: no figure.
        if (std::string_view(resource) != "cpu") {
            figures.fullAvg10Pct = read->fullAvg10;
            figures.fullTotalUs = read->fullTotalUs;
        }
        snapshot.pressure.push_back(std::move(figures));
    }
    if (snapshot.state && snapshot.state->lastMetrics && snapshot.state->lastMetrics->gpu) {
        addGpuFigures(snapshot, *snapshot.state->lastMetrics->gpu);
    }
    snapshot.counters = EventCounters::read(dataHome);
    snapshot.running = runningServers(procRoot);
    return snapshot;
}

// Takes vorlix::GpuFigures, the checker's record of devices and servers, while the unqualified
// GpuFigures below is this namespace's record of one GPU. It appends to the snapshot, so a second
// call would add the devices again.
void addGpuFigures(Snapshot& snapshot, const vorlix::GpuFigures& figures) {
    constexpr double bytesPerMiB = 1024.0 * 1024.0;
    // The MB fields are counted as MiB: 8192 becomes 8589934592 bytes. An unknown amount stays
    // unknown.
    const auto bytes = [&](const std::optional<double>& mib) -> std::optional<double> {
        if (!mib) {
            return std::nullopt;
        }
        return *mib * bytesPerMiB;
    };
    for (const GpuDevice& device : figures.devices) {
        // A sleeping GPU was not asked: its figures are unknown, not zero.
        GpuFigures gpu{device.id, std::nullopt, bytes(device.vramUsedMB),
                       bytes(device.vramTotalMB)};
        if (device.busyPct) {
            gpu.busyRatio = *device.busyPct / 100.0;
        }
        snapshot.gpus.push_back(std::move(gpu));
    }
    for (const GpuServerUse& use : figures.servers) {
        // A use without a memory figure is dropped, as memory is the one value its family reports.
        if (use.vramMB) {
            snapshot.gpuServers.push_back({use.device, use.label, *use.vramMB * bytesPerMiB});
        }
    }
}

// Reads neither files nor the clock: ages are measured against snapshot.now, so the same snapshot
// gives the same text.
std::string render(const Snapshot& snapshot, Format format) {
    Exposition out(format);
    out.family("vorlix_build_info", "gauge", "The checker's version; always 1.");
    // The version travels as a label on a constant 1, because the value of a sample can only be a
    // number.
    out.sample({{"version", labelValue(snapshot.version)}}, 1);

    out.family("vorlix_protection_enabled", "gauge",
               "1 when protection is on: the checks may ease the AI servers.");
    out.sample(snapshot.protectionOn ? 1 : 0);
    out.family("vorlix_observe_only", "gauge",
               "1 when the background checks only observe (the agent runs with --dry-run).");
    out.sample(snapshot.observeOnly ? 1 : 0);
    out.family("vorlix_agent_installed", "gauge", "1 when the background checks are installed.");
    out.sample(snapshot.agentInstalled ? 1 : 0);
    out.family("vorlix_state_readable", "gauge",
               "1 when the checker's heat state could be read; the figures from it are left out "
               "otherwise.");
    out.sample(snapshot.state ? 1 : 0);

    // Null when the state could not be read; the families drawn from it below then keep their
    // heads but get no samples.
    const HeatState* state = snapshot.state ? &*snapshot.state : nullptr;
    // A plain value and a flag: GCC 12 sees an optional read here as maybe uninitialized.
    const std::optional<RelativeTime::Instant> lastCheckRead =
        state ? instantOf(state->lastCheck) : std::nullopt;
    const bool haveLastCheck = lastCheckRead.has_value();
    const RelativeTime::Instant lastCheck = lastCheckRead.value_or(RelativeTime::Instant{});
    out.family("vorlix_last_check_timestamp_seconds", "gauge",
               "When the last check ran, in seconds since the epoch.");
    // The instant from value_or() is a mere filler when there was no readable stamp, so it may be
    // used only behind this flag.
    if (haveLastCheck) {
        out.sample(epochSeconds(lastCheck));
    }
    out.family("vorlix_last_check_age_seconds", "gauge",
               "Seconds since the last check ran (the agent runs one every few seconds).");
    if (haveLastCheck) {
        out.sample(secondsSince(lastCheck, snapshot.now));
    }
    out.family("vorlix_overloaded", "gauge",
               "1 while the last check found the machine overloaded.");
    if (state) {
        out.sample(state->hot ? 1 : 0);
    }
    out.family("vorlix_last_event_timestamp_seconds", "gauge",
               "When the machine last became overloaded (overload), last came back under the "
               "mark (relief), and when the checker last let its servers go (release).");
    if (state) {
        // Pointers into the state, which the snapshot keeps alive, spare copying the strings. An
        // event without a stamp, or with one that does not parse, gets no sample.
        const std::pair<std::string_view, const std::optional<std::string>*> events[] = {
            {"overload", &state->lastHotAt},
            {"relief", &state->lastCoolAt},
            {"release", &state->lastRestoreAt}};
        for (const auto& [event, stamp] : events) {
            if (std::optional<double> at = epochSeconds(*stamp)) {
                out.sample({{"event", std::string(event)}}, *at);
            }
        }
    }

    // The live sample, as the dashboard shows it; the last check's when the load cannot be read.
    const std::optional<LastMetrics>& load =
        snapshot.live ? snapshot.live : (state ? state->lastMetrics : snapshot.live);
    out.family("vorlix_load1", "gauge", "The one-minute load average.");
    // load is still empty when there is neither a live sample nor metrics from the last check; the
    // load and swap families then stay without samples.
    if (load) {
        out.sample(load->load1);
    }
    out.family("vorlix_cpus", "gauge", "Processors the load is measured against.");
    if (load) {
        out.sample(static_cast<double>(std::max<std::int64_t>(load->cpuCount, 1)));
    }
    out.family("vorlix_load1_per_core", "gauge", "The one-minute load average per processor.");
    if (load) {
        // A processor count below 1 is taken as 1, here and in vorlix_cpus, which avoids a
        // division by zero and keeps the two figures in step. A load of 6 on 8 processors gives
        // 0.75.
        out.sample(load->load1 / static_cast<double>(std::max<std::int64_t>(load->cpuCount, 1)));
    }
    out.family("vorlix_swap_used_bytes", "gauge", "Swap in use.");
    if (load && load->swapUsedMB) {
        // Counted as MiB, so 512 becomes 536870912 bytes.
        out.sample(*load->swapUsedMB * 1024.0 * 1024.0);
    }
    out.family("vorlix_swap_used_ratio", "gauge", "Share of the swap space in use.");
    if (load && load->swapPct) {
        out.sample(*load->swapPct / 100.0);
    }
    out.family("vorlix_swap_critical", "gauge",
               "1 when swap is critical (the checker's flag, or above 90 percent now).");
    if (load) {
        out.sample(load->swapCritical ? 1 : 0);
    }

    appendPressure(out, snapshot.pressure);
    appendServers(out, snapshot);

    out.family("vorlix_set_aside_processes", "gauge",
               "Processes the checker set aside (runaway loops), by whether they were "
               "acknowledged.");
    if (state) {
        // With five entries, two of them acknowledged, "false" gets 3 and "true" gets 2. Both are
        // written even when zero, but neither without a state, where the number is unknown.
        const auto acknowledged =
            std::count_if(state->quarantined.begin(), state->quarantined.end(),
                          [](const QuarantinedEntry& entry) { return entry.acknowledged; });
        out.sample({{"acknowledged", "false"}}, static_cast<double>(state->quarantined.size()) -
                                                    static_cast<double>(acknowledged));
        out.sample({{"acknowledged", "true"}}, static_cast<double>(acknowledged));
    }

    appendCounters(out, snapshot.counters);
    appendGpus(out, snapshot.gpus, snapshot.gpuServers);
    return out.finish();
}

} // namespace vorlix::checker::Metrics
