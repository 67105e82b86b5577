/*
 * Checks the problem report from its text to what the user's desktop is asked to do with it. The
 * tests hand an info list from supportInfo to the SupportContact functions and compare either the
 * returned text and address or what a ScriptedDesktop recorded: clipboard texts, alerts, opened
 * addresses and the order of events. The early tests pin the draft, the support page address and
 * the mailto link one by one; a later one runs the whole dialog with each answer. The last goes in
 * through StateWatcher, which has to find the version and the model by itself.
 */
#include "VorlixMenuBar/Housekeeping/SupportContact.hpp"

#include "VorlixMenuBar/Watcher/StateWatcher.hpp"
#include "menubar/WatcherTestSupport.hpp"

#include <QString>
#include <QUrl>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorlix {
namespace {

using Args = std::vector<std::string>;

// Returns a fresh list by value, so a test can overwrite or erase a key without touching what
// another test sees.
AppInfo::InfoList supportInfo(const std::string& page = "https://vorlix.app/support") {
    return {{AppInfo::shortVersionKey, "1.4.2"},
            {AppInfo::supportAddressKey, "help@vorlix.example"},
            {AppInfo::supportPageKey, page}};
}

TEST(SupportContactDraft, SubjectBodyAndClipboard) {
    const SupportContact::ReportDraft draft =
        SupportContact::reportDraft("1.4.2", "Mac14,2", supportInfo());
    EXPECT_EQ(draft.subject, "Vorlix 1.4.2 problem");
    EXPECT_EQ(draft.body, "Version: 1.4.2\nMac: Mac14,2\n\nWhat went wrong:\n");
    // The clipboard text is the recipient and subject as header lines, a blank line, then the same
    // body as above, so a change to the body must show up in both expectations.
    EXPECT_EQ(draft.clipboard, "To: help@vorlix.example\nSubject: Vorlix 1.4.2 problem\n\n"
                               "Version: 1.4.2\nMac: Mac14,2\n\nWhat went wrong:\n");
    // The version goes into the draft as it stands, spaces and all.
    EXPECT_EQ(SupportContact::reportDraft(" 2.0 ", "Mac", supportInfo()).subject,
              "Vorlix  2.0  problem");
}

// The version is trimmed here, unlike in the draft: " 2.0 " gives "?v=2.0". A version that is
// blank or "?" after trimming counts as unknown, and the page address is then left without a
// version.
TEST(SupportContactPage, TheVersionReplacesAnyQuery) {
    struct Case {
        const char* version;
        const char* page;
        const char* expected;
    };
    // With "3.0" and a page ending in "?lang=en&v=1" the result ends in "?v=3.0": the old query is
    // dropped whole, not merged. In the beta row "+" has to become %2B, because many form decoders
    // read a bare plus as a space, and a bare "&" would start a second value named x. The last
    // address opens a bracketed host and never closes it, so no version can be added to it.
    const Case cases[] = {
        {"1.4.2", "https://vorlix.app/support", "https://vorlix.app/support?v=1.4.2"},
        {"?", "https://vorlix.app/support", "https://vorlix.app/support"},
        {"", "https://vorlix.app/support", "https://vorlix.app/support"},
        {" \n", "https://vorlix.app/support", "https://vorlix.app/support"},
        {" ? ", "https://vorlix.app/support", "https://vorlix.app/support"},
        {" 2.0 ", "https://vorlix.app/support", "https://vorlix.app/support?v=2.0"},
        {"\t2.0\n", "https://vorlix.app/support", "https://vorlix.app/support?v=2.0"},
        {"3.0", "https://vorlix.app/support?lang=en&v=1", "https://vorlix.app/support?v=3.0"},
        {"3.0", "https://vorlix.app/support?", "https://vorlix.app/support?v=3.0"},
        // Characters that mean something in a query arrive as text.
        {"1.0 beta+1&x=2", "https://vorlix.app/support",
         "https://vorlix.app/support?v=1.0%20beta%2B1%26x%3D2"},
        // A page that is not a valid address is used as it stands.
        {"1.4.2", "https://[not an address/support", "https://[not an address/support"},
    };
    for (const Case& c : cases) {
        // Some versions are blank or hold line breaks, so the quotes in the trace show which row
        // failed.
        SCOPED_TRACE(std::string("version '") + c.version + "' page " + c.page);
        EXPECT_EQ(SupportContact::supportPageURL(c.version, supportInfo(c.page)), c.expected);
    }
}

// The link is checked twice: letter by letter, then by parsing it back. The body holds "&", "=",
// "+" and "#" because each of them has a meaning in an address.
TEST(SupportContactMail, SubjectAndBodyAreEncodedAsQueryValues) {
    testing::ScriptedDesktop desktop;
    const std::string subject = "Vorlix 1.4.2 problem";
    const std::string body = "Version: 1.4.2\nMac: Mac14,2\n\nWhat went wrong: a&b=c+d #1\n";

    SupportContact::openMailto(subject, body, desktop, supportInfo());

    ASSERT_EQ(desktop.opened.size(), 1u);
    const std::string& address = desktop.opened[0];
    // Left raw, the "&" would end the body value after "a" and the "#" would start a fragment and
    // cut off the rest. Line breaks travel as %0A and spaces as %20.
    EXPECT_EQ(address, "mailto:help@vorlix.example?subject=Vorlix%201.4.2%20problem&body="
                       "Version%3A%201.4.2%0AMac%3A%20Mac14%2C2%0A%0AWhat%20went%20wrong%3A%20"
                       "a%26b%3Dc%2Bd%20%231%0A");
    // What a mail program reads back is the text that went in.
    const QUrl url(QString::fromStdString(address), QUrl::StrictMode);
    // Strict parsing refuses stray characters instead of repairing them, so a valid result means
    // the link needed no correction.
    ASSERT_TRUE(url.isValid());
    EXPECT_EQ(url.scheme(), "mailto");
    EXPECT_EQ(url.path(), "help@vorlix.example");
    // QUrlQuery does not turn a plus sign into a space, so this round trip would pass with a raw
    // "+" as well. The %2B form is held by the literal comparison above.
    const QUrlQuery query(url);
    const auto items = query.queryItems(QUrl::FullyDecoded);
    // The count must hold before the items are indexed, and a third item would mean that a raw "&"
    // had split the body.
    ASSERT_EQ(items.size(), 2);
    EXPECT_EQ(items[0].first, "subject");
    EXPECT_EQ(items[0].second.toStdString(), subject);
    EXPECT_EQ(items[1].first, "body");
    EXPECT_EQ(items[1].second.toStdString(), body);
}

// Whatever the address holds, the link carries it whole to the recipient field, or nothing is
// opened when it cannot be an address at all.
TEST(SupportContactMail, TheLinkCarriesTheWholeAddress) {
    struct Case {
        const char* address;
        const char* linkStart; // up to the query; empty when nothing may open
    };
    // "100%help" shows why the percent sign itself is encoded: it becomes "100%25help" and decodes
    // back to the same text. The letter after "t" is two bytes in UTF-8 and so becomes two
    // escapes, %C3%AB. A space inside the quoted name is encoded, but the control characters in
    // the last two rows, line break and tab, stop the link from being opened.
    const Case cases[] = {
        {"help@vorlix.example", "mailto:help@vorlix.example?"},
        {"100%help@example.org", "mailto:100%25help@example.org?"},
        {"\"help desk\"@example.org", "mailto:%22help%20desk%22@example.org?"},
        {"a&b?c#d@example.org", "mailto:a%26b%3Fc%23d@example.org?"},
        {"t\xC3\xABst@example.org", "mailto:t%C3%ABst@example.org?"},
        {"help@example.org\r\nBcc: all@example.org", ""},
        {"help\t@example.org", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        // A new desktop for each row keeps the count of opened addresses from carrying over.
        testing::ScriptedDesktop desktop;
        AppInfo::InfoList info = supportInfo();
        info[AppInfo::supportAddressKey] = c.address;
        SupportContact::openMailto("Vorlix 1.4.2 problem", "a&b", desktop, info);
        // Rows that must open nothing end here, since the checks below read the first opened
        // address.
        if (std::string(c.linkStart).empty()) {
            EXPECT_TRUE(desktop.opened.empty());
            continue;
        }
        ASSERT_EQ(desktop.opened.size(), 1u);
        const std::string& link = desktop.opened[0];
        // Each expected start ends in "?", so the comparison also proves that the recipient stops
        // there and nothing of the address has run into the query.
        EXPECT_EQ(link.substr(0, std::string(c.linkStart).size()), c.linkStart) << link;
        const QUrl url(QString::fromStdString(link), QUrl::StrictMode);
        ASSERT_TRUE(url.isValid());
        // Decoding the path must give back the address byte for byte, which rules out both lost
        // characters and double encoding.
        EXPECT_EQ(url.path(QUrl::FullyDecoded).toStdString(), c.address);
        const auto items = QUrlQuery(url).queryItems(QUrl::FullyDecoded);
        ASSERT_EQ(items.size(), 2);
        EXPECT_EQ(items[0].second.toStdString(), "Vorlix 1.4.2 problem");
        EXPECT_EQ(items[1].second.toStdString(), "a&b");
    }
}

TEST(SupportContactMail, NoAddressOpensNothing) {
    testing::ScriptedDesktop desktop;
    AppInfo::InfoList info = supportInfo();
    // The key is missing altogether here, not present with an empty value.
    info.erase(AppInfo::supportAddressKey);
    SupportContact::openMailto("s", "b", desktop, info);
    EXPECT_TRUE(desktop.opened.empty());
}

// The answer is the position of the pressed button in the alert's list, and -1 stands for an alert
// closed without a button. The clipboard, the alert and the last event must be the same for each
// answer; the opened address is what differs.
TEST(SupportContactPresent, TheDraftStaysOnTheClipboardWhicheverButton) {
    struct Case {
        int answer;
        Args opened;
    };
    // This is the draft's own subject and body in encoded form, including the line break that ends
    // the body.
    const std::string mail = "mailto:help@vorlix.example?subject=Vorlix%201.4.2%20problem&body="
                             "Version%3A%201.4.2%0AMac%3A%20Mac14%2C2%0A%0AWhat%20went%20wrong"
                             "%3A%0A";
    const Case cases[] = {
        {0, {}},                                     // OK
        {1, {"https://vorlix.app/support?v=1.4.2"}}, // Open support form
        {2, {mail}},                                 // Try Mail
        {-1, {}},                                    // closed
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        testing::ScriptedDesktop desktop;
        desktop.answers = {c.answer};

        SupportContact::presentReportProblem("1.4.2", "Mac14,2", desktop, supportInfo());

        // The expected text comes from reportDraft with the same input, so this checks that the
        // dialog copies the draft unchanged and once. Its wording is pinned by the draft test.
        EXPECT_EQ(desktop.clipboard,
                  Args{SupportContact::reportDraft("1.4.2", "Mac14,2", supportInfo()).clipboard});
        ASSERT_EQ(desktop.alerts.size(), 1u);
        // The order of the buttons is part of the contract: moving one changes what answers 1 and
        // 2 open.
        EXPECT_EQ(desktop.alerts[0],
                  (Alert{.title = "Support email copied",
                         .text = "A draft for help@vorlix.example is on your clipboard. Paste "
                                 "into webmail, or open the support form and send from the "
                                 "browser.",
                         .buttons = {"OK", "Open support form", "Try Mail"}}));
        EXPECT_EQ(desktop.opened, c.opened);
        // The draft is on the clipboard before the alert says so; the app is regular meanwhile.
        ASSERT_GE(desktop.events.size(), 3u);
        EXPECT_EQ(desktop.events[0], "clipboard");
        EXPECT_EQ(desktop.events[1], "policy regular");
        EXPECT_EQ(desktop.events[2], "alert Support email copied");
        // The last recorded event is the return to accessory, also after a link was opened, so the
        // app does not stay regular once the dialog is done.
        EXPECT_EQ(desktop.events.back(), "policy accessory");
    }
}

class ReportProblemWatcher : public testing::WatcherWorld {};

// A missing version and an empty one both become "?" in the draft, and since the page treats "?"
// as unknown, its address gets no query. An empty model becomes "Mac".
TEST_F(ReportProblemWatcher, TakesTheVersionFromTheInfoListAndTheModelFromTheHost) {
    struct Case {
        const char* name;
        std::optional<std::string> version;
        std::string model;
        // A part of the clipboard text, from the subject to the model line, not the whole of it.
        const char* clipboard;
        const char* page;
    };
    const Case cases[] = {
        {"both known", "1.4.2", "ThinkPad X1 Carbon",
         "Subject: Vorlix 1.4.2 problem\n\nVersion: 1.4.2\nMac: ThinkPad X1 Carbon\n",
         "https://vorlix.app/support?v=1.4.2"},
        {"no version, no model", std::nullopt, "",
         "Subject: Vorlix ? problem\n\nVersion: ?\nMac: Mac\n", "https://vorlix.app/support"},
        {"an empty version", "", "Mac14,2",
         "Subject: Vorlix ? problem\n\nVersion: ?\nMac: Mac14,2\n", "https://vorlix.app/support"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppInfo::InfoList info = supportInfo();
        if (c.version) {
            info[AppInfo::shortVersionKey] = *c.version;
        } else {
            info.erase(AppInfo::shortVersionKey);
        }
        host_.model = c.model;
        testing::ScriptedDesktop desktop;
        // Answer 1 presses the support form button, which makes the page address visible among the
        // opened ones.
        desktop.answers = {1};
        StateWatcher::Dependencies deps = baseDependencies();
        // The checks below read this same desktop after the watcher has used it. It is declared
        // before the watcher and so outlives it.
        deps.desktop = desktop;
        deps.appInfo = info;
        deps.startTimer = false;
        StateWatcher watcher(std::move(deps));

        watcher.openReportProblem();

        ASSERT_EQ(desktop.clipboard.size(), 1u);
        EXPECT_NE(desktop.clipboard[0].find(c.clipboard), std::string::npos)
            << desktop.clipboard[0];
        EXPECT_EQ(desktop.opened, Args{c.page});
    }
}

} // namespace
} // namespace vorlix
