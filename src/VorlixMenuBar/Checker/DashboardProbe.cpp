#include "VorlixMenuBar/Checker/DashboardProbe.hpp"

#include "VorlixCore/text/Utf8.hpp"

#include <QCoreApplication>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>
#include <QUrl>

#include <memory>
#include <optional>

namespace vorlix {

std::string DashboardEndpoint::pageUrl() const {
    return "http://" + host + ":" + std::to_string(port);
}

namespace DashboardProbe {

bool isReadyAnswer(const HttpAnswer& answer) noexcept {
    return answer.status == 200 && isValidUtf8(answer.body) &&
           answer.body.find(readyMarker) != std::string::npos;
}

QNetworkAccessManager* makeManager(QObject* parent) {
    auto* manager = new QNetworkAccessManager(parent);
    manager->setProxy(QNetworkProxy::NoProxy);
    return manager;
}

void probe(QNetworkAccessManager& manager, const DashboardEndpoint& endpoint, QObject* context,
           std::function<void(bool healthy)> done) {
    QNetworkRequest request(QUrl(QString::fromStdString(endpoint.pageUrl() + endpoint.statusPath)));
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    request.setHeader(QNetworkRequest::UserAgentHeader, QStringLiteral("Vorlix"));
    request.setTransferTimeout(static_cast<int>(requestTimeout.count()));
    QNetworkReply* reply = manager.get(request);

    struct State {
        QByteArray body;
        bool over = false;
    };
    auto state = std::make_shared<State>();
    QPointer<QObject> alive(context);
    // The one end of the probe, whichever comes first: the answer, a refusal, or the end of the
    // wait. The reply is ended here, so no late answer arrives after the verdict.
    auto finish = [reply, state, alive, done = std::move(done)](bool healthy) {
        if (state->over) {
            return;
        }
        state->over = true;
        QObject::disconnect(reply, nullptr, nullptr, nullptr);
        if (reply->isRunning()) {
            reply->abort();
        }
        reply->deleteLater();
        if (alive) {
            done(healthy);
        }
    };
    // A declared length over the cap is refused before any of the body is read.
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, finish] {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && length.toULongLong() > maxBodyBytes) {
            finish(false);
        }
    });
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, state, finish] {
        state->body += reply->readAll();
        if (static_cast<std::size_t>(state->body.size()) > maxBodyBytes) {
            finish(false);
        }
    });
    QObject::connect(reply, &QNetworkReply::finished, reply, [reply, state, finish] {
        if (reply->error() != QNetworkReply::NoError &&
            reply->error() < QNetworkReply::ContentAccessDenied) {
            // A transport failure (refused, reset, cut short, timed out); an HTTP error status
            // is judged by its status below.
            finish(false);
            return;
        }
        state->body += reply->readAll();
        if (static_cast<std::size_t>(state->body.size()) > maxBodyBytes) {
            finish(false);
            return;
        }
        HttpAnswer answer;
        answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        answer.body = state->body.toStdString();
        finish(isReadyAnswer(answer));
    });
    QTimer::singleShot(completionWait, reply, [finish] { finish(false); });
}

bool looksHealthy(const DashboardEndpoint& endpoint) {
    // The request runs in the event loop, which needs the application object.
    if (QCoreApplication::instance() == nullptr) {
        return false;
    }
    QEventLoop loop;
    std::unique_ptr<QNetworkAccessManager> manager(makeManager(nullptr));
    std::optional<bool> healthy;
    {
        QObject scope;
        probe(*manager, endpoint, &scope, [&](bool verdict) {
            healthy = verdict;
            loop.quit();
        });
        // Every verdict comes from the event loop; exec also returns when the application quits.
        if (!healthy) {
            loop.exec();
        }
    }
    return healthy.value_or(false);
}

} // namespace DashboardProbe

} // namespace vorlix
