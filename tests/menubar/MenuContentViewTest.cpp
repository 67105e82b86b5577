/*
 * Drives the menu panel as a user would, over a real watcher and updater, with a fake checker
 * program and a clock held by the test. A test writes the heat state file, calls open() to build
 * and show the panel, then finds widgets by object name and clicks or measures them. A later file
 * change reaches the screen in two steps: the watcher reads it on reload(), then the panel takes
 * it over on updateNow(). Clicks start checker runs that end later, so tests wait for the
 * watcher's busy flags before they read the recorded runs. The watcher and the updater must
 * outlive the panel, which holds references to both.
 */
#include "VorlixMenuBar/Panel/MenuContentView.hpp"

#include "VorlixMenuBar/Housekeeping/Updater.hpp"
#include "VorlixMenuBar/Icon/MenuBarIcon.hpp"
#include "VorlixMenuBar/Panel/MenuHelpIcon.hpp"
#include "VorlixMenuBar/Panel/PanelWidgets.hpp"
#include "checker/FakeChecker.hpp"
#include "menubar/WatcherTestSupport.hpp"
#include "support/ScopedTestingLanguage.hpp"
#include "support/TestSupport.hpp"

#include <QApplication>
#include <QLabel>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vorlix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::isoText;
using testing::waitUntil;
using testing::writeFile;
using Args = std::vector<std::string>;
using State = TargetRow::State;

// The panel over a real watcher whose checker is the test double, with the target rows given
// by the test and counted, so no process table is scanned.
class PanelWorld : public testing::WatcherWorld {
protected:
    // Labels are compared with English text, so the language is pinned before the panel is built.
    // PanelFit lays a second language over this one.
    testing::ScopedTestingLanguage english_{AppLanguage::en};
    // Read through the lambdas passed in open(), so adding seconds here moves the watcher's and
    // the panel's time together without any waiting.
    std::chrono::system_clock::time_point now_ = std::chrono::system_clock::now();
    // The order matters: the note test expects its note between the first two rows, and the dot
    // test lists its colours row by row.
    std::vector<TargetRow> rows_ = {{"Ollama", State::running, "running"},
                                    {"MLX LM Server", State::unknown, "Idle"},
                                    {"LM Studio", State::paused, "Eased back"},
                                    {"llama.cpp", State::unknown, "Idle"}};
    // Raised once per call of the scan callback, which lets a test tell a needless rescan from a
    // needed one.
    int scans_ = 0;
    // Passed to the fake checker as FAKE_CHECKER_MODE when not empty; it has to be set before
    // open(), which builds the environment.
    std::string mode_;
    // Not configured unless a test says otherwise.
    std::optional<AppInfo::InfoList> updaterInfo_ =
        AppInfo::InfoList{{AppInfo::updateSiteDomainKey, "vorlix.app"}};
    // Answers alerts from a script, for the rows that show them.
    std::unique_ptr<testing::ScriptedDesktop> scripted_;
    // Declared in order of dependence: members are destroyed in reverse, so the panel would go
    // before the updater and watcher it refers to even without TearDown().
    std::unique_ptr<StateWatcher> watcher_;
    std::unique_ptr<Updater> updater_;
    std::unique_ptr<MenuContentView> panel_;

    // The extra text is spliced into the JSON object as bare members, without braces or a leading
    // comma; several are joined with ", " by the caller. The file is replaced as a whole, so
    // whatever an earlier call added is gone.
    void writeHeat(const std::string& extra = "") {
        writeFile(stateFile(), testing::heatJsonAt(now_ - 10s, extra));
    }

    // Builds one "quarantined" member with the unacknowledged entries first and ids counted from
    // zero: quarantine(1, 1) gives proc-0 with acknowledged false and proc-1 with true. The stamps
    // lie 120 seconds before now_, which the panel shows as "2m 0s ago".
    std::string quarantine(int unacknowledged, int acknowledged = 0) const {
        std::string list;
        for (int i = 0; i < unacknowledged + acknowledged; ++i) {
            if (!list.empty()) {
                list += ", ";
            }
            list += "{\"id\": \"proc-" + std::to_string(i) +
                    "\", \"kind\": \"process\", \"cmd\": \"/usr/local/bin/ollama runner\", "
                    "\"quarantinedAt\": \"" +
                    isoText(now_ - 120s) +
                    "\", \"acknowledged\": " + (i < unacknowledged ? "false" : "true") + "}";
        }
        return "\"quarantined\": [" + list + "]";
    }

