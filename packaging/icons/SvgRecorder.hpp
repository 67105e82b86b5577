#pragma once

#include <QPaintDevice>
#include <QPaintEngine>
#include <QSizeF>

#include <memory>
#include <string>

namespace vorlix {

class SvgRecordingEngine;

// A paint device that keeps what a painter draws on it as SVG: every filled or stroked path
// becomes one <path> with its colours, opacity, fill rule and pen, in the painter's
// coordinates. Only vector paths are kept; images and text are not drawn on it (nothing of
// ours draws them into an icon), and a request for one makes the document invalid.
class SvgRecorder final : public QPaintDevice {
public:
    explicit SvgRecorder(QSizeF canvas);
    ~SvgRecorder() override;

    QPaintEngine* paintEngine() const override;

    // The whole document; its viewBox is the canvas.
    std::string document() const;
    // False when something was drawn that SVG paths cannot carry (an image, text, a
    // transform other than a translation and scale).
    bool complete() const;

protected:
    int metric(PaintDeviceMetric metric) const override;

private:
    QSizeF canvas_;
    std::unique_ptr<SvgRecordingEngine> engine_;
};

} // namespace vorlix
