/*
 * Runs an update check from request to alert: startCheck asks the fetcher for the feed, the
 * fetcher settles each request once and posts the result to the event loop, and finishCheck
 * verifies it and compares versions before showResult speaks to the user. A click and the timer
 * share this path and differ in inFlightKind_, which decides whether a failure or an "up to date"
 * answer is shown or kept quiet. checkInFlight_ spans download and alert, so checks do not
 * overlap. The constructor settles the configuration first; without it the key, the address and
 * the timer stay unset.
 */
#include "VorlixMenuBar/Housekeeping/Updater.hpp"

#include "VorlixMenuBar/Desktop/SystemLog.hpp"

#include "VorlixCore/system/TestSeams.hpp"

#include <QCoreApplication>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QString>

#include <variant>

namespace vorlix {
namespace {

using Outcome = FeedFetchResult::Outcome;

// A missing value and one of white space alone both come back empty, so callers need a single
// isEmpty test.
QString trimmedValue(const AppInfo::InfoList& info, const char* key) {
    const auto value = AppInfo::value(info, key);
    return value ? QString::fromStdString(*value).trimmed() : QString();
}

// Both the configuration test and the constructor parse through here, so the address that was
// tested is the address that is fetched.
QUrl parsedFeedUrl(const QString& text) {
    return QUrl(text, QUrl::StrictMode);
}

// Hands the result over from the next turn of the event loop, so the caller never runs inside
// the network library's signal handlers (a modal alert there would nest inside the reply).
void deliverLater(QObject* context, const UpdateFeedFetcher::Done& done, FeedFetchResult result) {
    // The queued call belongs to `context`: if that object is destroyed before the event loop gets
    // to it, the call is dropped and `done` does not run.
    QMetaObject::invokeMethod(
        context, [done, result = std::move(result)] { done(result); }, Qt::QueuedConnection);
}

// In a build for tests, the same path on the test's own server at http://127.0.0.1:<port>; none
// in the package, which has no plain-http path.
std::optional<QUrl> loopbackTarget(const QUrl& url, std::optional<std::uint16_t> port) {
    // Only the path is carried over; a query in the feed address is dropped. An empty result tells
    // fetch to apply its https test instead.
    if constexpr (TestSeams::enabled) {
        if (port) {
            QUrl target;
            target.setScheme(QStringLiteral("http"));
            target.setHost(QStringLiteral("127.0.0.1"));
            target.setPort(*port);
            target.setPath(url.path());
            return target;
        }
    }
    return std::nullopt;
}

constexpr const char* failedTitle = "Couldn't check for updates";

// The text ends in a full stop because finishCheck appends a further sentence to it. An outcome of
// `received` is no failure and merely falls through to the general text at the end.
std::string problemText(const FeedFetchResult& result) {
    switch (result.outcome) {
    case Outcome::received:
        break;
    case Outcome::unreachable:
        // The brackets appear only when there is a detail to put in them.
        return "The update server could not be reached" +
               (result.detail.empty() ? std::string() : " (" + result.detail + ")") +
               ". Check the connection and try again later.";
    case Outcome::timedOut:
        return "The update server did not answer in time. Try again later.";
    case Outcome::tooLarge:
        return "The update server sent far more than an update feed, so it was not read.";
    case Outcome::httpError:
        return "The update server answered with an error (HTTP " +
               std::to_string(result.httpStatus) + "). Try again later.";
    }
    return "The update server could not be reached. Try again later.";
}

std::string problemText(UpdateFeed::Problem problem) {
    switch (problem) {
    case UpdateFeed::Problem::notJson:
        return "The update server's answer is not an update feed, so it was not used.";
    case UpdateFeed::Problem::badSignature:
        return "The update feed is not signed with Vorlix's signing key, so it was not used.";
    case UpdateFeed::Problem::notAFeed:
        break;
    }
    return "The update feed could not be read, so it was not used.";
}

// Trimming comes before measuring, so surrounding blank space does not use up the limit, and notes
// of white space alone become empty, which makes finishCheck leave the paragraph out. The length
// is in UTF-16 units: 2000 pass unchanged, 2001 become the first 2000 plus the ellipsis.
std::string shownNotes(const std::string& notes) {
    QString text = QString::fromStdString(notes).trimmed();
    if (static_cast<std::size_t>(text.size()) > UpdateFeed::maxShownNotesCharacters) {
        text = text.left(static_cast<qsizetype>(UpdateFeed::maxShownNotesCharacters)) +
               QStringLiteral("…");
    }
    return text.toStdString();
}

} // namespace

// ---- NetworkFeedFetcher

NetworkFeedFetcher::NetworkFeedFetcher() : NetworkFeedFetcher(Options{}) {}

NetworkFeedFetcher::NetworkFeedFetcher(Options options) : options_(options) {
    // Redirects are followed, but not from https down to http.
    manager_.setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
    if (TestSeams::enabled && options_.loopbackPortForTests) {
        // A proxy from the environment must not stand between the test and its own server.
        manager_.setProxy(QNetworkProxy::NoProxy);
    }
}

// The loopback target is tried first because it is plain http and would fail the https test below.
// A refused address still answers through deliverLater, so callers see the same late callback as
// for a real download.
void NetworkFeedFetcher::fetch(const QUrl& url, Done done) {
    QUrl target = url;
    if (const std::optional<QUrl> loopback = loopbackTarget(url, options_.loopbackPortForTests)) {
        target = *loopback;
    } else if (url.scheme().compare(QStringLiteral("https"), Qt::CaseInsensitive) != 0 ||
               url.host().isEmpty()) {
        // The outcome keeps its default, `unreachable`; only the detail tells this case from a
        // lost connection.
        FeedFetchResult refused;
        refused.detail = "the feed address is not an https address";
        deliverLater(&manager_, done, std::move(refused));
        return;
    }

    QNetworkRequest request(target);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::NoLessSafeRedirectPolicy);
    // A cached feed could hide a release for as long as the cache keeps it.
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                         QNetworkRequest::AlwaysNetwork);
    QNetworkReply* reply = manager_.get(request);

    // Shared, because each handler below holds its own copy of `complete` and all copies must see
    // the same flag.
    auto completed = std::make_shared<bool>(false);
    const std::size_t maxBytes = options_.maxBytes;
    QObject* context = &manager_;
    // Settles the request once: whatever happens later on the reply is ignored.
    auto complete = [reply, completed, done, context](FeedFetchResult result) {
        if (*completed) {
            return;
        }
        *completed = true;
        // The context is the manager, not the reply: the reply is about to be deleted, and a call
        // queued on it would go with it.
        deliverLater(context, done, std::move(result));
        // abort() emits `finished` at once, which enters `complete` again from inside this call.
        // The flag is already set by then, so the timeout or size result stands and is not
        // followed by a second one.
        if (reply->isRunning()) {
            reply->abort();
        }
        // Deferred, since this runs inside one of the reply's own signals. The deadline timer is a
        // child of the reply and goes with it.
        reply->deleteLater();
    };

    // One limit for the whole exchange: progress does not restart it, so a server that trickles
    // bytes is cut off as well.
    auto* deadline = new QTimer(reply);
    deadline->setSingleShot(true);
    QObject::connect(deadline, &QTimer::timeout, reply, [complete] {
        FeedFetchResult result;
        result.outcome = Outcome::timedOut;
        complete(std::move(result));
    });
    deadline->start(options_.timeout);

    // Stops an oversized body while it is still arriving, or as soon as its announced length is
    // too large. Without an announced length `total` is -1, and only the received count can trip
    // the cap. A body of exactly maxBytes is accepted.
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply,
                     [complete, maxBytes](qint64 received, qint64 total) {
                         if (received > static_cast<qint64>(maxBytes) ||
                             total > static_cast<qint64>(maxBytes)) {
                             FeedFetchResult result;
                             result.outcome = Outcome::tooLarge;
                             complete(std::move(result));
                         }
                     });

    QObject::connect(reply, &QNetworkReply::finished, reply, [reply, complete, maxBytes] {
        FeedFetchResult result;
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        // Looked at before the error, because Qt also reports statuses such as 404 as errors; the
        // other order would turn an answer from the server into `unreachable` and lose its number.
        if (status.isValid() && status.toInt() != 200) {
            result.outcome = Outcome::httpError;
            result.httpStatus = status.toInt();
        } else if (reply->error() != QNetworkReply::NoError) {
            result.outcome = Outcome::unreachable;
            result.detail = reply->errorString().toStdString();
        } else {
            const QByteArray body = reply->readAll();
            // Measures the body itself, so the cap holds even if no progress report showed it
            // being passed.
            if (static_cast<std::size_t>(body.size()) > maxBytes) {
                result.outcome = Outcome::tooLarge;
            } else {
                result.outcome = Outcome::received;
                result.httpStatus = 200;
                result.body = body.toStdString();
            }
        }
        complete(std::move(result));
    });
}

