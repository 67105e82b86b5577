/*
 * Drives the updater from its configuration check through fetch and signature verification to the
 * alert the user sees, with a recorder in place of the desktop and a loopback server or a
 * hand-operated fetcher in place of the network. The shared fixture signs feeds with a key made
 * for each test and gives the updater the matching public key, temporary settings and a captured
 * log. Checks are asynchronous and the server runs on the test's own thread, so a test sets the
 * answer first, starts the check, then runs the Qt event loop until the result shows. The last
 * tests call the version and signature functions directly, one of them on the output of the
 * signing script.
 */
#include "VorlixMenuBar/Housekeeping/Updater.hpp"
#include "VorlixMenuBar/Desktop/Desktop.hpp"
#include "VorlixMenuBar/Housekeeping/AppInfo.hpp"
#include "VorlixMenuBar/Housekeeping/UpdateFeed.hpp"
#include "support/TestSupport.hpp"

#include <QHostAddress>
#include <QSettings>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vorlix::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Records what the updater asks of the desktop; alerts are answered from a script (first button
// when the script has run out).
class UpdaterDesktop final : public Desktop {
public:
    std::vector<std::string> opened;
    std::vector<Alert> alerts;
    std::vector<ActivationPolicy> policies;
    // Zero-based button indexes, used up from the front, one for each alert. With {1} the next
    // alert gets its second button and later ones fall back to the first.
    std::deque<int> answers;

    bool openUrl(const std::string& url) override {
        opened.push_back(url);
        return true;
    }
    void setActivationPolicy(ActivationPolicy policy) override {
        policies.push_back(policy);
        // The base class still gets the call, so recording adds to its behaviour and does not
        // replace it.
        Desktop::setActivationPolicy(policy);
    }
    int showAlert(const Alert& alert) override {
        alerts.push_back(alert);
        if (answers.empty()) {
            return 0;
        }
        // Taken by value, because front() returns a reference that pop_front() invalidates.
        const int answer = answers.front();
        answers.pop_front();
        return answer;
    }
};

// Returns true as soon as the condition holds, without waiting if it holds already, and false once
// the timeout has passed. The condition runs again on each turn, so it must be cheap and free of
// side effects.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s) {
    // The steady clock keeps the deadline right even if the system time is changed during the
    // wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        // qWait processes events while it waits. A plain sleep would block the sockets and timers
        // of this thread, and the condition could never become true.
        QTest::qWait(5);
    }
    return true;
}

std::string base64(const std::string& bytes) {
    // The computed length includes a terminating NUL: 32 bytes need 44 characters, so 45 are
    // reserved here and the last one is cut off again below.
    std::string text(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(),
                      reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    text.resize(text.size() - 1); // the terminating NUL
    return text;
}

// A signing key pair made for the test.
struct SigningKey {
    unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
    unsigned char secretKey[crypto_sign_SECRETKEYBYTES];

    SigningKey() {
        // sodium_init returns 0 the first time, 1 when it has already run and -1 on failure. A
        // second key in the same process therefore gets 1, which must pass too. It has to come
        // before the key pair is made.
        EXPECT_GE(sodium_init(), 0);
        crypto_sign_keypair(publicKey, secretKey);
    }

    std::string publicBase64() const {
        // The length is given explicitly because a key may contain zero bytes, at which a C string
        // would end.
        return base64(std::string(reinterpret_cast<const char*>(publicKey), sizeof publicKey));
    }

    // The same key as raw bytes, for tests that call the verifier without going through an
    // information list.
    UpdateFeed::PublicKey publicKeyArray() const {
        UpdateFeed::PublicKey key{};
        std::copy(std::begin(publicKey), std::end(publicKey), key.begin());
        return key;
    }

    // Signs the raw bytes, not their Base64 form, and returns the signature as raw bytes too. The
    // length output is not asked for, since a detached signature here fills the whole buffer.
    std::string signature(const std::string& bytes) const {
        unsigned char signature[crypto_sign_BYTES];
        crypto_sign_detached(signature, nullptr,
                             reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                             secretKey);
        return std::string(reinterpret_cast<const char*>(signature), sizeof signature);
    }

    // The envelope the server sends: the feed's bytes and their signature, both in Base64.
    std::string signedFeed(const std::string& feedJson) const {
        return envelope(feedJson, signature(feedJson));
    }

    // Takes the signature separately, so that a test can pair a feed with a signature made for
    // other bytes or one cut short. Base64 contains no quotes or backslashes, so the text needs no
    // JSON escaping.
    static std::string envelope(const std::string& feedJson, const std::string& signature) {
        return R"({"feed": ")" + base64(feedJson) + R"(", "signature": ")" + base64(signature) +
               "\"}";
    }
};

// The arguments are pasted in unescaped, so they must already be valid inside a JSON string. A
// line break in the notes has to be passed as a backslash followed by n.
std::string feedJson(const std::string& version,
                     const std::string& page = "https://vorlix.app/download",
                     const std::string& notes = "Faster easing.") {
    return R"({"version": ")" + version + R"(", "notes": ")" + notes + R"(", "downloadPage": ")" +
           page + "\"}";
}

