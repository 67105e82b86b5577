#pragma once

#include "VorlixCore/state/HeatState.hpp"
#include "VorlixMenuBar/Panel/MetersModel.hpp"
#include "VorlixMenuBar/Panel/Spring.hpp"

#include <QWidget>

#include <cstdint>
#include <optional>

class QHBoxLayout;
class QLabel;

namespace vorlix {

class MenuHelpIcon;

// A rounded bar: the track across the full width with the fill on top of it from the left.
class MeterBar : public QWidget {
    Q_OBJECT

public:
    static constexpr int barHeight = 6;

    explicit MeterBar(QWidget* parent = nullptr);

    // Percent, any value; what is drawn is kept within the track.
    void setFill(double fillPct);
    void setAccent(std::uint32_t accent);
    double fill() const { return fill_; }
    std::uint32_t accent() const { return accent_; }

    // The painted width of the fill in pixels, 0 to width().
    int fillWidth() const;

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double paintedWidth() const;

    double fill_ = 0.0;
    std::uint32_t accent_ = MetersPalette::windBlue;
};

// The load and swap meters of the panel's header, and the GPU meter where there is one.
class MetricsMetersView : public QWidget {
    Q_OBJECT

public:
    static constexpr int rowSpacing = 8;
    static constexpr int topPadding = 2;
    static constexpr int lineSpacing = 4;

    explicit MetricsMetersView(QWidget* parent = nullptr);

    // Texts and colours follow at once. The bars jump to the first figures, to any that arrive
    // after the view was hidden and to the current ones when it is shown again, and glide to
    // later ones; an equal record changes nothing.
    void setMetrics(const LastMetrics& metrics);

    const std::optional<LastMetrics>& metrics() const { return metrics_; }
    const MetersModel& model() const { return model_; }
    double loadFill() const { return springs_.value(0); }
    double swapFill() const { return springs_.value(1); }
    double gpuFill() const { return springs_.value(2); }
    // The bars are gliding toward their targets.
    bool animating() const { return springs_.running(); }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    struct RowWidgets {
        QWidget* row = nullptr;
        QHBoxLayout* header = nullptr;
        QLabel* label = nullptr;
        MenuHelpIcon* help = nullptr;
        QLabel* subtitle = nullptr;
        QLabel* value = nullptr;
        MeterBar* bar = nullptr;
    };

    RowWidgets makeRow(const char* name);
    void applyRow(RowWidgets& widgets, const MeterRowModel& row);
    void jumpToTargets();
    void updateBars();
    double gpuTarget() const;

    std::optional<LastMetrics> metrics_{};
    MetersModel model_{};
    RowWidgets load_{};
    RowWidgets swap_{};
    RowWidgets gpu_{};
    SpringAnimator springs_;
    // Hidden after having been shown.
    bool offScreen_ = false;
};

} // namespace vorlix
