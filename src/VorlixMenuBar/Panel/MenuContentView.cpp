#include "VorlixMenuBar/Panel/MenuContentView.hpp"

#include "VorlixMenuBar/Panel/PanelStyle.hpp"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace vorlix {

TargetRowsProvider liveTargetRows() {
    return [](const StateWatcher& watcher) {
        const PellStatus& status = watcher.status();
        return TargetScanner::rows(status.pausedTargets, status.swapCritical,
                                   status.stillOverloaded, status.slowActive, watcher.workSavedOn(),
                                   watcher.throttledLabelSet(), watcher.throttleActive());
    };
}

MenuContentView::MenuContentView(StateWatcher& watcher, QWidget* parent)
    : MenuContentView(
          watcher, liveTargetRows(), [] { return std::chrono::system_clock::now(); }, parent) {}

// A placeholder layout until the sections are built: the product name and Quit.
MenuContentView::MenuContentView(StateWatcher& watcher, TargetRowsProvider targetRows, Clock clock,
                                 QWidget* parent)
    : QWidget(parent), watcher_(watcher), targetRowsProvider_(std::move(targetRows)),
      clock_(std::move(clock)) {
    setObjectName("menuContent");
    setFixedWidth(PanelStyle::panelWidth);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel("Vorlix", this));
    auto* quit = new QPushButton("Quit Vorlix", this);
    quit->setObjectName("quitButton");
    connect(quit, &QPushButton::clicked, this, &MenuContentView::quitRequested);
    layout->addWidget(quit);
}

MenuContentView::~MenuContentView() = default;

void MenuContentView::refreshTargets() {
    targetRows_ = targetRowsProvider_(watcher_);
}

} // namespace vorlix