// A plain HTTP/1.1 server on 127.0.0.1 that answers every GET with the scripted answer, or
// reads the request and never answers.
class LocalFeedServer {
public:
    // Status, body and the silent flag are read when a request has arrived completely, not when
    // the server starts. A test can change them between two checks and keep the same server.
    int status = 200;
    std::string body;
    bool silent = false;
    // Gets one entry for each complete request head, silent mode included. An empty list shows
    // that no request got through to the server.
    std::vector<std::string> requestLines;

    LocalFeedServer() {
        // Port 0 lets the system pick a free port, so test runs side by side do not collide. The
        // chosen one is read back through port().
        EXPECT_TRUE(server_.listen(QHostAddress::LocalHost, 0));
        QObject::connect(&server_, &QTcpServer::newConnection, [this] {
            // One signal can stand for several waiting connections, so the queue is emptied each
            // time.
            while (QTcpSocket* socket = server_.nextPendingConnection()) {
                serve(socket);
            }
        });
    }

    std::uint16_t port() const { return server_.serverPort(); }
    void close() { server_.close(); }

private:
    void serve(QTcpSocket* socket) {
        // Each connection has its own buffer, held by the handler below, because a request may
        // arrive in several pieces and serve() has long returned by then.
        auto received = std::make_shared<QByteArray>();
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, received] {
            received->append(socket->readAll());
            // The blank line ends the request head. Until it is there, the handler returns and
            // waits for more bytes.
            const qsizetype headEnd = received->indexOf("\r\n\r\n");
            if (headEnd < 0) {
                return;
            }
            requestLines.push_back(received->left(received->indexOf("\r\n")).toStdString());
            // Emptied so that bytes arriving later are not taken for the same request again.
            received->clear();
            if (silent) {
                return;
            }
            // The length is that of the current body in bytes, and the header announces the close
            // that follows, so each check needs a new connection.
            const std::string head = "HTTP/1.1 " + std::to_string(status) +
                                     " Scripted\r\nContent-Type: application/json\r\n"
                                     "Content-Length: " +
                                     std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
            socket->write(head.data(), static_cast<qint64>(head.size()));
            socket->write(body.data(), static_cast<qint64>(body.size()));
            // This closes only after the bytes queued above have been sent, so the answer is not
            // cut off.
            socket->disconnectFromHost();
        });
        // Deletion is put off to the event loop because the socket is still emitting this signal.
        // A socket still open at the end of a test is deleted with the server, its parent.
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }

    QTcpServer server_;
};

// A fetcher that hands over bytes directly, when the test says so, and counts its calls.
class ScriptedFetcher final : public UpdateFeedFetcher {
public:
    // Read when the answers are handed out, not when the fetch is asked for, so it may be filled
    // in after the check has begun.
    FeedFetchResult result;
    std::vector<QUrl> fetched;
    std::vector<Done> pending;
    // Only stores the callback, which keeps the check in flight until the test calls answerAll().
    void fetch(const QUrl& url, Done done) override {
        fetched.push_back(url);
        pending.push_back(std::move(done));
    }
    void answerAll() {
        // The list is moved out before any callback runs. A callback could start another fetch,
        // and its append to the list being walked could invalidate the iterators. That new fetch
        // then waits for the next call.
        auto waiting = std::move(pending);
        pending.clear();
        for (const Done& done : waiting) {
            done(result);
        }
    }
};

constexpr const char* feedAddress = "https://updates.vorlix.test/channel/feed.json";

// Fixture for the tests that build an updater. The order of members matters: the settings file's
// path comes from the temporary directory, which must therefore be declared first. An updater
// local to a test body is destroyed before these members, so the settings, desktop and log it uses
// outlive it.
class UpdaterWorld : public ::testing::Test {
protected:
    TempDir temp_;
    QSettings settings_{QString::fromStdString((temp_ / "settings.ini").string()),
                        QSettings::IniFormat};
    UpdaterDesktop desktop_;
    std::vector<std::string> logged_;
    SigningKey key_;
    LocalFeedServer server_;

    // A complete, valid list with 1.4.2 as the installed version, against which the feeds'
    // versions are compared. Tests that need a flaw change their own copy.
    AppInfo::InfoList configuredInfo() const {
        return {{AppInfo::shortVersionKey, "1.4.2"},
                {AppInfo::feedURLKey, feedAddress},
                {AppInfo::publicKeyKey, key_.publicBase64()},
                {AppInfo::updateSiteDomainKey, "updates.example.org"}};
    }

    // Returns a plain value so that a test can replace single parts, such as the fetcher or the
    // timer delays, before it builds the updater.
    Updater::Dependencies dependencies(std::optional<AppInfo::InfoList> info,
                                       std::chrono::milliseconds timeout = 5s) {
        Updater::Dependencies deps;
        deps.info = std::move(info);
        deps.settings = &settings_;
        deps.desktop = desktop_;
        // The line is copied into a string, since a view may not outlive the call.
        deps.log = [this](std::string_view line) { logged_.emplace_back(line); };
        NetworkFeedFetcher::Options options;
        options.timeout = timeout;
        // The configured address keeps its https form, which the configuration check demands. This
        // option takes the request to the plain HTTP server on loopback instead, with the path
        // unchanged.
        options.loopbackPortForTests = server_.port();
        deps.fetcher = std::make_shared<NetworkFeedFetcher>(options);
        // Scheduled checks stay off unless a test asks for them, so they cannot add requests or
        // alerts to a test of user-initiated checks.
        deps.startTimer = false;
        return deps;
    }