// ---- Updater

Updater& Updater::shared() {
    // Owned by the application object, so it goes before the event loop's resources do.
    static Updater* instance = new Updater(Dependencies{}, QCoreApplication::instance());
    // The first call needs a living application object; with a null parent nothing would own the
    // instance.
    return *instance;
}

// The order matters: the log and settings defaults are filled in before the configuration test,
// whose failure is logged, and the schedule is started last, once the key, address and stored
// setting are in place.
Updater::Updater(Dependencies dependencies, QObject* parent)
    : QObject(parent), info_(std::move(dependencies.info)), settings_(dependencies.settings),
      desktop_(dependencies.desktop), log_(std::move(dependencies.log)),
      fetcher_(std::move(dependencies.fetcher)), makeFetcher_(std::move(dependencies.makeFetcher)),
      startTimer_(dependencies.startTimer),
      firstScheduledCheckDelay_(dependencies.firstScheduledCheckDelay),
      scheduledCheckInterval_(dependencies.scheduledCheckInterval) {
    if (!log_) {
        log_ = SystemLog::notice;
    }
    if (!settings_) {
        ownSettings_ = std::make_unique<QSettings>();
        settings_ = ownSettings_.get();
    }
    // Single-shot because the first wait and the later ones differ in length; runScheduledCheck
    // starts it again for the next round.
    scheduleTimer_.setSingleShot(true);
    connect(&scheduleTimer_, &QTimer::timeout, this, &Updater::runScheduledCheck);

    // True also implies that info_ holds a value, which the dereferences below rely on.
    configured_ = isUpdaterConfigured(info_);
    if (!configured_) {
        // Inert: no fetcher, no timer, the setting untouched.
        log_(notConfiguredLogLine);
        return;
    }
    const auto key =
        UpdateFeed::decodeBase64(trimmedValue(*info_, AppInfo::publicKeyKey).toStdString());
    // isUpdaterConfigured has just decoded the same text to exactly publicKeyBytes bytes, so the
    // optional is set and the copy fills key_ without passing its end.
    std::copy(key->begin(), key->end(), key_.begin());
    feedUrl_ = parsedFeedUrl(trimmedValue(*info_, AppInfo::feedURLKey));
    settings_->setValue(automaticDownloadsKey, false);
    // Off until the user has turned it on. Assigned without the signal, as nothing can be
    // connected during construction.
    automaticChecksEnabled_ = settings_->value(automaticChecksKey, false).toBool();
    updateSchedule();
}

