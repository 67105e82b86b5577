#include "VorlixMenuBar/Housekeeping/SupportContact.hpp"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <algorithm>

namespace vorlix::SupportContact {
namespace {

// A query value with everything but the unreserved characters percent-encoded, so that spaces,
// line feeds, "&", "=" and "+" arrive as the text they are.
QString queryValue(const std::string& text) {
    return QString::fromLatin1(QUrl::toPercentEncoding(QString::fromStdString(text)).constData());
}

} // namespace

std::string supportAddress(const AppInfo::InfoList& info) {
    return AppInfo::value(info, AppInfo::supportAddressKey).value_or("");
}

std::string supportPage(const AppInfo::InfoList& info) {
    return AppInfo::value(info, AppInfo::supportPageKey).value_or("");
}

ReportDraft reportDraft(const std::string& version, const std::string& macModel,
                        const AppInfo::InfoList& info) {
    ReportDraft draft;
    draft.subject = "Vorlix " + version + " problem";
    draft.body = "Version: " + version + "\nMac: " + macModel + "\n\nWhat went wrong:\n";
    draft.clipboard =
        "To: " + supportAddress(info) + "\nSubject: " + draft.subject + "\n\n" + draft.body;
    return draft;
}

void presentReportProblem(const std::string& version, const std::string& macModel, Desktop& desktop,
                          const AppInfo::InfoList& info) {
    const ReportDraft draft = reportDraft(version, macModel, info);
    desktop.setClipboardText(draft.clipboard);

    // The alert is raised and given the focus as it is shown.
    desktop.setActivationPolicy(ActivationPolicy::regular);
    const int pressed = desktop.showAlert(
        {.title = "Support email copied",
         .text = "A draft for " + supportAddress(info) +
                 " is on your clipboard. Paste into webmail, or open the support form and send "
                 "from the browser.",
         .buttons = {"OK", "Open support form", "Try Mail"}});
    if (pressed == 1) {
        desktop.openUrl(supportPageURL(version, info));
    } else if (pressed == 2) {
        openMailto(draft.subject, draft.body, desktop, info);
    }
    desktop.setActivationPolicy(ActivationPolicy::accessory);
}

void presentReportProblem(const HostInfo& host, Desktop& desktop, const AppInfo::InfoList& info) {
    const std::string version = AppInfo::shortVersion(info).value_or("?");
    std::string model = host.hardwareModel();
    if (model.empty()) {
        model = "Mac";
    }
    presentReportProblem(version, model, desktop, info);
}

std::string supportPageURL(const std::string& version, const AppInfo::InfoList& info) {
    const std::string page = supportPage(info);
    const QString trimmed = QString::fromStdString(version).trimmed();
    if (trimmed.isEmpty() || trimmed == QStringLiteral("?")) {
        return page;
    }
    QUrl url(QString::fromStdString(page), QUrl::StrictMode);
    // Setting a query clears the parse error of a broken page, so the page is judged first.
    if (!url.isValid()) {
        return page;
    }
    url.setQuery(QStringLiteral("v=") + queryValue(trimmed.toStdString()), QUrl::StrictMode);
    if (!url.isValid()) {
        return page;
    }
    return url.toString(QUrl::FullyEncoded).toStdString();
}

void openMailto(const std::string& subject, const std::string& body, Desktop& desktop,
                const AppInfo::InfoList& info) {
    const std::string address = supportAddress(info);
    // A line break or other control character would end the header a mail program makes of the
    // address; such an address cannot be meant, and no link is better than a wrong recipient.
    if (address.empty() || std::any_of(address.begin(), address.end(), [](char c) {
            return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
        })) {
        return;
    }
    // The address percent-encoded but for its "@", so "%", quotes, spaces, "?" and "#" of a local
    // part stay in the address instead of ending it; the link is parsed back as a check.
    const QString link =
        QStringLiteral("mailto:") +
        QString::fromLatin1(
            QUrl::toPercentEncoding(QString::fromStdString(address), QByteArrayLiteral("@"))
                .constData()) +
        QStringLiteral("?subject=") + queryValue(subject) + QStringLiteral("&body=") +
        queryValue(body);
    const QUrl url(link, QUrl::StrictMode);
    if (!url.isValid() || url.path(QUrl::FullyDecoded).toStdString() != address) {
        return;
    }
    desktop.openUrl(url.toString(QUrl::FullyEncoded).toStdString());
}

} // namespace vorlix::SupportContact
