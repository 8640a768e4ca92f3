#pragma once

#include <QColor>
#include <QImage>
#include <QPainterPath>
#include <QRectF>

class QPainter;

namespace Art {

// The colours of the moor and its bakery; every picture draws from these.
namespace Palette {
inline const QColor plum{0x7b, 0x3f, 0x7a};
inline const QColor plumDark{0x4a, 0x1f, 0x4c};
inline const QColor plumLight{0xb0, 0x74, 0xae};
inline const QColor heather{0xa9, 0x84, 0xc4};
inline const QColor cream{0xff, 0xf5, 0xe1};
inline const QColor creamShade{0xf1, 0xdc, 0xb4};
inline const QColor crust{0xc9, 0x8a, 0x4b};
inline const QColor crustDark{0x84, 0x50, 0x26};
inline const QColor chocolate{0x5a, 0x35, 0x20};
inline const QColor berry{0xd9, 0x46, 0x6c};
inline const QColor berryDark{0x8e, 0x1f, 0x42};
inline const QColor mint{0x4f, 0xb8, 0x5a};
inline const QColor mintDark{0x24, 0x6e, 0x31};
inline const QColor caramel{0xf3, 0x98, 0x2a};
inline const QColor caramelDark{0x9a, 0x4e, 0x12};
inline const QColor blueberry{0x45, 0x80, 0xd8};
inline const QColor blueberryDark{0x1f, 0x3f, 0x8a};
inline const QColor lemon{0xff, 0xd3, 0x4a};
inline const QColor stone{0xa4, 0xa1, 0xa6};
inline const QColor stoneDark{0x5c, 0x59, 0x60};
inline const QColor skyTop{0x6c, 0xbc, 0xef};
inline const QColor skyHorizon{0xff, 0xe4, 0xc4};
inline const QColor moorFar{0x9d, 0x88, 0xc6};
inline const QColor moorMid{0x7f, 0xae, 0x62};
inline const QColor moorNear{0x5c, 0x9c, 0x4b};
} // namespace Palette

// A base colour with the darker one of its outlines.
struct Tint
{
    QColor base;
    QColor dark;
};

// The four looks of a button.
enum class State
{
    Neutral,
    Hover,
    Clicked,
    Disabled
};

QColor mix(const QColor& a, const QColor& b, qreal t);
QColor withAlpha(QColor c, int alpha);
// The colour with its saturation taken away by the given share.
QColor greyed(const QColor& c, qreal amount);
// The tint as a disabled button shows it: washed out, with little of its hue left.
Tint disabledTint(const Tint& tint);

// A picture washed out the way a disabled button is: hue taken away, lightened, alpha kept.
QImage greyedImage(const QImage& image);

// A small deterministic generator, so that every run draws the same picture.
class Rng
{
public:
    explicit Rng(quint32 seed)
        : state(seed ? seed : 1)
    {}
    qreal uniform(qreal low, qreal high);

private:
    quint32 state;
};

QPainterPath circle(QPointF centre, qreal radius);
QPainterPath rounded(const QRectF& rect, qreal radius);

// Box blur (three passes approach a Gaussian) of a premultiplied image.
QImage blurred(const QImage& image, int radius);
// Paints the shape blurred and offset under what comes next: shadows and glows.
void softShape(QPainter& p, const QPainterPath& shape, QPointF offset, int radius, const QColor& color);
// A glow of the given spread around the shape.
void glow(QPainter& p, const QPainterPath& shape, qreal spread, int radius, const QColor& color);

// The outline of a text in the interface font at the given pixel size, baseline at y = 0.
QPainterPath textPath(const QString& text, qreal pixelSize);
// The text's outline scaled so that its ink is capHeight tall (or fits the box) and centred in the box.
QPainterPath fittedText(const QString& text, const QRectF& box, qreal capHeight);
// Game lettering: a thick outline under a fill that fades from top to bottom.
void letter(QPainter& p, const QPainterPath& text, const QColor& top, const QColor& bottom,
            const QColor& outline, qreal outlineWidth);

} // namespace Art