    std::unique_ptr<Updater> configured(std::chrono::milliseconds timeout = 5s) {
        return std::make_unique<Updater>(dependencies(configuredInfo(), timeout));
    }

    // Runs a user-initiated check and waits until its alert has been answered.
    void checkAndWait(Updater& updater) {
        // Counting from the present number lets one test call this repeatedly. It is taken before
        // the check starts, so an alert shown at once is counted as well.
        const std::size_t before = desktop_.alerts.size();
        updater.checkForUpdates();
        ASSERT_TRUE(waitFor([&] { return desktop_.alerts.size() > before; }));
        // The check must be over once its alert has been answered, or the next click would join it
        // and not start a new one. A failed assertion here leaves this helper but not the test
        // that called it.
        ASSERT_FALSE(updater.checkInFlight());
    }
};

// ---- The configuration test

TEST(UpdaterConfiguration, FollowsEveryRuleOfTheInformationList) {
    SigningKey key;
    const std::string good = key.publicBase64(); // 44 characters, one "=" of padding
    ASSERT_EQ(good.size(), 44u);
    ASSERT_EQ(good.back(), '=');
    // 31, 32 and 33 bytes all encode to 44 characters, with two, one and no padding signs. The
    // length of the text cannot tell them apart; only the decoded size can.
    const std::string bytes31 = base64(std::string(31, '\x11'));
    const std::string bytes33 = base64(std::string(33, '\x11'));
    // Valid Base64 of 32 bytes that spells the word: only the word rule can refuse it.
    const std::string placeholderMixed = "PlaceHolder" + std::string(32, 'A') + "=";
    // 11 letters, 32 times "A" and one "=" make 44 characters, which is 32 bytes. The final "A"
    // leaves the unused bits at zero, so a strict decoder has nothing to object to.
    const std::string placeholderLower = "placeholder" + std::string(32, 'A') + "=";
    ASSERT_EQ(UpdateFeed::decodeBase64(placeholderMixed)->size(), 32u);
    ASSERT_EQ(UpdateFeed::decodeBase64(placeholderLower)->size(), 32u);
    // 32 bytes of 0xFB are all "+" and "/" in the standard alphabet.
    const std::string standardPlusSlash = base64(std::string(32, '\xFB'));
    // Three bytes of 0xFB encode as "+/v7", so the text contains both characters in which the two
    // alphabets differ.
    ASSERT_THAT(standardPlusSlash, HasSubstr("+/"));
    // Swapping just these two characters spells the same 32 bytes in the other alphabet, so the
    // alphabet is the one reason left for refusing the key.
    std::string urlSafe = standardPlusSlash;
    std::replace(urlSafe.begin(), urlSafe.end(), '+', '-');
    std::replace(urlSafe.begin(), urlSafe.end(), '/', '_');
    const std::string https = "https://updates.vorlix.app/feed.json";

    // An empty optional leaves the entry out of the list, while an empty string puts it in without
    // content. Both must be refused, but they are different inputs.
    struct Case {
        const char* name;
        std::optional<std::string> feed;
        std::optional<std::string> key;
        bool configured;
    };
    // White space around a value is accepted but white space inside the key is not, and the
    // placeholder word counts against the key alone, not the feed address. Most refused rows
    // change one thing in an otherwise good pair, so a failing row points to its rule.
    const std::vector<Case> cases = {
        {"https and a 32-byte key", https, good, true},
        {"scheme in capitals", "HTTPS://updates.vorlix.app/feed.json", good, true},
        {"scheme in mixed case", "HtTpS://updates.vorlix.app/feed.json", good, true},
        {"plain http", "http://updates.vorlix.app/feed.json", good, false},
        {"another scheme", "ftp://updates.vorlix.app/feed.json", good, false},
        {"no scheme", "updates.vorlix.app/feed.json", good, false},
        {"not a URL", "https://updates vorlix.app/feed.json", good, false},
        {"PLACEHOLDER as the key", https, "PLACEHOLDER", false},
        {"PlaceHolder inside a valid key", https, placeholderMixed, false},
        {"placeholder in lower case inside a valid key", https, placeholderLower, false},
        {"PLACEHOLDER in the feed only", "https://updates.vorlix.app/PLACEHOLDER/feed.json", good,
         true},
        {"31-byte key", https, bytes31, false},
        {"33-byte key", https, bytes33, false},
        {"surrounding spaces and newlines", "  \n" + https + "\t\n", "\n " + good + "  \r\n", true},
        {"white space inside the key", https, good.substr(0, 20) + " " + good.substr(20), false},
        {"newline inside the key", https, good.substr(0, 20) + "\n" + good.substr(20), false},
        {"padding missing", https, good.substr(0, good.size() - 1), false},
        {"padding doubled", https, good + "=", false},
        {"padding in the middle", https, good.substr(0, 20) + "=" + good.substr(21), false},
        {"URL-safe alphabet", https, urlSafe, false},
        {"standard alphabet with + and /", https, standardPlusSlash, true},
        {"empty key", https, "", false},
        {"key of white space only", https, "   \n", false},
        {"empty feed", "", good, false},
        {"feed missing", std::nullopt, good, false},
        {"key missing", https, std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppInfo::InfoList info = {{AppInfo::shortVersionKey, "1.0"}};
        if (c.feed) {
            info[AppInfo::feedURLKey] = *c.feed;
        }
        if (c.key) {
            info[AppInfo::publicKeyKey] = *c.key;
        }
        EXPECT_EQ(Updater::isUpdaterConfigured(info), c.configured);
    }
    EXPECT_FALSE(Updater::isUpdaterConfigured(std::nullopt));
}

TEST(UpdaterConfiguration, DefaultBuildIsNotConfigured) {
    // The build's own list keeps its placeholders unless the build settings give real values.
    const auto key = AppInfo::value(AppInfo::bundle(), AppInfo::publicKeyKey);
    ASSERT_TRUE(key.has_value());
    // A build with real values would rightly be configured, so the expectations below hold only
    // while the placeholder is in the key.
    if (key->find("PLACEHOLDER") == std::string::npos) {
        GTEST_SKIP() << "this build was given a real signing key";
    }
    EXPECT_FALSE(Updater::isUpdaterConfigured(AppInfo::bundle()));
    EXPECT_FALSE(Updater::shared().isConfigured());
    EXPECT_EQ(&Updater::shared(), &Updater::shared());
}

// ---- Not configured

TEST_F(UpdaterWorld, NotConfiguredStaysInertAndExplainsItself) {
    AppInfo::InfoList info = configuredInfo();
    info[AppInfo::publicKeyKey] = "PLACEHOLDER";
    auto fetcher = std::make_shared<ScriptedFetcher>();
    // The timer is switched on and the fetcher records its calls, so the silence checked below
    // comes from the bad key and not from a test setup that could not fetch anyway.
    auto deps = dependencies(info);
    deps.fetcher = fetcher;
    deps.startTimer = true;
    Updater updater(deps);

    EXPECT_FALSE(updater.isConfigured());
    EXPECT_FALSE(updater.automaticChecksEnabled());
    ASSERT_EQ(logged_.size(), 1u);
    EXPECT_EQ(logged_[0], Updater::notConfiguredLogLine);
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(logged_[0].rfind("Vorlix: ", 0), 0u);

    QSignalSpy spy(&updater, &Updater::automaticChecksEnabledChanged);
    // Without a configuration the request is dropped completely: no signal, no stored value and no
    // running timer.
    updater.setAutomaticChecks(true);
    EXPECT_EQ(spy.count(), 0);
    EXPECT_FALSE(updater.automaticChecksEnabled());
    EXPECT_FALSE(settings_.contains(Updater::automaticChecksKey));
    EXPECT_FALSE(updater.scheduleTimer().isActive());

    // No waiting is needed, because this alert is shown before the call returns.
    updater.checkForUpdates();
    EXPECT_THAT(desktop_.alerts,
                ElementsAre(Alert{"Updates not configured yet",
                                  "Check for Updates will work after we publish updates on "
                                  "updates.example.org. Until then, get new versions from the "
                                  "Vorlix website.",
                                  {"OK"}}));
    EXPECT_THAT(desktop_.policies,
                ElementsAre(ActivationPolicy::regular, ActivationPolicy::accessory));
    // Gives a fetch that might have been queued in the event loop the chance to run before its
    // absence is checked.
    QTest::qWait(20);
    EXPECT_TRUE(fetcher->fetched.empty());
    EXPECT_TRUE(desktop_.opened.empty());
    EXPECT_EQ(logged_.size(), 1u);
}

TEST_F(UpdaterWorld, AbsentInformationListIsNotConfigured) {
    Updater updater(dependencies(std::nullopt));
    EXPECT_FALSE(updater.isConfigured());
    EXPECT_THAT(logged_, ElementsAre(Updater::notConfiguredLogLine));
    updater.checkForUpdates();
    ASSERT_EQ(desktop_.alerts.size(), 1u);
    EXPECT_EQ(desktop_.alerts[0].title, "Updates not configured yet");
    EXPECT_TRUE(server_.requestLines.empty());
}

// ---- The automatic-check setting

TEST_F(UpdaterWorld, AutomaticChecksPersistAndPublishEveryAssignment) {
    // A setting left by someone else: downloads must be turned off whatever was stored.
    settings_.setValue(Updater::automaticDownloadsKey, true);
    auto deps = dependencies(configuredInfo());
    deps.startTimer = true;
    // Held by pointer so that it can be destroyed before a second updater is built on the same
    // settings.
    auto updater = std::make_unique<Updater>(deps);
    EXPECT_TRUE(updater->isConfigured());
    EXPECT_TRUE(logged_.empty());
    EXPECT_FALSE(updater->automaticChecksEnabled());
    EXPECT_FALSE(settings_.value(Updater::automaticDownloadsKey).toBool());
    EXPECT_FALSE(updater->scheduleTimer().isActive());

    QSignalSpy spy(updater.get(), &Updater::automaticChecksEnabledChanged);
    updater->setAutomaticChecks(true);
    // Assigning the value it already has still emits the signal, hence two signals for two calls.
    updater->setAutomaticChecks(true);
    ASSERT_EQ(spy.count(), 2);
    EXPECT_TRUE(spy.at(1).at(0).toBool());
    EXPECT_TRUE(updater->automaticChecksEnabled());
    EXPECT_TRUE(settings_.value(Updater::automaticChecksKey).toBool());
    EXPECT_FALSE(settings_.value(Updater::automaticDownloadsKey).toBool());
    EXPECT_TRUE(updater->scheduleTimer().isActive());

    // The next launch reads the setting back.
    updater.reset();
    Updater again(deps);
    EXPECT_TRUE(again.automaticChecksEnabled());
    EXPECT_TRUE(again.scheduleTimer().isActive());

    QSignalSpy againSpy(&again, &Updater::automaticChecksEnabledChanged);
    again.setAutomaticChecks(false);
    ASSERT_EQ(againSpy.count(), 1);
    EXPECT_FALSE(againSpy.at(0).at(0).toBool());
    EXPECT_FALSE(settings_.value(Updater::automaticChecksKey).toBool());
    EXPECT_FALSE(again.scheduleTimer().isActive());
    // Nothing was fetched: the first scheduled check waits minutes after start.
    EXPECT_TRUE(server_.requestLines.empty());
}

// ---- User-initiated checks against a real local server

TEST_F(UpdaterWorld, NewerReleaseOffersItsDownloadPage) {
    // 1.10.0 is newer than 1.4.2 because 10 is greater than 4 as a number. Compared as text it
    // would come first and no offer would appear.
    server_.body = key_.signedFeed(
        feedJson("1.10.0", "https://vorlix.app/download/1.10.0", "Faster easing under load."));
    auto updater = configured();
    // No answer is scripted, so the alert gets its first button, which opens the page.
    checkAndWait(*updater);

    ASSERT_EQ(desktop_.alerts.size(), 1u);
    const Alert& alert = desktop_.alerts[0];
    EXPECT_EQ(alert.title, "Version 1.10.0 is available");
    EXPECT_THAT(alert.text, HasSubstr("Vorlix 1.10.0 is available; you have 1.4.2."));
    EXPECT_THAT(alert.text, HasSubstr("Faster easing under load."));
    EXPECT_THAT(alert.buttons, ElementsAre("Open Download Page", "Later"));
    EXPECT_THAT(desktop_.opened, ElementsAre("https://vorlix.app/download/1.10.0"));
    // A check the user asked for sets the regular policy twice before it returns to accessory. A
    // scheduled one that finds a release sets it once, as the test of scheduled checks shows.
    EXPECT_THAT(desktop_.policies, ElementsAre(ActivationPolicy::regular, ActivationPolicy::regular,
                                               ActivationPolicy::accessory));
    // The path of the configured address is what was asked for.
    EXPECT_THAT(server_.requestLines, ElementsAre("GET /channel/feed.json HTTP/1.1"));

    // "Later" opens nothing.
    desktop_.answers = {1};
    checkAndWait(*updater);
    // Still the one page from the first check.
    EXPECT_EQ(desktop_.opened.size(), 1u);
    EXPECT_EQ(desktop_.policies.back(), ActivationPolicy::accessory);
}

// The network stack is made when the first check starts, once, not with the updater: an app
// whose user never checks carries none, the daily timer included.
TEST_F(UpdaterWorld, TheFetcherIsMadeOnlyWhenTheFirstCheckStarts) {
    server_.body = key_.signedFeed(feedJson("1.4.2"));
    int made = 0;
    auto deps = dependencies(configuredInfo());
    // The inner lambda runs at once, so the options and the port are fixed here, while the outer
    // one waits for the updater to call it. The counter is captured by reference and must outlive
    // the updater, which is declared after it.
    deps.makeFetcher = [this, &made, options = [&] {
        NetworkFeedFetcher::Options o;
        o.loopbackPortForTests = server_.port();
        return o;
    }()]() -> std::shared_ptr<UpdateFeedFetcher> {
        ++made;
        return std::make_shared<NetworkFeedFetcher>(options);
    };
    // Removes the ready-made fetcher that dependencies() put in, so the updater has to use the
    // factory.
    deps.fetcher = nullptr;
    deps.startTimer = true;
    Updater updater(deps);
    ASSERT_TRUE(updater.isConfigured());
    updater.setAutomaticChecks(true);
    EXPECT_EQ(made, 0);

    checkAndWait(updater);
    EXPECT_EQ(made, 1);
    EXPECT_EQ(desktop_.alerts.back().title, "Vorlix is up to date");
    // The second check sends a request of its own but reuses the fetcher: two request lines, one
    // creation.
    checkAndWait(updater);
    EXPECT_EQ(made, 1);
    EXPECT_EQ(server_.requestLines.size(), 2u);
}

TEST_F(UpdaterWorld, WithoutAVersionOfItsOwnAnyReleaseIsOffered) {
    AppInfo::InfoList info = configuredInfo();
    // With nothing to compare against, even 0.0.1 counts as newer, and the message leaves out the
    // part that names the installed version.
    info.erase(AppInfo::shortVersionKey);
    server_.body = key_.signedFeed(feedJson("0.0.1"));
    Updater updater(dependencies(info));
    checkAndWait(updater);
    EXPECT_EQ(desktop_.alerts.back().title, "Version 0.0.1 is available");
    EXPECT_THAT(desktop_.alerts.back().text, HasSubstr("Vorlix 0.0.1 is available. Get it"));
}

TEST_F(UpdaterWorld, SameOrOlderVersionIsUpToDate) {
    auto updater = configured();
    for (const char* version : {"1.4.2", "1.4.2.0", "1.4", "1.3.99"}) {
        SCOPED_TRACE(version);
        server_.body = key_.signedFeed(feedJson(version));
        checkAndWait(*updater);
        EXPECT_EQ(desktop_.alerts.back(), (Alert{"Vorlix is up to date",
                                                 "Version 1.4.2 is the newest version available.",
                                                 {"OK"}}));
    }
    EXPECT_TRUE(desktop_.opened.empty());
}

TEST_F(UpdaterWorld, UnusableAnswersGiveAClearMessageAndChangeNothing) {
    SigningKey otherKey;
    // A version well above 1.4.2, so an answer accepted by mistake would show an offer and fail
    // the test.
    const std::string good = feedJson("9.0");
    const std::string tamperedFeed = feedJson("9.0", "https://evil.example/download");
    struct Case {
        const char* name;
        int status;
        std::string body;
        const char* says;
    };
    // The rows fail at different stages: the HTTP status, the size limit, the envelope, the
    // signature and the signed content. The two signed feeds with bad content show that a valid
    // signature does not excuse a plain-http page or a malformed version. The oversized body is a
    // single byte above the limit.
    const std::vector<Case> cases = {
        {"signed with another key", 200, otherKey.signedFeed(good), "not signed with Vorlix's"},
        {"feed changed after signing", 200,
         SigningKey::envelope(tamperedFeed, key_.signature(good)), "not signed with Vorlix's"},
        {"no signature", 200, R"({"feed": ")" + base64(good) + "\"}", "not signed with Vorlix's"},
        {"signature of 63 bytes", 200,
         SigningKey::envelope(good, key_.signature(good).substr(0, 63)),
         "not signed with Vorlix's"},
        {"not JSON", 200, "<html>Welcome</html>", "is not an update feed"},
        {"JSON but not our envelope", 200, R"({"version": "9.0"})", "could not be read"},
        {"signed feed with a plain-http download page", 200,
         key_.signedFeed(feedJson("9.0", "http://vorlix.app/download")), "could not be read"},
        {"signed feed with a version that is not a number", 200,
         key_.signedFeed(feedJson("9.0-beta")), "could not be read"},
        {"too big", 200, std::string(UpdateFeed::maxFeedBytes + 1, ' '), "far more than"},
        {"server error", 503, "{}", "(HTTP 503)"},
    };
    auto updater = configured();
    // Switched on beforehand so that the end of the test can show that no failure turned it off.
    updater->setAutomaticChecks(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server_.status = c.status;
        server_.body = c.body;
        checkAndWait(*updater);
        const Alert& alert = desktop_.alerts.back();
        EXPECT_EQ(alert.title, "Couldn't check for updates");
        EXPECT_THAT(alert.text, HasSubstr(c.says));
        EXPECT_THAT(alert.text, HasSubstr("Nothing was changed."));
        EXPECT_THAT(alert.buttons, ElementsAre("OK"));
        EXPECT_EQ(desktop_.policies.back(), ActivationPolicy::accessory);
    }
    // Exactly one alert for each failed check.
    EXPECT_EQ(desktop_.alerts.size(), cases.size());
    EXPECT_TRUE(desktop_.opened.empty());
    EXPECT_TRUE(updater->automaticChecksEnabled());
    EXPECT_FALSE(settings_.value(Updater::automaticDownloadsKey).toBool());
}

