#pragma once

#include "VorlixMenuBar/StateWatcher.hpp"
#include "VorlixMenuBar/TargetScanner.hpp"

#include <QWidget>

#include <chrono>
#include <functional>
#include <vector>

namespace vorlix {

// Where the panel's target rows come from: the live process table by default; the snapshot
// program and tests give fixed rows.
using TargetRowsProvider = std::function<std::vector<TargetRow>(const StateWatcher&)>;

// TargetScanner::rows fed with the watcher's published state.
TargetRowsProvider liveTargetRows();

// The whole menu panel: a column of fixed width laid out from the watcher's published state.
class MenuContentView : public QWidget {
    Q_OBJECT

public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    explicit MenuContentView(StateWatcher& watcher, QWidget* parent = nullptr);
    MenuContentView(StateWatcher& watcher, TargetRowsProvider targetRows, Clock clock,
                    QWidget* parent = nullptr);
    ~MenuContentView() override;

    // Recomputes the target rows (synchronously, on this thread).
    void refreshTargets();
    const std::vector<TargetRow>& targetRows() const { return targetRows_; }

signals:
    // The Quit row was pressed.
    void quitRequested();

private:
    StateWatcher& watcher_;
    TargetRowsProvider targetRowsProvider_;
    Clock clock_;
    std::vector<TargetRow> targetRows_;
};

} // namespace vorlix
