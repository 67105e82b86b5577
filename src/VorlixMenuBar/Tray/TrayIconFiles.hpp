#pragma once

#include <QImage>
#include <QString>
#include <QStringList>

namespace vorlix {

// The tray icon as PNG files in a directory of our own, for tray hosts that draw only named
// icons (XFCE's indicator plugin): the item names the directory as IconThemePath and a file as
// IconName. A file's name comes from its pixels, so a new picture gets a new name, which makes
// hosts that cache by name load it again, and the same picture keeps its name.
class TrayIconFiles {
public:
    // Pictures an earlier run left in `directory` are removed.
    explicit TrayIconFiles(QString directory = defaultDirectory());
    ~TrayIconFiles();
    TrayIconFiles(const TrayIconFiles&) = delete;
    TrayIconFiles& operator=(const TrayIconFiles&) = delete;

    // $XDG_RUNTIME_DIR/vorlix-menubar/icons, or the user's cache folder when there is no runtime
    // folder: both belong to the user alone.
    static QString defaultDirectory();

    const QString& directory() const { return directory_; }

    // Writes `image` (once per picture) and returns its icon name, the file's name without
    // ".png"; empty when the image is empty or the file cannot be written.
    QString publish(const QImage& image);

    // Removes the files this object wrote; the directory stays for the next run.
    void removeAll();

private:
    QString directory_;
    QStringList written_;
};

} // namespace vorlix
