#pragma once

#include "VorlixMenuBar/Housekeeping/Updater.hpp"
#include "VorlixMenuBar/Panel/PanelModel.hpp"
#include "VorlixMenuBar/Watcher/StateWatcher.hpp"
#include "VorlixMenuBar/Watcher/TargetScanner.hpp"

#include <QTimer>
#include <QWidget>

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

class QVBoxLayout;

namespace vorlix {

class HeaderView;
class QuarantineSectionView;

// Where the panel's target rows come from: the live process table by default; the snapshot
// program and tests give fixed rows.
using TargetRowsProvider = std::function<std::vector<TargetRow>(const StateWatcher&)>;

// TargetScanner::rows fed with the watcher's published state.
TargetRowsProvider liveTargetRows();

// The whole menu panel: a column of fixed width laid out from the watcher's published state.
//
// The watcher assigns every property once a second. The panel gathers those assignments into one
// update per turn of the event loop, and only while it is shown: it computes the panel model and
// touches the widgets of a section only when that section's model changed, so an idle panel
// costs one model build a second and a hidden one nothing.
class MenuContentView : public QWidget {
    Q_OBJECT

public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    MenuContentView(StateWatcher& watcher, Updater& updater, QWidget* parent = nullptr);
    MenuContentView(StateWatcher& watcher, Updater& updater, TargetRowsProvider targetRows,
                    Clock clock, QWidget* parent = nullptr);
    ~MenuContentView() override;

    // Recomputes the target rows (synchronously, on this thread) and re-lays the panel.
    void refreshTargets();
    const std::vector<TargetRow>& targetRows() const { return targetRows_; }

    // Applies the watcher's current state at once instead of at the next turn of the loop.
    void updateNow();
    const PanelModel& model() const { return model_; }

    QSize sizeHint() const override;

signals:
    // The Quit row was pressed.
    void quitRequested();
    // The panel's height changed; a window that holds it follows.
    void contentHeightChanged(int height);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void scheduleUpdate();
    void apply(const PanelModel& model);
    void replaceSection(QWidget*& slot, QWidget* replacement, int index);
    QWidget* buildTargets(const TargetsSectionModel& model);
    QWidget* buildActions(const ActionsModel& model);
    void fitHeight();

    StateWatcher& watcher_;
    Updater& updater_;
    TargetRowsProvider targetRowsProvider_;
    Clock clock_;
    std::vector<TargetRow> targetRows_;
    std::optional<PellStatus> scannedFor_;
    bool scannedWhileHidden_ = false;

    PanelModel model_;
    bool applied_ = false;
    QTimer updateTimer_;
    // While shown, once a second: the ages on the panel ("5m 12s ago") move with the clock, and
    // the watcher announces only changes of what it reads.
    QTimer clockTimer_;

    QVBoxLayout* layout_ = nullptr;
    HeaderView* header_ = nullptr;
    QWidget* targets_ = nullptr;
    QuarantineSectionView* quarantine_ = nullptr;
    QWidget* actions_ = nullptr;
};

} // namespace vorlix