TEST_F(UpdaterWorld, ServerThatNeverAnswersTimesOutAndTheNextCheckWorks) {
    server_.silent = true;
    // Far shorter than the ten seconds waitFor allows, so the alert comes from the fetcher's own
    // timeout and the test does not give up first.
    auto updater = configured(300ms);
    checkAndWait(*updater);
    EXPECT_EQ(desktop_.alerts.back().title, "Couldn't check for updates");
    EXPECT_THAT(desktop_.alerts.back().text, HasSubstr("did not answer in time"));
    // The request did arrive, so what failed was the wait for an answer and not the connection.
    EXPECT_EQ(server_.requestLines.size(), 1u);
    EXPECT_TRUE(desktop_.opened.empty());

    // The same updater is used again, which shows that a timeout ends the check and does not block
    // the next one.
    server_.silent = false;
    server_.body = key_.signedFeed(feedJson("2.0"));
    checkAndWait(*updater);
    EXPECT_EQ(desktop_.alerts.back().title, "Version 2.0 is available");
    EXPECT_THAT(desktop_.opened, ElementsAre("https://vorlix.app/download"));
}

TEST_F(UpdaterWorld, RefusedConnectionSaysTheServerCouldNotBeReached) {
    server_.close();
    auto updater = configured();
    checkAndWait(*updater);
    EXPECT_EQ(desktop_.alerts.back().title, "Couldn't check for updates");
    EXPECT_THAT(desktop_.alerts.back().text, HasSubstr("could not be reached"));
    EXPECT_TRUE(desktop_.opened.empty());
}

