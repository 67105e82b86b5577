#pragma once

#include "VorlixMenuBar/Panel/PanelModel.hpp"

#include <QAbstractButton>
#include <QImage>
#include <QLabel>
#include <QWidget>

#include <cstdint>

// The small painted parts of the panel. They only draw what they are given.
namespace vorlix {

// A borderless text button that shows only its label, in the model's colour and opacity.
class TextButton : public QAbstractButton {
    Q_OBJECT

public:
    TextButton(const ButtonModel& model, const QFont& font, QWidget* parent = nullptr);

    void setModel(const ButtonModel& model);
    const ButtonModel& model() const { return model_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    ButtonModel model_;
};

// A horizontal hairline in the panel's line colour.
class Divider : public QWidget {
    Q_OBJECT

public:
    explicit Divider(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

// The 3-pixel gradient strip across the top of the panel.
class WindStripe : public QWidget {
    Q_OBJECT

public:
    explicit WindStripe(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

// A filled circle.
class Dot : public QWidget {
    Q_OBJECT

public:
    Dot(int diameter, std::uint32_t color, QWidget* parent = nullptr);
    void setColor(std::uint32_t color);
    std::uint32_t color() const { return color_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int diameter_;
    std::uint32_t color_;
};

// The application icon in a rounded square with the status dot over its lower right corner.
// The widget is a little larger than the icon so the dot can overhang the corner.
class BrandIcon : public QWidget {
    Q_OBJECT

public:
    // How far the dot's centre-offset and rim reach beyond the icon square.
    static constexpr int overhang = 4;

    explicit BrandIcon(QWidget* parent = nullptr);
    void setStatusColor(std::uint32_t color);
    std::uint32_t statusColor() const { return statusColor_; }
    // Where the status dot's centre is drawn, in widget coordinates.
    QPointF statusDotCentre() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QImage appIcon_;
    std::uint32_t statusColor_ = 0;
};

// One line of text that shrinks its font down to a floor (a share of its size) before it elides
// the end; with a floor of 1 it only elides.
class ShrinkLabel : public QLabel {
    Q_OBJECT

public:
    ShrinkLabel(const QString& text, const QFont& font, double minimumScale,
                QWidget* parent = nullptr);
    void setFullText(const QString& text);
    QString fullText() const { return fullText_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void fit();

    QString fullText_;
    QFont baseFont_;
    double minimumScale_;
};

} // namespace vorlix
