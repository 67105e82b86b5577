/*
 * Checks the spring's motion at two levels. `SpringState` is advanced by hand and compared with a
 * closed formula, a numerical integration and itself at other frame rates. `SpringAnimator` then
 * runs on the real event loop, where the tests set targets or jump and wait for it to stop. Those
 * waits have deadlines, and the checks avoid exact timing, since frames depend on the machine's
 * load.
 */
#include "VorlixMenuBar/Panel/Spring.hpp"

#include <QDeadlineTimer>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

namespace vorlix {
namespace {

// Runs the spring for the given time in frames of dt, returning the value after each frame.
std::vector<double> run(SpringState& state, double seconds, double dt,
                        const SpringParameters& parameters = {}) {
    // The caller's state is advanced in place. Entry i holds the value after i + 1 frames, not at
    // time i * dt, and rounding in the summed `t` can add one frame at the end.
    std::vector<double> values;
    for (double t = 0.0; t < seconds; t += dt) {
        state.step(dt, parameters);
        values.push_back(state.value);
    }
    return values;
}

// The exact motion of an underdamped unit-mass spring released at rest from x0 toward 0.
double exactUnderdamped(double x0, double t, const SpringParameters& p) {
    const double omega = 2.0 * std::numbers::pi / p.response;
    const double zeta = p.dampingFraction;
    // Valid for a damping fraction below 1 only: at 1 this becomes 0 and the sine term divides by
    // it. With the defaults omega is about 11.42 and omegaD about 6.20.
    const double omegaD = omega * std::sqrt(1.0 - zeta * zeta);
    return x0 * std::exp(-zeta * omega * t) *
           (std::cos(omegaD * t) + zeta * omega / omegaD * std::sin(omegaD * t));
}

TEST(SpringParameters, DampingFractionIsTheShareOfCriticalDamping) {
    // In terms of the angular frequency w = 2π / response, stiffness is w² and damping 2ζw, so the
    // quotient below comes to ζ whatever the response.
    for (const SpringParameters p :
         {SpringParameters{}, SpringParameters{0.3, 0.5}, SpringParameters{1.2, 1.0}}) {
        // For unit mass, critical damping is 2√k.
        EXPECT_NEAR(p.damping() / (2.0 * std::sqrt(p.stiffness())), p.dampingFraction, 1e-12);
    }
    const SpringParameters defaults;
    EXPECT_DOUBLE_EQ(defaults.response, 0.55);
    EXPECT_DOUBLE_EQ(defaults.dampingFraction, 0.84);
}

TEST(SpringState, UndampedSpringOscillatesOncePerResponse) {
    const SpringParameters undamped{0.5, 0.0};
    // The fields are value, velocity and target, in that order: released at rest from 1 toward 0.
    SpringState state{1.0, 0.0, 0.0};
    // Back at the start after a full period, on the far side after half of one.
    const std::vector<double> values = run(state, 0.5, 1.0 / 1000.0, undamped);
    // Index 249 is the state after 250 frames of 1 ms, which is 0.25 s or half the period of 0.5
    // s.
    EXPECT_NEAR(values[249], -1.0, 1e-3);
    EXPECT_NEAR(values.back(), 1.0, 5e-3);
}

TEST(SpringState, FollowsTheExactSolution) {
    const SpringParameters p;
    SpringState state{100.0, 0.0, 0.0};
    const double dt = 1.0 / 60.0;
    const std::vector<double> values = run(state, 1.5, dt, p);
    for (std::size_t i = 0; i < values.size(); ++i) {
        EXPECT_NEAR(values[i], exactUnderdamped(100.0, (i + 1) * dt, p), 1e-9) << i;
    }
}

// A fine fourth-order Runge-Kutta integration of x'' = -k(x - target) - c x'.
SpringState referenceAfter(SpringState s, double seconds, const SpringParameters& p) {
    const double k = p.stiffness();
    const double c = p.damping();
    // Captures `s` by reference but reads just its target, which stays fixed while the loop below
    // changes value and velocity.
    const auto accel = [&](double x, double v) { return -k * (x - s.target) - c * v; };
    const int steps = 20000;
    const double h = seconds / steps;
    for (int i = 0; i < steps; ++i) {
        // All four slopes are taken from the same starting state, so value and velocity may be
        // updated only after the last of them. The slope of the position is the velocity at that
        // stage.
        const double k1x = s.velocity, k1v = accel(s.value, s.velocity);
        const double k2x = s.velocity + h / 2 * k1v, k2v = accel(s.value + h / 2 * k1x, k2x);
        const double k3x = s.velocity + h / 2 * k2v, k3v = accel(s.value + h / 2 * k2x, k3x);
        const double k4x = s.velocity + h * k3v, k4v = accel(s.value + h * k3x, k4x);
        s.value += h / 6 * (k1x + 2 * k2x + 2 * k3x + k4x);
        s.velocity += h / 6 * (k1v + 2 * k2v + 2 * k3v + k4v);
    }
    return s;
}

TEST(SpringState, MatchesANumericalReferenceForEveryKindOfDamping) {
    // Covers undamped, underdamped, critical and overdamped springs, whose exact solutions have
    // different forms.
    for (double zeta : {0.0, 0.3, 0.84, 1.0, 1.5, 3.0}) {
        const SpringParameters p{0.55, zeta};
        for (double seconds : {0.05, 0.3, 1.0}) {
            // Starts with a velocity away from the target, 10 moving at -250 with the target at
            // 70, so that errors in the velocity terms cannot cancel out. One step of up to a
            // second is compared with 20000 small ones.
            const SpringState start{10.0, -250.0, 70.0};
            SpringState stepped = start;
            stepped.step(seconds, p);
            const SpringState reference = referenceAfter(start, seconds, p);
            EXPECT_NEAR(stepped.value, reference.value, 1e-6) << zeta << " " << seconds;
            EXPECT_NEAR(stepped.velocity, reference.velocity, 1e-5) << zeta << " " << seconds;
        }
    }
}

TEST(SpringState, ConvergesWithSmallBoundedOvershoot) {
    // The 0.2 s frames miss the true peak near 0.51 s; the nearest one, at 0.6 s, still reads
    // about 100.53, which is why the lower bound is 100.3.
    for (double dt : {1.0 / 30.0, 1.0 / 60.0, 1.0 / 144.0, 0.2}) {
        SpringState state{0.0, 0.0, 100.0};
        const std::vector<double> values = run(state, 3.0, dt);
        const double peak = *std::max_element(values.begin(), values.end());
        // Damping 0.84 overshoots by e^(-πζ/√(1-ζ²)) ≈ 0.77 % of the step, and only once.
        EXPECT_GT(peak, 100.3) << dt;
        EXPECT_LT(peak, 101.5) << dt;
        const auto peakAt = std::max_element(values.begin(), values.end());
        // Looks from the peak onward, since the values before it rise from 0. The swing back below
        // the target is about 0.006, well within the bound.
        EXPECT_GT(*std::min_element(peakAt, values.end()), 99.9) << dt;
        EXPECT_NEAR(state.value, 100.0, 1e-3) << dt;
        EXPECT_TRUE(state.settled()) << dt;
    }
}

TEST(SpringState, FrameRateDoesNotChangeTheMotion) {
    SpringState slow{0.0, 0.0, 60.0};
    SpringState fast{0.0, 0.0, 60.0};
    for (int frame = 0; frame < 30; ++frame) {
        slow.step(1.0 / 30.0);
        // Four steps of 1/120 s make up one of 1/30 s. Agreement to 1e-9 in both value and
        // velocity requires a step that solves the motion exactly; an approximate integrator would
        // drift apart here.
        for (int i = 0; i < 4; ++i) {
            fast.step(1.0 / 120.0);
        }
        EXPECT_NEAR(slow.value, fast.value, 1e-9) << frame;
        EXPECT_NEAR(slow.velocity, fast.velocity, 1e-9) << frame;
    }
}

TEST(SpringState, NotSettledWhileMovingThroughTheTarget) {
    // Settled needs both nearness and rest: the second state is on the target but moving, the
    // third at rest but away from it.
    EXPECT_TRUE((SpringState{5.0, 0.0, 5.0}).settled());
    EXPECT_FALSE((SpringState{5.0, 3.0, 5.0}).settled());
    EXPECT_FALSE((SpringState{4.0, 0.0, 5.0}).settled());
    SpringState unmoved{1.0, 0.0, 2.0};
    // Zero and negative steps leave the state exactly as it was.
    unmoved.step(0.0);
    unmoved.step(-1.0);
    EXPECT_EQ(unmoved, (SpringState{1.0, 0.0, 2.0}));
}

// Runs the event loop until the animator stops, with a deadline far beyond any settling time.
bool waitUntilStopped(const SpringAnimator& animator) {
    QDeadlineTimer deadline(10000);
    while (animator.running() && !deadline.hasExpired()) {
        QTest::qWait(10);
    }
    // False means that the deadline passed, so callers assert on the result before reading final
    // values.
    return !animator.running();
}

TEST(SpringAnimator, ReachesItsTargetsWhileTheEventLoopRuns) {
    SpringAnimator animator(2);
    QSignalSpy changed(&animator, &SpringAnimator::valuesChanged);
    animator.setTarget(0, 80.0);
    animator.setTarget(1, 20.0);
    EXPECT_TRUE(animator.running());
    ASSERT_TRUE(waitUntilStopped(animator));
    // Exact comparison on purpose: when it stops, the animator must sit on the target itself, with
    // no remainder from the settling tolerance.
    EXPECT_EQ(animator.value(0), 80.0);
    EXPECT_EQ(animator.value(1), 20.0);
    EXPECT_EQ(animator.velocity(0), 0.0);
    EXPECT_GT(changed.count(), 2); // frames in between, not one jump
}

TEST(SpringAnimator, RetargetInFlightKeepsPositionAndVelocity) {
    SpringAnimator animator(1);
    animator.setTarget(0, 100.0);
    QDeadlineTimer deadline(10000);
    while (animator.value(0) < 30.0 && !deadline.hasExpired()) {
        QTest::qWait(5);
    }
    ASSERT_GE(animator.value(0), 30.0);
    // No events are processed between these reads and the checks after `setTarget`, so no frame
    // can move the value and exact equality is fair.
    const double value = animator.value(0);
    const double velocity = animator.velocity(0);
    ASSERT_GT(velocity, 0.0);

    animator.setTarget(0, 0.0);
    EXPECT_EQ(animator.value(0), value);
    EXPECT_EQ(animator.velocity(0), velocity);
    EXPECT_EQ(animator.target(0), 0.0);

    // Still heading up for a moment, then back down to the new target.
    double highest = value;
    // Continues with the deadline set above, so both phases share its ten seconds.
    while (animator.running() && !deadline.hasExpired()) {
        QTest::qWait(5);
        highest = std::max(highest, animator.value(0));
    }
    EXPECT_GT(highest, value);
    EXPECT_EQ(animator.value(0), 0.0);
}

TEST(SpringAnimator, JumpPutsTheValueAtRestWithoutAnimation) {
    SpringAnimator animator(2);
    animator.setTarget(0, 50.0);
    QSignalSpy changed(&animator, &SpringAnimator::valuesChanged);
    animator.jumpTo(0, 70.0);
    // The spy was attached after `setTarget`, so the one signal counted is the jump's own, emitted
    // before `jumpTo` returns.
    EXPECT_EQ(changed.count(), 1);
    EXPECT_FALSE(animator.running());
    EXPECT_EQ(animator.value(0), 70.0);
    EXPECT_EQ(animator.target(0), 70.0);
    EXPECT_EQ(animator.velocity(0), 0.0);
    // Gives a frame left over from the cancelled animation the chance to fire; the value and the
    // signal count must not change.
    QTest::qWait(50);
    EXPECT_EQ(animator.value(0), 70.0);
    EXPECT_EQ(changed.count(), 1);
}

TEST(SpringAnimator, JumpOfOneValueLeavesAnotherMoving) {
    SpringAnimator animator(2);
    animator.setTarget(1, 40.0);
    animator.jumpTo(0, 10.0);
    // Value 1 is still on its way, so a jump of value 0 must not stop the shared animation.
    EXPECT_TRUE(animator.running());
    ASSERT_TRUE(waitUntilStopped(animator));
    EXPECT_EQ(animator.value(0), 10.0);
    EXPECT_EQ(animator.value(1), 40.0);
}

TEST(SpringAnimator, IgnoresTargetsThatCouldNeverBeReached) {
    SpringAnimator animator(1);
    animator.jumpTo(0, 5.0);
    // A difference from NaN or infinity never gets small, so such an animation would not settle.
    // Value and target must both keep the 5 set before.
    animator.setTarget(0, std::numeric_limits<double>::quiet_NaN());
    animator.setTarget(0, std::numeric_limits<double>::infinity());
    animator.jumpTo(0, -std::numeric_limits<double>::infinity());
    EXPECT_FALSE(animator.running());
    EXPECT_EQ(animator.value(0), 5.0);
    EXPECT_EQ(animator.target(0), 5.0);
}

} // namespace
} // namespace vorlix