TEST_F(UpdaterWorld, ProductionFetcherFetchesOnlyHttps) {
    server_.body = key_.signedFeed(feedJson("9.0"));
    // Default options, so there is no loopback port and the https rule applies even to an address
    // on this machine.
    NetworkFeedFetcher fetcher;
    std::optional<FeedFetchResult> result;
    fetcher.fetch(QUrl(QString("http://127.0.0.1:%1/feed.json").arg(server_.port())),
                  [&](FeedFetchResult r) { result = std::move(r); });
    EXPECT_FALSE(result.has_value()); // never from inside fetch
    // The refusal arrives through the event loop like any other result, so it has to be waited
    // for.
    ASSERT_TRUE(waitFor([&] { return result.has_value(); }));
    EXPECT_EQ(result->outcome, FeedFetchResult::Outcome::unreachable);
    EXPECT_THAT(result->detail, HasSubstr("not an https address"));
    EXPECT_TRUE(server_.requestLines.empty());
}

// ---- Scheduled checks

TEST_F(UpdaterWorld, ScheduledChecksAreSilentUnlessThereIsARelease) {
    // Stored before an updater exists, since the setting is read when one is built.
    settings_.setValue(Updater::automaticChecksKey, true);
    auto deps = dependencies(configuredInfo());
    deps.startTimer = true;
    // Short enough for a test, while the long interval makes sure that each updater below performs
    // just one check.
    deps.firstScheduledCheckDelay = 10ms;
    deps.scheduledCheckInterval = 24h;

    {
        // Each block destroys its updater at the end, so the next one starts its schedule afresh
        // with the short delay.
        server_.body = key_.signedFeed(feedJson("1.4.2"));
        Updater updater(deps);
        // Waiting for the request first matters: before the timer fires no check is in flight
        // either, and the second wait would end at once without proving anything.
        ASSERT_TRUE(waitFor([&] { return server_.requestLines.size() == 1; }));
        ASSERT_TRUE(waitFor([&] { return !updater.checkInFlight(); }));
        EXPECT_TRUE(desktop_.alerts.empty());
        EXPECT_TRUE(desktop_.policies.empty());
        // The next one is a day away.
        EXPECT_TRUE(updater.scheduleTimer().isActive());
        EXPECT_EQ(updater.scheduleTimer().interval(), 24 * 3600 * 1000);
    }
    {
        server_.body = "not json";
        Updater updater(deps);
        // A failed scheduled check is reported in the log and not to the user, so the log line is
        // the sign that it has finished.
        ASSERT_TRUE(waitFor([&] { return !logged_.empty(); }));
        EXPECT_TRUE(desktop_.alerts.empty());
        EXPECT_THAT(logged_.back(), HasSubstr("Vorlix scheduled update check failed: "));
        // Emptied so that the last expectation of the test covers the third run only.
        logged_.clear();
    }
    {
        server_.body = key_.signedFeed(feedJson("1.5"));
        // Chooses "Later", so nothing may be opened.
        desktop_.answers = {1};
        Updater updater(deps);
        ASSERT_TRUE(waitFor([&] { return !desktop_.alerts.empty(); }));
        EXPECT_EQ(desktop_.alerts[0].title, "Version 1.5 is available");
        EXPECT_THAT(desktop_.policies,
                    ElementsAre(ActivationPolicy::regular, ActivationPolicy::accessory));
        EXPECT_TRUE(desktop_.opened.empty());
    }
    EXPECT_TRUE(logged_.empty());
}