    // Takes the members and files as they are at this moment, so the agent, the state file, mode_,
    // scripted_ and rows_ are set up first. Without the checker nothing is copied into the bundle,
    // and the watcher reports that no command line program is available.
    void open(bool withChecker = true) {
        if (withChecker) {
            fs::copy_file(testing::FakeChecker::nativeProgram(), bundle_ / "vorlix",
                          fs::copy_options::overwrite_existing);
        }
        StateWatcher::Dependencies deps = baseDependencies();
        if (scripted_) {
            deps.desktop = *scripted_;
        }
        if (!mode_.empty()) {
            deps.cliContext.processEnvironment["FAKE_CHECKER_MODE"] = mode_;
        }
        // Reads now_ at each call instead of copying it, so a test can move time after the panel
        // is open.
        deps.clock = [this] { return now_; };
        // With the timer off, no timed read can slip in between writing the file and checking the
        // panel, which the exact scan counts depend on.
        deps.startTimer = false;
        watcher_ = std::make_unique<StateWatcher>(std::move(deps));
        // The cast gives both branches of the conditional the common type Desktop&. The updater
        // gets the same desktop as the watcher, so alerts from either end up in one script.
        UpdaterDependencies updaterDeps = UpdaterDependencies::quiet(
            settings_, scripted_ ? static_cast<Desktop&>(*scripted_) : desktop_);
        updaterDeps.info = updaterInfo_;
        updater_ = std::make_unique<Updater>(std::move(updaterDeps));
        panel_ = std::make_unique<MenuContentView>(
            *watcher_, *updater_,
            [this](const StateWatcher&) {
                // The count goes up before the rows are copied out, so changing rows_ later shows
                // only after another scan.
                ++scans_;
                return rows_;
            },
            [this] { return now_; });
        // Showing the panel triggers its first target scan, and processing events lets the layout
        // settle before a test measures or clicks.
        panel_->show();
        QApplication::processEvents();
    }

    void TearDown() override {
        // Let a run that is still going come back before the watcher goes away.
        if (watcher_) {
            // Both flags are watched because protection runs and acknowledgements are tracked
            // apart; a test may end with either still going.
            waitUntil([&] { return !watcher_->protectBusy() && !watcher_->ackBusy(); });
        }
        panel_.reset();
        updater_.reset();
        watcher_.reset();
    }

    // Gives the first match, or null when there is none. Tests look a widget up again after an
    // update instead of trusting an old pointer, since a row may have been built anew.
    template <typename T = QWidget> T* find(const char* name) const {
        return panel_->findChild<T*>(name);
    }
    // A null name matches children of any name, which PanelFit uses to walk through all labels,
    // buttons and widgets.
    template <typename T = QWidget> std::vector<T*> findAll(const char* name) const {
        const QList<T*> all = panel_->findChildren<T*>(name);
        return {all.begin(), all.end()};
    }

    // A missing widget and a hidden one both count as not shown. Visibility is taken relative to
    // the panel, so the answer does not depend on the panel itself being on screen.
    bool shown(const char* name) const {
        const QWidget* widget = find(name);
        return widget != nullptr && widget->isVisibleTo(panel_.get());
    }

    // Reads the double's records afresh at each call, so it can be polled inside waitUntil() while
    // a run is under way.
    std::vector<Args> runs() const {
        std::vector<Args> args;
        for (const auto& run : testing::FakeChecker::invocations(data_)) {
            args.push_back(run.args);
        }
        return args;
    }

    // The point is in widget coordinates, while the grabbed image is in device pixels: at a ratio
    // of 2, the point (7, 7) is read at pixel (14, 14).
    static QColor pixelAt(QWidget* widget, QPointF point) {
        const QImage image = widget->grab().toImage();
        const double dpr = image.devicePixelRatio();
        return image.pixelColor((point * dpr).toPoint());
    }
};

// From the heat state to the panel: the checker's note on a server it cannot ease appears under
// that server's row, wrapped, and nowhere else (the idle llama.cpp row keeps none).
TEST_F(PanelWorld, TheCheckersEaseNoteShowsUnderItsServersRow) {
    writeHeat(R"("easeNotes": [{"label": "ollama", "note": "Cannot be eased: another user."},
                               {"label": "llama-server", "note": "Cannot be eased: gone."}])");
    open();
    const std::vector<QLabel*> notes = findAll<QLabel>("targetNote");
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0]->text(), "Cannot be eased: another user.");
    EXPECT_TRUE(notes[0]->wordWrap());
    EXPECT_TRUE(notes[0]->isVisibleTo(panel_.get()));
    const std::vector<QWidget*> rows = findAll("targetRow");
    ASSERT_EQ(rows.size(), 4u);
    // Notes and rows may have different parents, so their tops are compared in panel coordinates.
    // The note has to start below the top of row 0 and above the top of row 1.
    const auto top = [&](QWidget* w) { return w->mapTo(panel_.get(), QPoint(0, 0)).y(); };
    EXPECT_GT(top(notes[0]), top(rows[0]));
    EXPECT_LT(top(notes[0]), top(rows[1]));

    writeHeat();
    watcher_->reload();
    panel_->updateNow();
    EXPECT_TRUE(findAll("targetNote").empty()) << "a file without notes shows none";
}

