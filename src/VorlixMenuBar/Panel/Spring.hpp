#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <cstddef>
#include <vector>

namespace vorlix {

// A damped spring of unit mass described the way designers tune one: how long one oscillation
// of the undamped spring takes (response, seconds) and the share of critical damping.
struct SpringParameters {
    double response = 0.55;
    double dampingFraction = 0.84;

    // (2π / response)²
    double stiffness() const noexcept;
    // 4π · dampingFraction / response
    double damping() const noexcept;

    bool operator==(const SpringParameters&) const = default;
};

// One value pulled toward its target.
struct SpringState {
    double value = 0.0;
    double velocity = 0.0;
    double target = 0.0;

    // Advances by dt seconds along the exact solution, so the motion does not depend on how the
    // time is cut into frames.
    void step(double dt, const SpringParameters& parameters = {}) noexcept;

    // Close enough to rest that another frame would not move anything visibly.
    bool settled(double tolerance = 1e-3) const noexcept;

    bool operator==(const SpringState&) const = default;
};

// Drives a few springs from one timer while any of them moves, at about 60 frames a second.
class SpringAnimator : public QObject {
    Q_OBJECT

public:
    explicit SpringAnimator(std::size_t count, SpringParameters parameters = {},
                            QObject* parent = nullptr);

    std::size_t count() const { return springs_.size(); }
    double value(std::size_t index) const { return springs_.at(index).value; }
    double velocity(std::size_t index) const { return springs_.at(index).velocity; }
    double target(std::size_t index) const { return springs_.at(index).target; }
    const SpringParameters& parameters() const { return parameters_; }

    // A new resting point (finite; others are ignored); the value keeps its current position and
    // velocity, so a retarget in mid-flight bends the motion instead of restarting it.
    void setTarget(std::size_t index, double target);

    // Puts the value (finite; others are ignored) at rest at once, without animation.
    void jumpTo(std::size_t index, double value);

    bool running() const { return timer_.isActive(); }

signals:
    void valuesChanged();

private:
    void tick();

    SpringParameters parameters_;
    std::vector<SpringState> springs_;
    QTimer timer_;
    QElapsedTimer clock_;
};

} // namespace vorlix
