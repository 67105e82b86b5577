#pragma once

#include "VorlixCore/system/HostInfo.hpp"
#include "VorlixMenuBar/Desktop/Desktop.hpp"
#include "VorlixMenuBar/Housekeeping/AppInfo.hpp"

#include <string>

// The report-a-problem action: a ready-to-paste support e-mail on the clipboard, and the support
// form or the mail program as ways on. Nothing is ever sent from here.
namespace vorlix::SupportContact {

struct ReportDraft {
    std::string subject;
    std::string body;
    // "To: …", "Subject: …", an empty line, then the body.
    std::string clipboard;

    bool operator==(const ReportDraft&) const = default;
};

// The support settings of the information list; empty when a build leaves them out.
std::string supportAddress(const AppInfo::InfoList& info = AppInfo::bundle());
std::string supportPage(const AppInfo::InfoList& info = AppInfo::bundle());

ReportDraft reportDraft(const std::string& version, const std::string& macModel,
                        const AppInfo::InfoList& info = AppInfo::bundle());

// Puts the draft on the clipboard, says so in an alert and follows the chosen button: the
// support form, a new mail, or nothing. The clipboard keeps the draft in every case.
void presentReportProblem(const std::string& version, const std::string& macModel,
                          Desktop& desktop = Desktop::system(),
                          const AppInfo::InfoList& info = AppInfo::bundle());

// The same for this app and machine: the version from the information list ("?" without one)
// and the host's hardware model ("Mac" when it has none).
void presentReportProblem(const HostInfo& host, Desktop& desktop,
                          const AppInfo::InfoList& info = AppInfo::bundle());

// The support page with the query "v=<version>" in place of any query it had; the page as it
// stands when the trimmed version is empty or "?", or when the result is not a valid address.
std::string supportPageURL(const std::string& version,
                           const AppInfo::InfoList& info = AppInfo::bundle());

// Opens "mailto:<support address>?subject=…&body=…" with the desktop's handler; nothing when the
// address does not compose.
void openMailto(const std::string& subject, const std::string& body,
                Desktop& desktop = Desktop::system(),
                const AppInfo::InfoList& info = AppInfo::bundle());

} // namespace vorlix::SupportContact