TEST_F(UpdaterWorld, AskingDuringAScheduledCheckShowsItsResult) {
    settings_.setValue(Updater::automaticChecksKey, true);
    auto fetcher = std::make_shared<ScriptedFetcher>();
    fetcher->result.outcome = FeedFetchResult::Outcome::received;
    fetcher->result.httpStatus = 200;
    fetcher->result.body = key_.signedFeed(feedJson("1.4.2"));
    auto deps = dependencies(configuredInfo());
    deps.fetcher = fetcher;
    deps.startTimer = true;
    deps.firstScheduledCheckDelay = 0ms;
    Updater updater(deps);
    // Even a delay of zero needs the event loop to run before the timer fires.
    ASSERT_TRUE(waitFor([&] { return fetcher->fetched.size() == 1; }));
    // The scheduled check is waiting for its answer: the user's click joins it.
    updater.checkForUpdates();
    // The click must not start a second fetch. It turns the running check into one whose result is
    // shown even when there is nothing new.
    EXPECT_EQ(fetcher->fetched.size(), 1u);
    // The answer is worked through inside this call, up to and including the alert, so no waiting
    // follows.
    fetcher->answerAll();
    ASSERT_EQ(desktop_.alerts.size(), 1u);
    EXPECT_EQ(desktop_.alerts[0].title, "Vorlix is up to date");
    EXPECT_THAT(desktop_.policies, ElementsAre(ActivationPolicy::regular, ActivationPolicy::regular,
                                               ActivationPolicy::accessory));
    EXPECT_EQ(fetcher->fetched[0], QUrl(feedAddress));
    EXPECT_FALSE(updater.checkInFlight());
}