// One panel is taken through three states, so the sections must also come and go on update, not
// just be right when first built.
TEST_F(PanelWorld, SectionsAppearExactlyUnderTheirConditions) {
    writeHeat();
    open();
    EXPECT_TRUE(shown("header"));
    EXPECT_TRUE(shown("targetsSection"));
    EXPECT_FALSE(shown("quarantineSection"));
    EXPECT_TRUE(shown("protectOnOffRow"));
    EXPECT_FALSE(shown("startChecksRow"));
    EXPECT_FALSE(shown("unloadListedRow"));
    EXPECT_FALSE(shown("extraMemoryTipRow"));
    EXPECT_TRUE(shown("statusRow"));
    EXPECT_TRUE(shown("liveDataRow"));
    EXPECT_TRUE(shown("quitRow"));
    EXPECT_EQ(findAll("targetRow").size(), 4u);

    // One set-aside entry: heading, row, footnote, no clear-all.
    writeHeat(quarantine(1, 1));
    // The order counts: updateNow() shows what the watcher holds, so calling it before reload()
    // would show the old file again.
    watcher_->reload();
    panel_->updateNow();
    EXPECT_TRUE(shown("quarantineSection"));
    // The file has two entries, but the acknowledged one is neither listed nor counted in the
    // heading.
    EXPECT_EQ(findAll("quarantineRow").size(), 1u);
    EXPECT_FALSE(shown("clearAllRow"));
    EXPECT_EQ(find<QLabel>("quarantineHeading")->text(), "SET ASIDE (1)");

    // Swap critical with a listed server running: the tip row and the unload row.
    writeHeat(quarantine(5, 1) +
              ", \"lastMetrics\": {\"load1\": 2, \"cpuCount\": 8, \"cpuLoadPct\": 25, "
              "\"swapPct\": 95, \"swapCritical\": true}");
    watcher_->reload();
    panel_->updateNow();
    EXPECT_EQ(find<QLabel>("quarantineHeading")->text(), "SET ASIDE (5)");
    // The rows stop at four while the heading and the clear-all button still count all five
    // unacknowledged entries; the sixth is acknowledged and left out.
    EXPECT_EQ(findAll("quarantineRow").size(), 4u);
    EXPECT_EQ(find<TextButton>("clearAllButton")->text(), "Clear all (5)");
    EXPECT_TRUE(shown("extraMemoryTipRow"));
    EXPECT_TRUE(shown("unloadListedRow"));
    EXPECT_TRUE(shown("meters"));
    EXPECT_FALSE(shown("metricsLines"));
}

TEST_F(PanelWorld, BeforeTheFirstScanAndWithoutTheAgentInstalled) {
    removeAgent();
    rows_.clear();
    writeHeat("\"lastMetrics\": null");
    open();
    EXPECT_FALSE(shown("targetsSection"));
    EXPECT_FALSE(shown("protectOnOffRow"));
    EXPECT_TRUE(shown("startChecksRow"));
    // The button keeps the name protectSwitch in the start-checks row as well, so its text tells
    // which of the two actions it offers.
    EXPECT_EQ(find<TextButton>("protectSwitch")->text(), "Install");
    EXPECT_EQ(find<QLabel>("lockupText")->text(), "Checks not set up");
}

