/*
 * Encodes tray images as PNG files named by their content and deletes them again. Publishing
 * encodes in memory first, because the name is a hash of the encoded bytes, and skips the disk
 * write for a picture this object already has there. Written paths collect in written_, which
 * drives the cleanup on destruction.
 */
#include "VorlixMenuBar/Tray/TrayIconFiles.hpp"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

namespace vorlix {

TrayIconFiles::TrayIconFiles(QString directory) : directory_(std::move(directory)) {
    // A run that crashed left its pictures; one instance runs per session, so they are nobody's.
    if (!directory_.isEmpty()) {
        const QDir folder(directory_);
        for (const QString& stale :
             folder.entryList({QStringLiteral("vorlix-tray-*.png")}, QDir::Files)) {
            QFile::remove(folder.filePath(stale));
        }
    }
}

TrayIconFiles::~TrayIconFiles() {
    removeAll();
}

QString TrayIconFiles::defaultDirectory() {
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QFileInfo(runtime).isDir()) {
        return runtime + QStringLiteral("/vorlix-menubar/icons");
    }
    return QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) +
           QStringLiteral("/vorlix-menubar/icons");
}

QString TrayIconFiles::publish(const QImage& image) {
    // An empty directory would put the path below at the filesystem root.
    if (image.isNull() || directory_.isEmpty()) {
        return {};
    }
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    // The pixels at their full size; hosts scale to their panel.
    QImage plain = image.convertToFormat(QImage::Format_ARGB32);
    plain.setDevicePixelRatio(1);
    if (!plain.save(&buffer, "PNG")) {
        return {};
    }
    // Sixteen hex digits are the digest's first 8 bytes, so a name has 12 + 16 = 28 characters.
    const QString name =
        QStringLiteral("vorlix-tray-") +
        QString::fromLatin1(
            QCryptographicHash::hash(png, QCryptographicHash::Sha256).toHex().left(16));
    const QString path = directory_ + '/' + name + QStringLiteral(".png");
    // The list alone would miss a file deleted meanwhile; existence alone would accept one that
    // removeAll() does not know.
    if (written_.contains(path) && QFileInfo::exists(path)) {
        return name;
    }
    if (!QDir().mkpath(directory_)) {
        return {};
    }
    QFile::setPermissions(directory_,
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // Written whole and then renamed, so a host never reads half a picture.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(png) != png.size() || !file.commit()) {
        return {};
    }
    // A vanished file that was written again is already listed.
    if (!written_.contains(path)) {
        written_.push_back(path);
    }
    return name;
}

void TrayIconFiles::removeAll() {
    for (const QString& path : written_) {
        QFile::remove(path);
    }
    // A later publish() of the same picture then writes it anew.
    written_.clear();
}

} // namespace vorlix