// ---- The feed itself

TEST(UpdateFeedVersions, CompareNumericallyPartByPart) {
    struct Case {
        const char* a;
        const char* b;
        int order;
    };
    // The last row uses the largest 64-bit unsigned number, which is still a valid part. One more,
    // among the refused texts below, would overflow and must not wrap round to a small version.
    for (const Case& c : std::vector<Case>{{"1.10", "1.9", 1},
                                           {"1.4.2", "1.4.2", 0},
                                           {"1.4", "1.4.0.0", 0},
                                           {"2", "1.99.99", 1},
                                           {"1.4.2", "1.4.10", -1},
                                           {"0.1.0", "0.1", 0},
                                           {"18446744073709551615", "1", 1}}) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        const auto order = UpdateFeed::compareVersions(*UpdateFeed::parseVersion(c.a),
                                                       *UpdateFeed::parseVersion(c.b));
        // Reduces the result to -1, 0 or 1, since only its sign is of interest.
        EXPECT_EQ(order < 0 ? -1 : (order > 0 ? 1 : 0), c.order);
    }
    for (const char* bad : {"", "1..2", ".1", "1.", "v1.2", "1.2-beta", " 1.2", "+1", "-1", "1.a",
                            "18446744073709551616", "1.2.3.4.5.6.7.8.9"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(UpdateFeed::parseVersion(bad).has_value());
    }
}