Updater::~Updater() = default;

// Tests the same trimmed values the constructor reads afterwards. Loosening a condition here also
// removes a precondition there, since the constructor decodes the key without checking it again.
bool Updater::isUpdaterConfigured(const std::optional<AppInfo::InfoList>& info) {
    if (!info) {
        return false;
    }
    const QString feed = trimmedValue(*info, AppInfo::feedURLKey);
    const QString key = trimmedValue(*info, AppInfo::publicKeyKey);
    if (feed.isEmpty() || key.isEmpty()) {
        return false;
    }
    if (key.contains(QStringLiteral("PLACEHOLDER"), Qt::CaseInsensitive)) {
        return false;
    }
    const QUrl url = parsedFeedUrl(feed);
    if (!url.isValid() || url.scheme().isEmpty() ||
        url.scheme().toLower() != QStringLiteral("https")) {
        return false;
    }
    // Valid Base64 is not enough: 32 bytes take 44 characters including one "=", and a well-formed
    // text of another length is turned down by the size test.
    const auto decoded = UpdateFeed::decodeBase64(key.toStdString());
    return decoded && decoded->size() == UpdateFeed::publicKeyBytes;
}

void Updater::checkForUpdates() {
    if (!configured_) {
        showNotConfiguredAlert();
        return;
    }
    startCheck(CheckKind::userInitiated);
}