TEST_F(PanelWorld, TheProtectionSwitchRunsTheCheckerAndShowsItsBusyState) {
    // A slow run leaves time to look at the busy state; a quick one could finish before the checks
    // below.
    mode_ = "slow";
    writeHeat();
    open();
    auto* toggle = find<TextButton>("protectSwitch");
    ASSERT_NE(toggle, nullptr);
    EXPECT_EQ(toggle->text(), "Turn Off");
    QTest::mouseClick(toggle, Qt::LeftButton);
    QApplication::processEvents();

    // The run takes a while; until it returns the row reads "…" and nothing can be pressed.
    auto* busySwitch = find<TextButton>("protectSwitch");
    auto* busyTitle = find<TextButton>("protectTitle");
    EXPECT_EQ(busySwitch->text(), "…");
    EXPECT_FALSE(busySwitch->isEnabled());
    EXPECT_FALSE(busyTitle->isEnabled());
    EXPECT_DOUBLE_EQ(busyTitle->model().opacity, 0.7);

    // The run ends while waitUntil() is polling, and updateNow() then brings the panel in line
    // before its texts are read.
    ASSERT_TRUE(waitUntil([&] { return !watcher_->protectBusy(); }));
    panel_->updateNow();
    EXPECT_EQ(runs(), (std::vector<Args>{{"disable"}}));
    // The double recorded the switch; the reloaded panel shows it.
    EXPECT_EQ(find<TextButton>("protectSwitch")->text(), "Turn On");
    EXPECT_EQ(find<QLabel>("lockupText")->text(), "Protection Off");

    // The title acts like the switch beside it. Protection is off by now, so the same click asks
    // for "enable" where the first asked for "disable".
    QTest::mouseClick(find<TextButton>("protectTitle"), Qt::LeftButton);
    // Both conditions are needed: a recorded run does not prove that the watcher has finished with
    // it, and an idle watcher does not prove that the click started a run.
    ASSERT_TRUE(waitUntil([&] { return runs().size() == 2 && !watcher_->protectBusy(); }));
    EXPECT_EQ(runs().back(), (Args{"enable"}));
}

TEST_F(PanelWorld, WhileAnAcknowledgementRunsEveryQuarantineButtonWaits) {
    mode_ = "slow";
    writeHeat(quarantine(3));
    open();
    QTest::mouseClick(findAll<TextButton>("acknowledgeButton").at(0), Qt::LeftButton);
    QApplication::processEvents();
    // Only the first entry was clicked, yet the buttons of all three must wait, because the busy
    // flag belongs to the watcher and not to a row.
    for (TextButton* button : findAll<TextButton>("acknowledgeButton")) {
        EXPECT_EQ(button->text(), "…");
        EXPECT_FALSE(button->isEnabled());
    }
    auto* clearAll = find<TextButton>("clearAllButton");
    EXPECT_EQ(clearAll->text(), "Acknowledging…");
    EXPECT_FALSE(clearAll->isEnabled());
    EXPECT_EQ(clearAll->model().color, PanelStyle::inkText);
    // The protection row is not held up by an acknowledgement.
    EXPECT_TRUE(find<TextButton>("protectSwitch")->isEnabled());

    ASSERT_TRUE(waitUntil([&] { return !watcher_->ackBusy(); }));
    // No reload() is called here, so the lower count below also shows that the watcher reads the
    // file again by itself after the run.
    panel_->updateNow();
    EXPECT_EQ(runs(), (std::vector<Args>{{"quarantine", "ack", "proc-0"}}));
    EXPECT_EQ(find<QLabel>("quarantineHeading")->text(), "SET ASIDE (2)");
    EXPECT_EQ(find<TextButton>("clearAllButton")->text(), "Clear all (2)");
}

TEST_F(PanelWorld, EveryCheckerButtonCallsItsWatcherOperation) {
    // The critical swap value together with the running Ollama row makes the unload button appear;
    // two entries give a second acknowledge button to press.
    writeHeat(quarantine(2) + ", \"lastMetrics\": {\"load1\": 2, \"cpuCount\": 8, "
                              "\"cpuLoadPct\": 25, \"swapPct\": 95, \"swapCritical\": true}");
    open();
    QTest::mouseClick(find<TextButton>("unloadButton"), Qt::LeftButton);
    // Unloading is tracked by the protection flag, not by the acknowledgement flag.
    ASSERT_TRUE(waitUntil([&] { return runs().size() == 1 && !watcher_->protectBusy(); }));
    EXPECT_EQ(runs().back(), (Args{"unload-listed"}));

    panel_->updateNow();
    QTest::mouseClick(findAll<TextButton>("acknowledgeButton").at(1), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return runs().size() == 2 && !watcher_->ackBusy(); }));
    EXPECT_EQ(runs().back(), (Args{"quarantine", "ack", "proc-1"}));

    panel_->updateNow();
    // One entry is left, so no clear-all; add two more and clear them all.
    writeHeat(quarantine(3));
    watcher_->reload();
    panel_->updateNow();
    QTest::mouseClick(find<TextButton>("clearAllButton"), Qt::LeftButton);
    // Clearing all starts one acknowledgement per entry, in list order. Two runs came before, so
    // three more make five, and indexes 2 to 4 hold proc-0 to proc-2.
    ASSERT_TRUE(waitUntil([&] { return runs().size() == 5 && !watcher_->ackBusy(); }));
    EXPECT_EQ(runs()[2], (Args{"quarantine", "ack", "proc-0"}));
    EXPECT_EQ(runs()[4], (Args{"quarantine", "ack", "proc-2"}));
}

