/*
 * Checks that tray pictures are published as PNG files, one for each distinct picture, in a folder
 * that holds them only while the publisher lives. The first test starts with leftovers, gives the
 * publisher an inner scope, and looks at the folder at the start, during and after that scope; the
 * second covers a folder that cannot be created.
 */
#include "VorlixMenuBar/Tray/TrayIconFiles.hpp"

#include "support/TestSupport.hpp"

#include <QDir>
#include <QImage>

#include <gtest/gtest.h>

namespace vorlix {
namespace {

QImage square(QColor colour) {
    QImage image(44, 44, QImage::Format_ARGB32);
    image.fill(colour);
    return image;
}

TEST(TrayIconFiles, OneFilePerPictureNamedByItsPixelsAndGoneAfterTheRun) {
    testing::TempDir temp;
    const QString directory =
        QString::fromStdString((temp / "runtime/vorlix-menubar/icons").string());
    testing::writeFile(temp / "runtime/vorlix-menubar/icons/vorlix-tray-0123456789abcdef.png",
                       "left by a run that crashed");
    // The old PNG must be gone once the constructor returns, while this file must outlast the
    // destructor as well.
    testing::writeFile(temp / "runtime/vorlix-menubar/icons/notes.txt", "not ours");
    const QDir folder(directory);
    {
        TrayIconFiles files(directory);
        EXPECT_EQ(folder.entryList({"*.png"}, QDir::Files), QStringList{});

        const QString amber = files.publish(square(QColor(0xE1, 0x9A, 0x3C)));
        ASSERT_FALSE(amber.isEmpty());
        EXPECT_EQ(files.publish(square(QColor(0xE1, 0x9A, 0x3C))), amber) << "same picture";
        const QString grey = files.publish(square(Qt::gray));
        EXPECT_NE(grey, amber);
        EXPECT_EQ(folder.entryList({"*.png"}, QDir::Files).size(), 2);

        // The published name has neither folder nor extension, so both are added to find the file.
        const QImage read(directory + "/" + amber + ".png");
        ASSERT_EQ(read.size(), QSize(44, 44));
        EXPECT_EQ(QColor(read.pixel(20, 20)), QColor(0xE1, 0x9A, 0x3C));
        EXPECT_EQ(QFileInfo(directory).permissions() & (QFile::ReadOther | QFile::ReadGroup),
                  QFile::Permissions{})
            << "the folder is the user's alone";
        EXPECT_EQ(files.publish(QImage()), QString());
    }
    EXPECT_EQ(folder.entryList({"*.png"}, QDir::Files), QStringList{});
    EXPECT_EQ(folder.entryList(QDir::Files), QStringList{"notes.txt"});
}

TEST(TrayIconFiles, AFolderThatCannotBeMadeGivesNoNameSoHostsUseThePixmap) {
    // /dev/null is a device, not a folder, so nothing can be created beneath it, not even by root.
    TrayIconFiles files("/dev/null/icons");
    EXPECT_EQ(files.publish(square(Qt::gray)), QString());
}

} // namespace
} // namespace vorlix