TEST(UpdateFeedVerify, SignatureCoversTheExactBytes) {
    SigningKey key;
    // The doubled backslash puts an escape sequence into the JSON, which the parser turns into a
    // real line break in the expected release below.
    const std::string feed = feedJson("1.5", "https://vorlix.app/download", "Line one\\nline two");
    auto verified = UpdateFeed::verify(key.signedFeed(feed), key.publicKeyArray());
    ASSERT_TRUE(std::holds_alternative<UpdateFeed::Release>(verified));
    EXPECT_EQ(std::get<UpdateFeed::Release>(verified),
              (UpdateFeed::Release{"1.5", "Line one\nline two", "https://vorlix.app/download"}));

    // The same JSON written with other spacing is other bytes, so the signature no longer fits.
    std::string respaced = feed;
    // The space goes in after the opening brace, so the JSON still parses to the same values and
    // only its bytes differ.
    respaced.insert(1, " ");
    EXPECT_EQ(UpdateFeed::verify(SigningKey::envelope(respaced, key.signature(feed)),
                                 key.publicKeyArray()),
              (std::variant<UpdateFeed::Release, UpdateFeed::Problem>(
                  UpdateFeed::Problem::badSignature)));

    // Notes may be left out.
    const std::string noNotes = R"({"version": "2.0", "downloadPage": "https://vorlix.app/d"})";
    verified = UpdateFeed::verify(key.signedFeed(noNotes), key.publicKeyArray());
    ASSERT_TRUE(std::holds_alternative<UpdateFeed::Release>(verified));
    // Notes that are left out arrive as an empty string and do not make the feed invalid.
    EXPECT_EQ(std::get<UpdateFeed::Release>(verified).notes, "");
}

// The recipe in docs/update-feed.md, run for real: a key made with OpenSSL signs a feed that the
// app accepts with the public key the script prints.
TEST(UpdateFeedVerify, SigningScriptMakesFeedsTheAppAccepts) {
    if (std::system("command -v openssl >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "openssl is not installed";
    }
    TempDir temp;
    const std::string script = std::string(VORLIX_SOURCE_DIR) + "/scripts/sign-update-feed.sh";
    const auto keyFile = temp / "signing.pem";
    const auto feedFile = temp / "feed.json";
    writeFile(feedFile, feedJson("3.1.4") + "\n");
    // Runs a shell command and returns its standard output. If the pipe cannot be opened the
    // status is -1, so the expectation fails instead of an empty output passing unnoticed.
    const auto run = [](const std::string& command) {
        std::string output;
        FILE* pipe = popen(command.c_str(), "r");
        char buffer[4096];
        // fgets stops at a line end or a full buffer, so a line longer than the buffer is put
        // together from several pieces.
        while (pipe && std::fgets(buffer, sizeof buffer, pipe)) {
            output += buffer;
        }
        const int status = pipe ? pclose(pipe) : -1;
        EXPECT_EQ(status, 0) << command;
        return output;
    };
    run("openssl genpkey -algorithm ed25519 -out '" + keyFile.string() + "' 2>/dev/null");
    std::string publicKey = run("bash '" + script + "' public-key '" + keyFile.string() + "'");
    std::string envelope =
        run("bash '" + script + "' sign '" + feedFile.string() + "' '" + keyFile.string() + "'");
    // The configuration check would accept the line end the shell output carries, but the key is
    // also decoded directly below, so it is removed here.
    while (!publicKey.empty() && publicKey.back() == '\n') {
        publicKey.pop_back();
    }

    AppInfo::InfoList info = {{AppInfo::feedURLKey, feedAddress},
                              {AppInfo::publicKeyKey, publicKey}};
    // Has to pass before the copy below: only a key of exactly 32 bytes is accepted, so the copy
    // fits the array.
    ASSERT_TRUE(Updater::isUpdaterConfigured(info)) << publicKey;
    const auto keyBytes = UpdateFeed::decodeBase64(publicKey);
    UpdateFeed::PublicKey keyArray{};
    std::copy(keyBytes->begin(), keyBytes->end(), keyArray.begin());
    // The envelope is used just as the script printed it, so the script and the verifier have to
    // agree on its layout, its encoding and the exact bytes that were signed.
    auto verified = UpdateFeed::verify(envelope, keyArray);
    ASSERT_TRUE(std::holds_alternative<UpdateFeed::Release>(verified)) << envelope;
    EXPECT_EQ(std::get<UpdateFeed::Release>(verified).version, "3.1.4");
}

} // namespace
} // namespace vorlix::testing