TEST_F(PanelWorld, InstallRunsTheCheckerAndQuitOnlyAsksToQuit) {
    removeAgent();
    writeHeat();
    open();
    QSignalSpy quit(panel_.get(), &MenuContentView::quitRequested);
    QTest::mouseClick(find<TextButton>("quitButton"), Qt::LeftButton);
    // The panel merely emits a signal and leaves the quitting to its owner, so the test can go on
    // using it afterwards.
    EXPECT_EQ(quit.count(), 1);
    EXPECT_TRUE(runs().empty());

    QTest::mouseClick(find<TextButton>("protectSwitch"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return runs().size() == 1 && !watcher_->protectBusy(); }));
    // Just the first argument is fixed here; install-agent may be followed by others.
    EXPECT_EQ(runs().back().at(0), "install-agent");
}

TEST_F(PanelWorld, WithoutACheckerItsButtonsAreDimmedButLiveDataAndQuitStay) {
    writeHeat(quarantine(2));
    open(/*withChecker=*/false);
    ASSERT_FALSE(watcher_->cliAvailable());
    for (const char* name : {"protectSwitch", "protectTitle", "clearAllButton"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(find<TextButton>(name)->isEnabled());
    }
    for (TextButton* button : findAll<TextButton>("acknowledgeButton")) {
        EXPECT_FALSE(button->isEnabled());
        // Clicking anyway checks that a disabled button starts nothing, beyond looking disabled.
        QTest::mouseClick(button, Qt::LeftButton);
    }
    EXPECT_FALSE(watcher_->ackBusy());
    EXPECT_TRUE(find<TextButton>("liveDataButton")->isEnabled());
    EXPECT_TRUE(find<TextButton>("quitButton")->isEnabled());
}

// The running total is traced through the test: 1 on first show, still 1 after an unchanged
// reload, 2 after a changed status, 3 on showing again, and 4 for the explicit scan before the
// last show.
TEST_F(PanelWorld, TargetsAreRescannedOnAppearAndWhenTheStatusChangesValue) {
    writeHeat();
    open();
    EXPECT_EQ(scans_, 1);
    watcher_->reload(); // same file, same status
    QApplication::processEvents();
    EXPECT_EQ(scans_, 1);

    writeHeat("\"hot\": true, \"paused\": [{\"label\": \"ollama\", \"pid\": 7}]");
    watcher_->reload();
    QApplication::processEvents();
    EXPECT_EQ(scans_, 2);

    panel_->hide();
    // The file has not changed, so this reload adds no scan; the third one comes from showing the
    // panel again.
    watcher_->reload();
    panel_->show();
    QApplication::processEvents();
    EXPECT_EQ(scans_, 3);

    // A window that scans before showing the panel, to size it, does not pay for a second scan.
    panel_->hide();
    panel_->refreshTargets();
    panel_->show();
    QApplication::processEvents();
    EXPECT_EQ(scans_, 4);
}

TEST_F(PanelWorld, DotsCarryTheStatusTintAndTheTargetStates) {
    writeHeat();
    open();
    auto* brand = find<BrandIcon>("brandIcon");
    ASSERT_NE(brand, nullptr);
    const QColor expected = MenuBarIcon::color(watcher_->status().barTint);
    EXPECT_EQ(pixelAt(brand, brand->statusDotCentre()).rgb(), expected.rgb());

    // Listed in the order of rows_: running, unknown, paused, unknown. The second and fourth are
    // equal because both rows are in the unknown state.
    const std::vector<QRgb> dots = {0x6B8FB5, 0x8E8A84, 0xE19A3C, 0x8E8A84};
    const auto found = findAll<Dot>("targetDot");
    ASSERT_EQ(found.size(), dots.size());
    for (std::size_t i = 0; i < dots.size(); ++i) {
        const QColor centre = pixelAt(found[i], QPointF(7, 7));
        // rgb() carries the opaque alpha in its top byte, so 0xFF6B8FB5 is masked to 0x6B8FB5
        // before it is compared with the table.
        EXPECT_EQ(centre.rgb() & 0xFFFFFF, dots[i]) << "row " << i;
    }
}

TEST_F(PanelWorld, AHelpPopoverStaysOpenWhileTheAgesTick) {
    writeHeat(quarantine(2));
    open();
    auto* help = find<MenuHelpIcon>("quarantineHelp");
    ASSERT_NE(help, nullptr);
    QTest::mouseClick(help, Qt::LeftButton);
    ASSERT_TRUE(help->popoverOpen());
    const QString age = find<QLabel>("quarantineAge")->text();

    now_ += 7s;
    watcher_->reload();
    panel_->updateNow();
    // Proves that the update really changed the panel; without it, the unchanged help icon below
    // would say nothing.
    EXPECT_NE(find<QLabel>("quarantineAge")->text(), age);
    // The icon must be the same object, since a rebuilt one would take its open popover away.
    EXPECT_EQ(find<MenuHelpIcon>("quarantineHelp"), help);
    EXPECT_TRUE(help->popoverOpen());
}

TEST_F(PanelWorld, AgesTickOnTheRowsThatHaveOne) {
    writeHeat(quarantine(2));
    std::string text = testing::readFileText(stateFile());
    // The first entry is stamped in the future: it stays listed but has no age to show.
    const std::string key = "\"quarantinedAt\": \"";
    const auto stamp = text.find(key) + key.size();
    // A UTC time to the second, such as 2026-03-14T08:00:00Z, has 20 characters, so exactly the
    // old stamp is replaced and the closing quote stays. find() stops at the first entry.
    text.replace(stamp, 20, isoText(now_ + 1h));
    writeFile(stateFile(), text);
    open();
    ASSERT_EQ(findAll("quarantineRow").size(), 2u);
    ASSERT_EQ(findAll("quarantineAge").size(), 1u);
    const QString age = find<QLabel>("quarantineAge")->text();
    EXPECT_EQ(age, "2m 0s ago");

    // The second entry's age goes from 120 to 125 seconds, while the first is still almost an hour
    // ahead and stays without one.
    now_ += 5s;
    watcher_->reload();
    panel_->updateNow();
    EXPECT_EQ(findAll("quarantineAge").size(), 1u);
    EXPECT_EQ(find<QLabel>("quarantineAge")->text(), "2m 5s ago");
}

// The watcher announces only what it reads anew; an open panel moves its ages with the clock by
// itself, and a closed one does nothing.
TEST_F(PanelWorld, AnOpenPanelMovesItsAgesWithoutTheWatcher) {
    writeHeat(quarantine(1));
    open();
    ASSERT_EQ(find<QLabel>("quarantineAge")->text(), "2m 0s ago");
    now_ += 4s;
    // The wait keeps the event loop running so that the panel's own tick can fire. Neither
    // reload() nor updateNow() is called, which leaves the tick as the cause of the change.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return find<QLabel>("quarantineAge")->text() == "2m 4s ago"; }, 3000));

    panel_->hide();
    now_ += 4s;
    // Gives a tick that was still running time to fire; the clock now stands at 128 seconds, so
    // such a tick would show "2m 8s ago".
    QTest::qWait(1300);
    EXPECT_EQ(find<QLabel>("quarantineAge")->text(), "2m 4s ago");
}

TEST_F(PanelWorld, OpenAtLoginSwitchesAndShowsWhatTheServiceReportsBack) {
    writeHeat();
    open();
    // The first launch turned it on.
    ASSERT_TRUE(watcher_->openAtLogin());
    auto* row = find("openAtLoginRow");
    ASSERT_NE(row, nullptr);
    // The title and control are looked up inside the row, so their names need not be unique in the
    // panel.
    EXPECT_EQ(row->findChild<TextButton*>("switchTitle")->text(), "Open at Login: On");
    QTest::mouseClick(row->findChild<TextButton*>("switchControl"), Qt::LeftButton);
    panel_->updateNow();
    EXPECT_FALSE(watcher_->openAtLogin());
    // The setting lives in the login entry on disk, so switching off has to remove that file, not
    // just change the label.
    EXPECT_FALSE(fs::exists(loginItems_.entryPath()));
    row = find("openAtLoginRow");
    auto* title = row->findChild<TextButton*>("switchTitle");
    EXPECT_EQ(title->text(), "Open at Login: Off");
    EXPECT_EQ(title->model().color, PanelStyle::gold);

    // A change the service refuses: the row keeps showing what the service says.
    fs::remove_all(xdg_ / "autostart");
    // With a plain file in place of the autostart directory, no entry can be created inside it, so
    // switching on fails.
    writeFile(xdg_ / "autostart", "not a directory");
    QTest::mouseClick(title, Qt::LeftButton);
    panel_->updateNow();
    EXPECT_FALSE(watcher_->openAtLogin());
    EXPECT_EQ(find("openAtLoginRow")->findChild<TextButton*>("switchTitle")->text(),
              "Open at Login: Off");
}

TEST_F(PanelWorld, TheFooterShowsTheVersionAndWhetherUpdatesAreConfigured) {
    writeHeat();
    open();
    // The application's own information list.
    EXPECT_EQ(find<QLabel>("versionLine")->text().toStdString(),
              "Vorlix " + AppInfo::shortVersion().value_or("?"));
    // The default updaterInfo_ holds nothing but the site domain, which is not enough to configure
    // updates: the note appears and the automatic updates row stays away.
    EXPECT_TRUE(shown("updatesNote"));
    EXPECT_FALSE(shown("autoUpdatesRow"));
    for (const char* row : {"checkForUpdatesRow", "reportProblemRow", "uninstallRow"}) {
        EXPECT_TRUE(shown(row)) << row;
    }
}

TEST_F(PanelWorld, CheckForUpdatesReportAProblemAndUninstallReachTheirFlows) {
    // Has to exist before open(), which hands it to both the watcher and the updater; otherwise
    // the alerts would go to the plain desktop.
    scripted_ = std::make_unique<testing::ScriptedDesktop>();
    writeHeat();
    open();

    QTest::mouseClick(find<TextButton>("checkForUpdatesButton"), Qt::LeftButton);
    ASSERT_EQ(scripted_->alerts.size(), 1u);
    EXPECT_EQ(scripted_->alerts[0].title, "Updates not configured yet");

    QTest::mouseClick(find<TextButton>("reportProblemButton"), Qt::LeftButton);
    ASSERT_EQ(scripted_->alerts.size(), 2u);
    EXPECT_EQ(scripted_->alerts[1].title, "Support email copied");
    ASSERT_EQ(scripted_->clipboard.size(), 1u);
    // Searching backwards from position 0 can match only at the very start, so this checks that
    // the copied text begins with "To: ".
    EXPECT_EQ(scripted_->clipboard[0].rfind("To: ", 0), 0u);

    // Cancel at the first alert of the uninstall leaves everything as it was.
    scripted_->answers = {0, 0, 1}; // the third alert is the uninstall's first: "Cancel"
    QTest::mouseClick(find<TextButton>("uninstallButton"), Qt::LeftButton);
    ASSERT_EQ(scripted_->alerts.size(), 3u);
    EXPECT_EQ(scripted_->alerts[2].title, "Uninstall Vorlix?");
    EXPECT_EQ(scripted_->quits, 0);
    EXPECT_TRUE(watcher_->openAtLogin());
    EXPECT_TRUE(runs().empty());
}

TEST_F(PanelWorld, TheLockupHelpIconOpensItsText) {
    writeHeat();
    open();
    auto* help = find<MenuHelpIcon>("lockupHelp");
    EXPECT_EQ(help->helpText().toStdString(), L10n::t("help_protection_on"));
    QTest::mouseClick(help, Qt::LeftButton);
    EXPECT_TRUE(help->popoverOpen());
    // A second click on the icon closes what the first one opened.
    QTest::mouseClick(help, Qt::LeftButton);
    EXPECT_FALSE(help->popoverOpen());
}

TEST_F(PanelWorld, ThePanelIsAsTallAsItsContentAtAFixedWidth) {
    writeHeat();
    open();
    const int before = panel_->height();
    EXPECT_EQ(panel_->width(), 380);
    writeHeat(quarantine(3));
    watcher_->reload();
    panel_->updateNow();
    EXPECT_GT(panel_->height(), before);
    const QWidget* actions = find("actions");
    // The bottom edge of the last section, in panel coordinates, must equal the panel height: no
    // gap is left below it and nothing is cut off.
    EXPECT_EQ(actions->mapTo(panel_.get(), QPoint(0, actions->height())).y(), panel_->height());
}

// Every text of the panel is shown whole in every language: nothing is elided or squeezed, and
// a summary line shrinks at most to its floor.
class PanelFit : public PanelWorld, public ::testing::WithParamInterface<AppLanguage> {
protected:
    void expectEverythingFits(const char* state) {
        SCOPED_TRACE(state);
        for (QLabel* label : findAll<QLabel>(nullptr)) {
            // Hidden or empty labels have no text on screen to cut off, and their geometry may not
            // be laid out.
            if (!label->isVisibleTo(panel_.get()) || label->text().isEmpty()) {
                continue;
            }
            const std::string name = label->objectName().toStdString();
            // Shrink labels are tested first, as they may use a smaller font to fit; if the shown
            // text still equals the full text, nothing was elided.
            if (auto* fitted = qobject_cast<ShrinkLabel*>(label)) {
                EXPECT_EQ(fitted->text(), fitted->fullText()) << name;
            } else if (label->wordWrap()) {
                // For wrapped text the width is given, so what can go wrong is the height: it must
                // hold all the lines needed at that width.
                EXPECT_GE(label->height(), label->heightForWidth(label->width())) << name;
            } else {
                EXPECT_LE(label->fontMetrics().horizontalAdvance(label->text()),
                          label->contentsRect().width())
                    << name << ": " << label->text().toStdString();
            }
        }
        for (TextButton* button : findAll<TextButton>(nullptr)) {
            EXPECT_GE(button->width(), button->sizeHint().width())
                << button->objectName().toStdString() << ": " << button->text().toStdString();
        }
        // Nothing sticks out of the panel on the right.
        for (QWidget* widget : findAll<QWidget>(nullptr)) {
            // A child that is a window of its own is not placed inside the panel, so the panel's
            // right edge does not apply to it.
            if (widget->isVisibleTo(panel_.get()) && widget->isWindow() == false) {
                const QPoint right = widget->mapTo(panel_.get(), QPoint(widget->width(), 0));
                EXPECT_LE(right.x(), panel_->width()) << widget->objectName().toStdString();
            }
        }
    }

    // The lockup row is aligned on its text's first line: the help icon is centred on that
    // line, also when the text wraps (Tagalog, checks not set up), never on the whole text.
    void expectLockupHelpOnTheFirstLine() {
        auto* text = find<QLabel>("lockupText");
        auto* help = find<MenuHelpIcon>("lockupHelp");
        ASSERT_NE(text, nullptr);
        ASSERT_NE(help, nullptr);
        const int line = QFontMetrics(text->font()).height();
        const int textTop =
            text->mapTo(panel_.get(), QPoint(0, 0)).y() + text->contentsMargins().top();
        const int helpCentre = help->mapTo(panel_.get(), QPoint(0, help->height() / 2)).y();
        // With a line height of 16, text taller than 24 counts as wrapped. The icon's centre must
        // then lie within 4 of textTop + 8; centred on two whole lines it would be at textTop + 16
        // and fail.
        const bool wraps = text->contentsRect().height() > line * 3 / 2;
        SCOPED_TRACE(std::string(wraps ? "wrapping: " : "one line: ") + text->text().toStdString());
        EXPECT_NEAR(helpCentre, textTop + line / 2.0, line / 4.0);
    }
};

TEST_P(PanelFit, EveryTextFitsInTheFixedWidth) {
    // Set before open() so that the panel is built in this language. It ends with the test body,
    // and the English setting of the fixture applies again.
    testing::ScopedTestingLanguage language{GetParam()};
    removeAgent();
    writeHeat("\"lastMetrics\": {\"load1\": 1.4, \"cpuCount\": 8, \"cpuLoadPct\": 18, "
              "\"swapPct\": 6.2, \"swapUsedMB\": 512}");
    open();
    QApplication::processEvents();
    expectEverythingFits("checks not set up");
    expectLockupHelpOnTheFirstLine();

    // The same panel now moves to the second state: the agent is back, but managed.json records
    // that protection was disabled.
    installAgent();
    writeFile(data_ / "state" / "managed.json", "{\"disabledAt\": \"2026-03-14T08:00:00Z\"}");
    // With lastMetrics null there are no meters to draw, so the summary line is shown and gets
    // measured too.
    writeHeat(quarantine(3) +
              ", \"metricsLine\": \"load 76% · swap 15 GB (94%)\", \"lastMetrics\": null, "
              "\"memoryReliefTip\": \"\", \"hot\": true");
    watcher_->reload();
    panel_->updateNow();
    // Widths and heights are valid only after the pending layout events have run.
    QApplication::processEvents();
    expectEverythingFits("protection off, set aside, summary line");
}

// The language's own name becomes the test name, so a failure tells which translation does not
// fit.
INSTANTIATE_TEST_SUITE_P(Languages, PanelFit, ::testing::ValuesIn(allAppLanguages),
                         [](const auto& info) { return std::string(toString(info.param)); });

} // namespace
} // namespace vorlix