// The value goes to the settings, is read back and published, and only then is the schedule
// updated, because updateSchedule looks at the published member and not at the settings.
void Updater::setAutomaticChecks(bool enabled) {
    if (!configured_) {
        return;
    }
    settings_->setValue(automaticChecksKey, enabled);
    settings_->setValue(automaticDownloadsKey, false);
    settings_->sync();
    publishAutomaticChecks(settings_->value(automaticChecksKey, false).toBool());
    updateSchedule();
}

void Updater::publishAutomaticChecks(bool enabled) {
    // Stored before the signal, so a slot that reads the property finds the new value.
    automaticChecksEnabled_ = enabled;
    emit automaticChecksEnabledChanged(automaticChecksEnabled_);
}

// Looks in the injected information list first, then in the application's own, and ends with an
// empty string, so the alert text can always be built.
std::string Updater::siteDomain() const {
    if (info_) {
        if (auto domain = AppInfo::value(*info_, AppInfo::updateSiteDomainKey)) {
            return *domain;
        }
    }
    return AppInfo::value(AppInfo::bundle(), AppInfo::updateSiteDomainKey).value_or("");
}

void Updater::showNotConfiguredAlert() {
    // The application becomes a regular one for as long as the alert is up and goes back to
    // accessory afterwards; showResult keeps the same pairing.
    desktop_.setActivationPolicy(ActivationPolicy::regular);
    desktop_.showAlert(Alert{"Updates not configured yet",
                             "Check for Updates will work after we publish updates on " +
                                 siteDomain() +
                                 ". Until then, get new versions from the Vorlix website.",
                             {"OK"}});
    desktop_.setActivationPolicy(ActivationPolicy::accessory);
}

void Updater::startCheck(CheckKind kind) {
    if (checkInFlight_) {
        // The user asked while a scheduled check is under way: its result is shown instead of
        // starting a second download.
        if (kind == CheckKind::userInitiated && inFlightKind_ == CheckKind::scheduled) {
            // finishCheck reads the kind when the result arrives, so changing it here is enough to
            // have an "up to date" answer or a failure shown for a check that began silently.
            inFlightKind_ = kind;
            desktop_.setActivationPolicy(ActivationPolicy::regular);
        }
        return;
    }
    // Set before fetch, and cleared only at the end of finishCheck or showResult. A path that
    // forgot to clear it would block every later check.
    checkInFlight_ = true;
    inFlightKind_ = kind;
    if (kind == CheckKind::userInitiated) {
        desktop_.setActivationPolicy(ActivationPolicy::regular);
    }
    if (!fetcher_) {
        // The network stack comes with the first check, not with the app.
        fetcher_ = makeFetcher_ ? makeFetcher_() : std::make_shared<NetworkFeedFetcher>();
    }
    // The fetcher is shared and may outlive this updater; the guarded pointer turns a late answer
    // into nothing instead of a call on a destroyed object.
    QPointer<Updater> self(this);
    fetcher_->fetch(feedUrl_, [self](FeedFetchResult result) {
        if (self) {
            self->finishCheck(result);
        }
    });
}

