/*
 * Shared drawing helpers: colour mixing and greying, a seeded generator, path shortcuts, soft
 * shadows and glows, and text outlines. softShape maps the shape into device pixels through the
 * painter's current transform, fills it into a margin-padded layer and blurs that layer with three
 * box passes. It then draws the result untransformed, so blur radii and offsets are always
 * measured in output pixels, whatever the caller's scale. textPath and fittedText take glyph
 * outlines at size 200 and rescale them, and letter paints such outlines.
 */
#include "paint.h"

#include <QFont>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPathStroker>
#include <QVector>
#include <algorithm>

namespace Art {

QColor mix(const QColor& a, const QColor& b, qreal t)
{
    // Blends linearly in floating point per channel, alpha included: t 0 gives a, 1 gives b and
    // 0.5 the midpoint.
    const auto lerp = [t](qreal x, qreal y) { return x + (y - x) * t; };
    return QColor::fromRgbF(lerp(a.redF(), b.redF()), lerp(a.greenF(), b.greenF()),
                            lerp(a.blueF(), b.blueF()), lerp(a.alphaF(), b.alphaF()));
}

QColor withAlpha(QColor c, int alpha)
{
    c.setAlpha(alpha);
    return c;
}

QColor greyed(const QColor& c, qreal amount)
{
    // The grey level uses the Rec. 601 luma weights (0.299, 0.587, 0.114). amount 0 leaves the
    // colour as it is, and 1 turns it fully grey. Alpha is kept.
    const qreal luma = 0.299 * c.redF() + 0.587 * c.greenF() + 0.114 * c.blueF();
    return mix(c, QColor::fromRgbF(luma, luma, luma, c.alphaF()), amount);
}

Tint disabledTint(const Tint& tint)
{
    // Each colour is first 80% greyed, then pulled toward white, by 35% for the base and 30% for
    // the dark tone.
    return {mix(greyed(tint.base, 0.8), Qt::white, 0.35), mix(greyed(tint.dark, 0.8), Qt::white, 0.3)};
}

QImage greyedImage(const QImage& image)
{
    // The image is converted to straight alpha so that each pixel's colour channels are read
    // without being scaled by coverage.
    QImage out = image.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < out.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(out.scanLine(y));
        for (int x = 0; x < out.width(); ++x) {
            const QColor c = mix(greyed(QColor::fromRgba(line[x]), 0.85), Qt::white, 0.3);
            // mix also blends alpha toward white's, so the pixel's own alpha is written back
            // instead.
            line[x] = qRgba(c.red(), c.green(), c.blue(), qAlpha(line[x]));
        }
    }
    return out;
}

qreal Rng::uniform(qreal low, qreal high)
{
    // xorshift32: tiny, and the same on every machine.
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    // A nonzero xorshift state never becomes zero, and the constructor turns seed 0 into 1. state
    // / 2^32 therefore lies strictly between 0 and 1, and a state of 2147483648 with uniform(28,
    // 100) gives 64.
    return low + (high - low) * (state / 4294967296.0);
}

QPainterPath circle(QPointF centre, qreal radius)
{
    QPainterPath path;
    path.addEllipse(centre, radius, radius);
    return path;
}

QPainterPath rounded(const QRectF& rect, qreal radius)
{
    QPainterPath path;
    path.addRoundedRect(rect, radius, radius);
    return path;
}

namespace {

// One horizontal and one vertical running-sum pass over the four channels.
void boxPass(QImage& image, int radius)
{
    const int w = image.width();
    const int h = image.height();
    QVector<int> sums(4);
    // One buffer sized for the longer side serves both directions. It holds a copy of the row or
    // column, because the results are written back in place while the window still needs the
    // original values.
    QVector<QRgb> line(std::max(w, h));
    const int span = 2 * radius + 1;
    for (int dir = 0; dir < 2; ++dir) {
        const int outer = dir == 0 ? h : w;
        const int inner = dir == 0 ? w : h;
        for (int o = 0; o < outer; ++o) {
            auto at = [&](int i) -> QRgb& {
                return dir == 0 ? reinterpret_cast<QRgb*>(image.scanLine(o))[i]
                                : reinterpret_cast<QRgb*>(image.scanLine(i))[o];
            };
            for (int i = 0; i < inner; ++i)
                line[i] = at(i);
            std::fill(sums.begin(), sums.end(), 0);
            auto add = [&](int i, int sign) {
                if (i < 0 || i >= inner)
                    return;
                const QRgb px = line[i];
                sums[0] += sign * qAlpha(px);
                sums[1] += sign * qRed(px);
                sums[2] += sign * qGreen(px);
                sums[3] += sign * qBlue(px);
            };
            // The window starts out primed with positions -radius to radius - 1. Each step adds i
            // + radius, writes the average, then drops i - radius. Positions outside the image add
            // nothing, yet the sum is still divided by the full span, so edge pixels fade as if
            // transparent pixels lay beyond.
            for (int i = -radius; i < radius; ++i)
                add(i, 1);
            for (int i = 0; i < inner; ++i) {
                add(i + radius, 1);
                // sums holds alpha, red, green and blue in that order, and qRgba takes red, green,
                // blue and then alpha. For radius 2, each output is the sum of 5 pixels divided by
                // 5.
                at(i) = qRgba(sums[1] / span, sums[2] / span, sums[3] / span, sums[0] / span);
                add(i - radius, -1);
            }
        }
    }
}

} // namespace

