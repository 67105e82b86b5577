#pragma once

#include "VorlixMenuBar/Desktop/Desktop.hpp"
#include "VorlixMenuBar/Housekeeping/AppInfo.hpp"
#include "VorlixMenuBar/Housekeeping/UpdateFeed.hpp"

#include <QNetworkAccessManager>
#include <QObject>
#include <QSettings>
#include <QTimer>
#include <QUrl>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vorlix {

// One download of the update feed.
struct FeedFetchResult {
    enum class Outcome {
        received,    // the whole body, status 200
        unreachable, // no connection, a transport error, or an address we do not fetch
        timedOut,    // no complete answer within the time allowed
        tooLarge,    // the body passed the size cap; it was not read further
        httpError,   // the server answered with a status other than 200
    };
    Outcome outcome = Outcome::unreachable;
    std::string body;
    int httpStatus = 0;
    // What went wrong, in the network library's words (for the log and the alert).
    std::string detail;

    bool operator==(const FeedFetchResult&) const = default;
};

// Fetches the feed. `done` is called exactly once, later, on the thread that called fetch (never
// from inside fetch itself); not at all when the fetcher is destroyed first.
class UpdateFeedFetcher {
public:
    using Done = std::function<void(FeedFetchResult)>;
    virtual ~UpdateFeedFetcher() = default;
    virtual void fetch(const QUrl& url, Done done) = 0;
};

// The real fetcher: Qt Network over https, redirects only to https, bounded in time and size.
class NetworkFeedFetcher final : public UpdateFeedFetcher {
public:
    struct Options {
        std::chrono::milliseconds timeout = std::chrono::seconds(15);
        std::size_t maxBytes = UpdateFeed::maxFeedBytes;
        // Tests only: send every request to http://127.0.0.1:<port> with the feed address's path,
        // so a server of the test's own answers it. Ignored in a build without the test seams
        // (TestSeams), as the package is: it has no plain-http path.
        std::optional<std::uint16_t> loopbackPortForTests;
    };

    NetworkFeedFetcher();
    explicit NetworkFeedFetcher(Options options);
    void fetch(const QUrl& url, Done done) override;

private:
    Options options_;
    QNetworkAccessManager manager_;
};

// Everything the updater takes from outside, with the application's own as the default.
struct UpdaterDependencies {
    // The information list; none when the application has none.
    std::optional<AppInfo::InfoList> info = AppInfo::bundle();
    // Where the automatic-check setting lives; none uses the application's own (QSettings()).
    QSettings* settings = nullptr;
    std::reference_wrapper<Desktop> desktop = Desktop::system();
    // The system log's notice line.
    std::function<void(std::string_view)> log;
    // None uses the one `makeFetcher` makes when the first check starts.
    std::shared_ptr<UpdateFeedFetcher> fetcher;
    // Makes the fetcher on first need, so that an app whose user never checks for updates
    // carries no network stack; none makes a NetworkFeedFetcher with the default options.
    std::function<std::shared_ptr<UpdateFeedFetcher>()> makeFetcher;
    // False leaves out the daily timer; checks then run only when asked for.
    bool startTimer = true;
    // The first scheduled check waits a while after start, so it does not compete with the
    // application's own start; later ones follow once a day.
    std::chrono::milliseconds firstScheduledCheckDelay = std::chrono::minutes(5);
    std::chrono::milliseconds scheduledCheckInterval = std::chrono::hours(24);

    // For an updater that only shows its state and answers clicks: no daily timer and nothing
    // logged (pictures, benchmarks and tests of the panel).
    static UpdaterDependencies quiet(QSettings& settings, Desktop& desktop) {
        UpdaterDependencies deps;
        deps.settings = &settings;
        deps.desktop = desktop;
        deps.log = [](std::string_view) {};
        deps.startTimer = false;
        return deps;
    }
};

// The application's own small updater (Linux has no update framework): the configuration test,
// the automatic-check setting, a user-initiated check and a daily check of a signed feed. It
// only tells the user about a new version and opens its download page; nothing downloaded is
// ever run.
//
// `automaticChecksEnabled` is emitted on every assignment, also when unchanged. All members are
// used on the main thread.
class Updater : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool automaticChecksEnabled READ automaticChecksEnabled NOTIFY
                   automaticChecksEnabledChanged)

public:
    using Dependencies = UpdaterDependencies;

    // Preferences keys of the two settings an update framework keeps.
    static constexpr const char* automaticChecksKey = "vorlix.updates.automaticChecks";
    static constexpr const char* automaticDownloadsKey = "vorlix.updates.automaticDownloads";
    // The line logged once at creation when updates are not configured.
    static constexpr const char* notConfiguredLogLine =
        "Vorlix: the software-update framework is not configured, because the feed address or "
        "the public signing key is missing or is a placeholder; the updater was not started.";

    // The one instance, created on first use with the application's own dependencies.
    static Updater& shared();

    explicit Updater(Dependencies dependencies, QObject* parent = nullptr);
    ~Updater() override;

    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    // Fixed at creation: the information list holds a usable feed address and signing key.
    bool isConfigured() const { return configured_; }
    bool automaticChecksEnabled() const { return automaticChecksEnabled_; }

    // The panel's Check for Updates: configured, a check whose result (or failure) is shown in
    // an alert; otherwise the not-configured notice.
    void checkForUpdates();

    // The automatic-updates row: stores the setting (downloads stay off) and publishes the
    // value read back. Does nothing when updates are not configured.
    void setAutomaticChecks(bool enabled);

    // True while a check is fetching or showing its result.
    bool checkInFlight() const { return checkInFlight_; }
    // The daily timer; active only while configured with automatic checks on.
    const QTimer& scheduleTimer() const { return scheduleTimer_; }

    // The configuration test: a feed address with the scheme https and a Base64 signing key of
    // exactly 32 bytes that is not a placeholder.
    static bool isUpdaterConfigured(const std::optional<AppInfo::InfoList>& info);

signals:
    void automaticChecksEnabledChanged(bool enabled);

private:
    enum class CheckKind { userInitiated, scheduled };

    void showNotConfiguredAlert();
    void startCheck(CheckKind kind);
    void finishCheck(const FeedFetchResult& result);
    void showResult(const Alert& alert, const std::optional<std::string>& pageOnFirstButton);
    void updateSchedule();
    void runScheduledCheck();
    void publishAutomaticChecks(bool enabled);
    std::string siteDomain() const;

    std::optional<AppInfo::InfoList> info_;
    std::unique_ptr<QSettings> ownSettings_;
    QSettings* settings_;
    Desktop& desktop_;
    std::function<void(std::string_view)> log_;
    std::shared_ptr<UpdateFeedFetcher> fetcher_;
    std::function<std::shared_ptr<UpdateFeedFetcher>()> makeFetcher_;
    bool configured_ = false;
    UpdateFeed::PublicKey key_{};
    QUrl feedUrl_;
    bool automaticChecksEnabled_ = false;
    bool startTimer_;
    std::chrono::milliseconds firstScheduledCheckDelay_;
    std::chrono::milliseconds scheduledCheckInterval_;
    QTimer scheduleTimer_;
    bool checkInFlight_ = false;
    CheckKind inFlightKind_ = CheckKind::scheduled;
};

} // namespace vorlix