// Ends in one of two ways: through showResult, which clears checkInFlight_ itself, or by falling
// to the last line, which clears it for a scheduled check with nothing to show.
void Updater::finishCheck(const FeedFetchResult& result) {
    const bool userInitiated = inFlightKind_ == CheckKind::userInitiated;
    std::optional<std::string> failure;
    if (result.outcome != Outcome::received) {
        failure = problemText(result);
    } else {
        // No field of the feed is used until the signature has been checked against key_.
        auto verified = UpdateFeed::verify(result.body, key_);
        if (auto* problem = std::get_if<UpdateFeed::Problem>(&verified)) {
            failure = problemText(*problem);
        } else {
            const auto& release = std::get<UpdateFeed::Release>(verified);
            const auto current = AppInfo::shortVersion(info_ ? *info_ : AppInfo::InfoList{});
            const auto currentVersion = current ? UpdateFeed::parseVersion(*current) : std::nullopt;
            // Dereferenced below without a test: this relies on verify reporting a feed with an
            // unusable version as a problem.
            const auto offered = UpdateFeed::parseVersion(release.version);
            // Without a readable version of our own, any release is worth offering.
            const bool newer =
                !currentVersion || UpdateFeed::compareVersions(*offered, *currentVersion) > 0;
            // A release is shown for both kinds of check. With 1.9 installed, 1.10 is offered
            // because parts compare as numbers; with 1.0 installed, an offered 1 is equal and is
            // not.
            if (newer) {
                // The text names the version too: on Linux the title may only reach the window
                // frame.
                std::string text = "Vorlix " + release.version + " is available";
                text += current ? "; you have " + *current + "." : std::string(".");
                text += " Get it from the download page.";
                if (const std::string notes = shownNotes(release.notes); !notes.empty()) {
                    text += "\n\n" + notes;
                }
                showResult(Alert{"Version " + release.version + " is available",
                                 text,
                                 {"Open Download Page", "Later"}},
                           release.downloadPage);
                return;
            }
            // `current` is set here: had it been missing or unreadable, `newer` would have been
            // true.
            if (userInitiated) {
                showResult(Alert{"Vorlix is up to date",
                                 "Version " + *current + " is the newest version available.",
                                 {"OK"}},
                           std::nullopt);
                return;
            }
        }
    }
    if (failure) {
        if (userInitiated) {
            showResult(Alert{failedTitle, *failure + " Nothing was changed.", {"OK"}},
                       std::nullopt);
            return;
        }
        // Scheduled checks stay silent unless there is a release; the log keeps the reason.
        log_(SystemLog::failureLine("scheduled update check", *failure));
    }
    checkInFlight_ = false;
}

// Button 0 opens the page only when one was passed, so the "OK" of the plain notices, which is
// also button 0, opens nothing.
void Updater::showResult(const Alert& alert, const std::optional<std::string>& pageOnFirstButton) {
    desktop_.setActivationPolicy(ActivationPolicy::regular);
    const int answer = desktop_.showAlert(alert);
    if (answer == 0 && pageOnFirstButton && !desktop_.openUrl(*pageOnFirstButton)) {
        log_(SystemLog::failureLine("Open download page", *pageOnFirstButton));
    }
    desktop_.setActivationPolicy(ActivationPolicy::accessory);
    // Cleared after the alert has been answered, so a click or timer tick that arrives while it is
    // open does not start another check.
    checkInFlight_ = false;
}

// Safe to call repeatedly: a running timer is left alone, so storing "on" again does not push the
// next check back. Turning checks off and on starts over with the first delay.
void Updater::updateSchedule() {
    const bool wanted = configured_ && automaticChecksEnabled_ && startTimer_;
    if (!wanted) {
        scheduleTimer_.stop();
    } else if (!scheduleTimer_.isActive()) {
        scheduleTimer_.start(firstScheduledCheckDelay_);
    }
}

void Updater::runScheduledCheck() {
    // Started again before the check, so the rhythm does not depend on how the check ends. With
    // the defaults, checks fall 5 minutes after start and then 24 hours apart. If one is still in
    // flight, startCheck ignores this round.
    scheduleTimer_.start(scheduledCheckInterval_);
    startCheck(CheckKind::scheduled);
}

} // namespace vorlix
