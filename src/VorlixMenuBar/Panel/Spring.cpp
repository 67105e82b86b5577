#include "VorlixMenuBar/Panel/Spring.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace vorlix {

namespace {

// A stalled event loop (a debugger, a busy main thread) should not make the bars leap: longer
// gaps between frames are played as this much time.
constexpr double maxFrameGap = 1.0 / 20.0;
constexpr int frameIntervalMs = 16;

} // namespace

double SpringParameters::stiffness() const noexcept {
    const double omega = 2.0 * std::numbers::pi / response;
    return omega * omega;
}

double SpringParameters::damping() const noexcept {
    return 4.0 * std::numbers::pi * dampingFraction / response;
}

void SpringState::step(double dt, const SpringParameters& parameters) noexcept {
    if (!(dt > 0.0)) {
        return;
    }
    if (!(parameters.response > 0.0)) {
        // An instant response: there is nothing to animate.
        *this = SpringState{target, 0.0, target};
        return;
    }
    // The closed-form motion of a damped unit-mass spring from the current offset and velocity:
    // exact whatever the frame rate, so a slow frame cannot make it overshoot or diverge.
    const double omega = std::sqrt(parameters.stiffness());
    const double zeta = std::max(0.0, parameters.dampingFraction);
    const double x0 = value - target;
    const double v0 = velocity;
    double x = 0.0;
    double v = 0.0;
    if (std::abs(zeta - 1.0) < 1e-9) {
        const double decay = std::exp(-omega * dt);
        const double b = v0 + omega * x0;
        x = decay * (x0 + b * dt);
        v = decay * (b - omega * (x0 + b * dt));
    } else if (zeta < 1.0) {
        const double omegaD = omega * std::sqrt(1.0 - zeta * zeta);
        const double decay = std::exp(-zeta * omega * dt);
        const double a = x0;
        const double b = (v0 + zeta * omega * x0) / omegaD;
        const double c = std::cos(omegaD * dt);
        const double s = std::sin(omegaD * dt);
        x = decay * (a * c + b * s);
        v = decay * ((b * omegaD - zeta * omega * a) * c - (a * omegaD + zeta * omega * b) * s);
    } else {
        const double root = std::sqrt(zeta * zeta - 1.0);
        const double r1 = -omega * (zeta - root);
        const double r2 = -omega * (zeta + root);
        const double c1 = (v0 - r2 * x0) / (r1 - r2);
        const double c2 = x0 - c1;
        const double e1 = std::exp(r1 * dt);
        const double e2 = std::exp(r2 * dt);
        x = c1 * e1 + c2 * e2;
        v = r1 * c1 * e1 + r2 * c2 * e2;
    }
    value = target + x;
    velocity = v;
}

bool SpringState::settled(double tolerance) const noexcept {
    return std::abs(value - target) <= tolerance && std::abs(velocity) <= tolerance;
}

SpringAnimator::SpringAnimator(std::size_t count, SpringParameters parameters, QObject* parent)
    : QObject(parent), parameters_(parameters), springs_(count) {
    timer_.setInterval(frameIntervalMs);
    timer_.setTimerType(Qt::PreciseTimer);
    connect(&timer_, &QTimer::timeout, this, &SpringAnimator::tick);
}

void SpringAnimator::setTarget(std::size_t index, double target) {
    // A spring pulled toward NaN or infinity would never come to rest and keep the timer alive.
    if (!std::isfinite(target)) {
        return;
    }
    springs_.at(index).target = target;
    if (!timer_.isActive()) {
        clock_.start();
        timer_.start();
    }
}

void SpringAnimator::jumpTo(std::size_t index, double value) {
    if (!std::isfinite(value)) {
        return;
    }
    SpringState& spring = springs_.at(index);
    spring = SpringState{value, 0.0, value};
    if (std::all_of(springs_.begin(), springs_.end(),
                    [](const SpringState& s) { return s.settled(); })) {
        timer_.stop();
    }
    emit valuesChanged();
}

void SpringAnimator::tick() {
    const double dt = std::min(static_cast<double>(clock_.restart()) / 1000.0, maxFrameGap);
    bool allSettled = true;
    for (SpringState& spring : springs_) {
        spring.step(dt, parameters_);
        if (spring.settled()) {
            spring.value = spring.target;
            spring.velocity = 0.0;
        } else {
            allSettled = false;
        }
    }
    if (allSettled) {
        timer_.stop();
    }
    emit valuesChanged();
}

} // namespace vorlix