QImage blurred(const QImage& image, int radius)
{
    // Averaging premultiplied pixels weights each colour by its coverage, so transparent
    // neighbours do not darken the edges. A radius below 1 returns the converted copy unblurred.
    QImage out = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    if (radius < 1)
        return out;
    for (int pass = 0; pass < 3; ++pass)
        boxPass(out, radius);
    return out;
}

void softShape(QPainter& p, const QPainterPath& shape, QPointF offset, int radius, const QColor& color)
{
    // The offset is applied after mapping, so it is in device pixels, just like the blur radius.
    const QPainterPath mapped = p.worldTransform().map(shape).translated(offset);
    // Three box passes each spread the shape by up to radius, and 2 more pixels cover
    // antialiasing. For radius 3, the layer gets an 11 pixel margin on every side.
    const int margin = 3 * radius + 2;
    const QRect bounds = mapped.boundingRect().toAlignedRect().adjusted(-margin, -margin, margin, margin);
    QImage layer(bounds.size(), QImage::Format_ARGB32_Premultiplied);
    layer.fill(Qt::transparent);
    {
        QPainter lp(&layer);
        lp.setRenderHint(QPainter::Antialiasing);
        // The layer's origin is the top-left corner of bounds, so the already mapped path is
        // shifted into the layer's own coordinates.
        lp.translate(-bounds.topLeft());
        lp.fillPath(mapped, color);
    }
    p.save();
    // The layer is already in device coordinates, so the transform is cleared before it is drawn.
    // save and restore then bring back the caller's transform.
    p.resetTransform();
    p.drawImage(bounds.topLeft(), blurred(layer, radius));
    p.restore();
}

void glow(QPainter& p, const QPainterPath& shape, qreal spread, int radius, const QColor& color)
{
    QPainterPathStroker stroker;
    stroker.setWidth(2 * spread);
    stroker.setJoinStyle(Qt::RoundJoin);
    // A stroke of width 2 * spread reaches spread beyond the outline on each side. Uniting it with
    // the shape fills the interior too, and the glow gets no offset.
    softShape(p, stroker.createStroke(shape).united(shape), {}, radius, color);
}

QPainterPath textPath(const QString& text, qreal pixelSize)
{
    // Outlines are taken at a large size and scaled, so any fractional size keeps its shape.
    QFont font(QStringLiteral("ImpressBT"));
    font.setPixelSize(200);
    // With font merging off, characters the font lacks are not drawn from another font.
    font.setStyleStrategy(QFont::NoFontMerging);
    QPainterPath path;
    // addText puts the baseline at y 0, so most of the outline lies at negative y.
    path.addText(0, 0, font, text);
    QTransform scale;
    scale.scale(pixelSize / 200.0, pixelSize / 200.0);
    return scale.map(path);
}

QPainterPath fittedText(const QString& text, const QRectF& box, qreal capHeight)
{
    const QPainterPath path = textPath(text, 200);
    const QRectF ink = path.boundingRect();
    // The scale is the smallest of three limits. For ink 100 tall and 400 wide, with capHeight 30
    // in a 200 by 50 box, s is min(0.3, 0.5, 0.5) = 0.3.
    const qreal s =
        std::min({capHeight / ink.height(), box.width() / ink.width(), box.height() / ink.height()});
    QTransform t;
    // A QTransform applies its steps to points in reverse order: the ink centre moves to the
    // origin, is scaled, then moves to the box centre.
    t.translate(box.center().x(), box.center().y());
    t.scale(s, s);
    t.translate(-ink.center().x(), -ink.center().y());
    return t.map(path);
}

void letter(QPainter& p, const QPainterPath& text, const QColor& top, const QColor& bottom,
            const QColor& outline, qreal outlineWidth)
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    QPen pen(outline, outlineWidth, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    // The outline is stroked before the fill, so the fill hides its inner half and only the outer
    // half of outlineWidth shows.
    p.strokePath(text, pen);
    const QRectF ink = text.boundingRect();
    QLinearGradient fill(ink.topLeft(), ink.bottomLeft());
    fill.setColorAt(0, top);
    fill.setColorAt(1, bottom);
    p.fillPath(text, fill);
    p.restore();
}

} // namespace Art
