/*
 * Paints the moor scenery and its props in layers from back to front. drawScene takes a Scene
 * description and stacks sky, sun, clouds, three rolling ridges with heather, an optional knoll,
 * and then bushes, a path, a cottage, tarts and wumbles, each later layer covering the earlier
 * ones. Most props are drawn in their own design space, translated to an anchor point and scaled
 * from a nominal size of 100 units, with save and restore keeping the caller's painter state.
 * Sprinkles, blooms, berries and sugar are placed by Rng with fixed or position-derived seeds, so
 * the same Scene always gives the same picture.
 */
#include "scenery.h"

#include "paint.h"

#include <QLinearGradient>
#include <QPainter>
#include <QRadialGradient>
#include <QtMath>

namespace Art {

using namespace Palette;

void skyGradient(QPainter& p, const QRectF& area, qreal horizon)
{
    // The gradient runs from the area's top down to the horizon y. Below the horizon, the default
    // pad spread keeps filling with the last stop's colour.
    QLinearGradient g(0, area.top(), 0, horizon);
    // Through a pale blue rather than straight to the peach, which would pass through grey.
    g.setColorAt(0, skyTop);
    g.setColorAt(0.55, QColor(0xa9, 0xda, 0xf5));
    g.setColorAt(0.85, QColor(0xe8, 0xf1, 0xf0));
    g.setColorAt(1, skyHorizon);
    p.fillRect(area, g);
}

void sun(QPainter& p, QPointF centre, qreal radius)
{
    // The halo reaches 3.2 times the radius and fades to full transparency at its edge, so it has
    // no visible border.
    QRadialGradient halo(centre, radius * 3.2);
    halo.setColorAt(0, withAlpha(QColor(0xff, 0xf4, 0xc8), 190));
    halo.setColorAt(0.35, withAlpha(QColor(0xff, 0xf0, 0xc0), 70));
    halo.setColorAt(1, withAlpha(QColor(0xff, 0xf0, 0xc0), 0));
    p.fillPath(circle(centre, radius * 3.2), halo);
    // The disc's gradient centre is moved up and left by 0.3 radius, which puts its palest point
    // off-centre.
    QRadialGradient disc(centre - QPointF(radius * 0.3, radius * 0.3), radius * 1.3);
    disc.setColorAt(0, QColor(0xff, 0xfb, 0xe6));
    disc.setColorAt(1, lemon);
    p.fillPath(circle(centre, radius), disc);
}

void cloud(QPainter& p, QPointF base, qreal width)
{
    // Puffs along a flat base; the underside takes a lavender shade of the moor.
    const qreal w = width;
    // Puff positions and radii are fractions of the width, measured from the middle of the base.
    // For a width of 200, the base is a 184 by 32 rounded bar and the largest puff has radius 48,
    // centred 60 above the base.
    const struct
    {
        qreal x, y, r;
    } puffs[] = {{-0.36, -0.10, 0.14},
                 {-0.17, -0.22, 0.2},
                 {0.06, -0.30, 0.24},
                 {0.27, -0.18, 0.17},
                 {0.40, -0.08, 0.11}};
    QPainterPath shape =
        rounded(QRectF(base.x() - 0.46 * w, base.y() - 0.16 * w, 0.92 * w, 0.16 * w), 0.08 * w);
    // Uniting the puffs makes one outline, so the single gradient fill shows no seams where they
    // overlap.
    for (const auto& puff : puffs)
        shape = shape.united(circle(base + QPointF(puff.x * w, puff.y * w), puff.r * w));
    // The gradient starts 0.55 width above the base, just over the top of the highest puff (0.30 +
    // 0.24), and ends at the base in lavender.
    QLinearGradient g(0, base.y() - 0.55 * w, 0, base.y());
    g.setColorAt(0, Qt::white);
    g.setColorAt(0.7, QColor(0xfb, 0xf8, 0xff));
    g.setColorAt(1, QColor(0xe4, 0xd9, 0xf2));
    p.fillPath(shape, g);
}

namespace {

// A ridge line across the area whose height rolls with two slow waves.
QPainterPath ridge(const QRectF& area, qreal y, qreal amplitude, qreal waves, qreal phase)
{
    QPainterPath path;
    // The ridge is sampled at 241 points across the width, joined by straight lines.
    const int steps = 240;
    for (int i = 0; i <= steps; ++i) {
        const qreal t = qreal(i) / steps;
        const qreal x = area.left() + t * area.width();
        // The two wave weights add up to 1, so h stays between -1 and 1 and the ridge stays within
        // amplitude of y. The second wave runs 2.3 times faster with a scaled phase, so the
        // outline does not repeat evenly.
        const qreal h =
            0.65 * qSin(2 * M_PI * waves * t + phase) + 0.35 * qSin(2 * M_PI * waves * 2.3 * t + phase * 1.7);
        if (i == 0)
            path.moveTo(x, y + amplitude * h);
        else
            path.lineTo(x, y + amplitude * h);
    }
    // The ridge is closed down to the area's bottom, so each band fills everything below its line.
    // Later bands are drawn over earlier ones.
    path.lineTo(area.bottomRight());
    path.lineTo(area.bottomLeft());
    path.closeSubpath();
    return path;
}

void fillBand(QPainter& p, const QPainterPath& band, const QColor& top, const QColor& bottom)
{
    // The gradient spans the band's own bounding box, so top and bottom land on the band's highest
    // and lowest points.
    const QRectF b = band.boundingRect();
    QLinearGradient g(0, b.top(), 0, b.bottom());
    g.setColorAt(0, top);
    g.setColorAt(1, bottom);
    p.fillPath(band, g);
}

void heatherPatches(QPainter& p, const QPainterPath& land, const QRectF& area, int count, qreal unit,
                    quint32 seed)
{
    Rng rng(seed);
    p.save();
    // Clipping to the land stops blooms from spilling over the ridge into the sky. The restore
    // below removes the clip again.
    p.setClipPath(land);
    p.setPen(Qt::NoPen);
    for (int i = 0; i < count; ++i) {
        // A clump of three blooms.
        const QPointF c(rng.uniform(area.left(), area.right()), rng.uniform(area.top(), area.bottom()));
        // The bloom radius is 2.5 to 4.5 units, and the side blooms are placed relative to it, so
        // a clump spans about five times rx.
        const qreal rx = unit * rng.uniform(2.5, 4.5);
        const QColor shade = mix(heather, QColor(0xd9, 0x7c, 0xc0), rng.uniform(0, 1));
        p.setBrush(withAlpha(shade, 230));
        p.drawEllipse(c, rx, rx * 0.6);
        p.drawEllipse(c + QPointF(rx * 1.4, rx * 0.3), rx * 0.8, rx * 0.5);
        p.drawEllipse(c + QPointF(-rx * 1.2, rx * 0.4), rx * 0.7, rx * 0.45);
    }
    p.restore();
}

void path(QPainter& p, QPointF from, QPointF to, qreal startWidth, qreal endWidth)
{
    QPainterPath shape;
    // The curve's control points are pushed sideways by a share of half the vertical distance, so
    // the strip bends. For a path from (0, 0) to (0, 100), bend is 50 and the left edge's first
    // control point sits 30 further left.
    const qreal bend = (to.y() - from.y()) * 0.5;
    shape.moveTo(from.x() - startWidth / 2, from.y());
    shape.cubicTo(from.x() - startWidth / 2 - bend * 0.6, from.y() + bend, to.x() - endWidth / 2 + bend * 0.5,
                  to.y() - bend, to.x() - endWidth / 2, to.y());
    shape.lineTo(to.x() + endWidth / 2, to.y());
    shape.cubicTo(to.x() + endWidth / 2 + bend * 0.5, to.y() - bend, from.x() + startWidth / 2 - bend * 0.6,
                  from.y() + bend, from.x() + startWidth / 2, from.y());
    shape.closeSubpath();
    fillBand(p, shape, QColor(0xf6, 0xe2, 0xb8), QColor(0xe9, 0xc8, 0x8f));
    // The edge line is 5% of the start width and at least 1 pixel wide.
    p.strokePath(shape, QPen(withAlpha(crustDark, 90), std::max(1.0, startWidth * 0.05)));
}

} // namespace

void cupcakeCottage(QPainter& p, QPointF base, qreal s)
{
    p.save();
    // The cottage is drawn around its base point, with the ground at y 0 and up negative. One unit
    // scales to s pixels, and the line width of 3 scales with it.
    p.translate(base);
    p.scale(s, s);
    const qreal line = 3;
    // Soft shadow on the grass.
    p.setPen(Qt::NoPen);
    p.setBrush(withAlpha(mintDark, 90));
    p.drawEllipse(QPointF(0, 2), 125, 14);

    // Walls: the pleated paper cup.
    pleatedCup(p, QLineF(-100, -125, 100, -125), QLineF(-80, 0, 80, 0), 12, QColor(0xf2, 0x8f, 0xb3),
               QColor(0xf8, 0xb9, 0xcf), berryDark, line);
    // The same outline as the cup is rebuilt here, used as the clip for the side shading and then
    // stroked on top.
    QPolygonF cup;
    cup << QPointF(-100, -125) << QPointF(100, -125) << QPointF(80, 0) << QPointF(-80, 0);
    QPainterPath walls;
    walls.addPolygon(cup);
    walls.closeSubpath();
    p.save();
    p.setClipPath(walls);
    // The shading runs across the walls: a white sheen at the left, nothing at 70% of the width,
    // and a dark berry tone at the right edge.
    QLinearGradient shade(-100, 0, 100, 0);
    shade.setColorAt(0, withAlpha(Qt::white, 40));
    shade.setColorAt(0.7, withAlpha(Qt::black, 0));
    shade.setColorAt(1, withAlpha(berryDark, 70));
    p.fillRect(QRectF(-100, -125, 200, 125), shade);
    p.restore();
    p.strokePath(walls, QPen(berryDark, line, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));

    // Door and round windows with warm light.
    QPainterPath door;
    door.moveTo(-22, 0);
    door.lineTo(-22, -50);
    // The door's arch is a circle of radius 22 centred at (0, -50), starting at its left side and
    // sweeping over the top at y -72.
    door.arcTo(QRectF(-22, -72, 44, 44), 180, -180);
    door.lineTo(22, 0);
    door.closeSubpath();
    fillBand(p, door, QColor(0x7a, 0x4a, 0x2c), chocolate);
    p.strokePath(door, QPen(QColor(0x3a, 0x20, 0x12), line));
    p.setBrush(lemon);
    p.setPen(QPen(caramelDark, 1.5));
    p.drawEllipse(QPointF(12, -28), 4, 4);
    for (qreal x : {-58.0, 58.0}) {
        const QPointF c(x, -78);
        p.setPen(QPen(berryDark, line));
        p.setBrush(cream);
        p.drawEllipse(c, 17, 17);
        QRadialGradient glass(c, 13);
        glass.setColorAt(0, QColor(0xff, 0xf3, 0xb0));
        glass.setColorAt(1, QColor(0xf7, 0xb9, 0x4a));
        p.setBrush(glass);
        p.setPen(QPen(chocolate, 2));
        p.drawEllipse(c, 12, 12);
        // The two crossing lines are the window's glazing bars, each spanning the full 24 unit
        // glass.
        p.drawLine(c - QPointF(12, 0), c + QPointF(12, 0));
        p.drawLine(c - QPointF(0, 12), c + QPointF(0, 12));
    }

    // Candle chimney, behind the frosting.
    const QRectF candle(42, -250, 18, 70);
    // The candle is drawn before the roof, so the frosting covers its lower part and only the top
    // shows above.
    p.setPen(QPen(blueberryDark, 2.5));
    p.setBrush(QColor(0xc9, 0xe0, 0xff));
    p.drawRoundedRect(candle, 4, 4);
    p.save();
    p.setClipRect(candle);
    p.setPen(QPen(blueberry, 5));
    // The diagonal stripes overrun the candle and are clipped to its rectangle.
    for (qreal y = -250; y < -170; y += 14)
        p.drawLine(QPointF(38, y + 14), QPointF(64, y));
    p.restore();
    QPainterPath flame;
    flame.moveTo(51, -282);
    flame.cubicTo(60, -268, 60, -256, 51, -253);
    flame.cubicTo(42, -256, 42, -268, 51, -282);
    // The glow goes under the flame, so only its soft halo shows outside the lemon fill.
    glow(p, flame, 4, 4, withAlpha(lemon, 180));
    p.fillPath(flame, lemon);
    p.strokePath(flame, QPen(caramel, 2));

    // Frosting roof: three swirls with drips over the rim of the cup.
    const QColor icing(0xff, 0xf0, 0xf6), icingShade(0xf1, 0xc1, 0xd6), icingLine(0xc0, 0x6e, 0x96);
    QPainterPath roof;
    roof.addEllipse(QPointF(0, -140), 118, 36);
    // Five circles at y -118 hang below the base ellipse, whose lower edge is at -104, and form
    // the drips over the cup's rim.
    for (qreal x : {-86.0, -44.0, 4.0, 52.0, 92.0})
        roof = roof.united(circle(QPointF(x, -118), 13));
    roof = roof.united([] {
        QPainterPath tiers;
        tiers.addEllipse(QPointF(0, -180), 92, 34);
        tiers.addEllipse(QPointF(0, -214), 64, 28);
        // With the winding rule, the two stacked ellipses count as one area instead of cancelling
        // where they overlap.
        tiers.setFillRule(Qt::WindingFill);
        return tiers.simplified();
    }());
    QPainterPath tip;
    tip.moveTo(-34, -228);
    tip.cubicTo(-30, -262, 10, -272, 6, -290);
    tip.cubicTo(30, -270, 36, -246, 34, -228);
    tip.closeSubpath();
    roof = roof.united(tip).united(circle(QPointF(0, -232), 34));
    fillBand(p, roof, icing, icingShade);
    p.strokePath(roof, QPen(icingLine, line, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setPen(QPen(withAlpha(icingLine, 150), 2.5, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    p.drawArc(QRectF(-80, -200, 160, 46), 200 * 16, 140 * 16);
    p.drawArc(QRectF(-52, -236, 104, 38), 200 * 16, 140 * 16);
    Rng rng(7);
    const QColor sprinkles[] = {berry, lemon, mint, blueberry, caramel};
    for (int i = 0; i < 26; ++i) {
        const QPointF at(rng.uniform(-95, 95), rng.uniform(-210, -130));
        // Sprinkles must lie inside the roof and within a width limit that narrows toward the
        // bottom: |x| below 110 at y -210 and below 102 at y -130.
        if (!roof.contains(at) || qAbs(at.x()) > 110 - (at.y() + 210) * 0.1)
            continue;
        p.save();
        p.translate(at);
        p.rotate(rng.uniform(0, 180));
        p.setPen(Qt::NoPen);
        p.setBrush(sprinkles[i % 5]);
        p.drawRoundedRect(QRectF(-5, -1.6, 10, 3.2), 1.6, 1.6);
        p.restore();
    }
    // The cherry on top.
    p.setPen(QPen(chocolate, 3, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    // The stem is drawn before the cherry so that the cherry covers its base.
    QPainterPath stem;
    stem.moveTo(-8, -300);
    stem.cubicTo(-6, -318, 6, -326, 14, -330);
    p.drawPath(stem);
    QRadialGradient cherry(QPointF(-14, -300), 22);
    cherry.setColorAt(0, QColor(0xff, 0x7a, 0x8a));
    cherry.setColorAt(1, QColor(0xc8, 0x16, 0x3c));
    p.setBrush(cherry);
    p.setPen(QPen(berryDark, line));
    p.drawEllipse(QPointF(-8, -288), 17, 16);
    p.setBrush(withAlpha(Qt::white, 200));
    p.setPen(Qt::NoPen);
    p.drawEllipse(QPointF(-14, -294), 4, 3);
    p.restore();
}

void wumble(QPainter& p, QPointF feet, qreal size, const QColor& fur, bool waving)
{
    p.save();
    p.translate(feet);
    // Size is the height in pixels of a roughly 100 unit tall figure whose feet are at the origin.
    p.scale(size / 100.0, size / 100.0);
    const QColor outline = fur.darker(170);
    const QPen pen(outline, 3.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(Qt::NoPen);
    p.setBrush(withAlpha(mintDark, 90));
    p.drawEllipse(QPointF(0, 0), 46, 8);

    // Ears and tuft behind, then the round fluffy body.
    p.setPen(pen);
    p.setBrush(fur.darker(110));
    // The ears are drawn before the body, which hides their lower edges.
    for (int side : {-1, 1}) {
        QPainterPath ear;
        ear.moveTo(side * 22, -82);
        ear.quadTo(side * 40, -118, side * 44, -84);
        ear.closeSubpath();
        p.drawPath(ear);
    }
    // The arm is drawn before the body as well, so it seems to come from behind it. It rotates 30
    // degrees about a point at the upper right.
    if (waving) {
        // The arm waves from behind the body, up and out to the right.
        p.save();
        p.translate(36, -64);
        p.rotate(30);
        p.setBrush(fur);
        p.drawEllipse(QRectF(-7, -30, 14, 34));
        p.restore();
    }
    QPainterPath body;
    body.addEllipse(QPointF(0, -46), 50, 46);
    // Three small circles on top of the body form a tuft, the middle one 4 units higher.
    for (int i = 0; i < 3; ++i)
        body = body.united(circle(QPointF(-10 + 10 * i, -92 + (i == 1 ? -4 : 0)), 9));
    QLinearGradient g(0, -100, 0, 0);
    g.setColorAt(0, fur.lighter(118));
    g.setColorAt(1, fur.darker(108));
    p.setBrush(g);
    p.drawPath(body);
    p.setBrush(fur.darker(115));
    for (int side : {-1, 1})
        p.drawEllipse(QPointF(side * 20, -3), 14, 7);

    // Face: big eyes, blush and a small smile.
    p.setPen(QPen(QColor(0x3a, 0x22, 0x2e), 2));
    p.setBrush(Qt::white);
    for (int side : {-1, 1})
        p.drawEllipse(QPointF(side * 17, -56), 11, 13);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x3a, 0x22, 0x2e));
    // The pupils are shifted 1 unit right of the eye centres, and the catchlights 3.5 right and 4
    // up, so both eyes look the same way.
    for (int side : {-1, 1})
        p.drawEllipse(QPointF(side * 16 + 1, -53), 6.5, 7.5);
    p.setBrush(Qt::white);
    for (int side : {-1, 1})
        p.drawEllipse(QPointF(side * 16 + 3.5, -57), 2.6, 2.6);
    p.setBrush(withAlpha(berry, 110));
    for (int side : {-1, 1})
        p.drawEllipse(QPointF(side * 30, -38), 8, 5);
    p.setPen(QPen(QColor(0x3a, 0x22, 0x2e), 2.5, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    p.drawArc(QRectF(-8, -44, 16, 10), 200 * 16, 140 * 16);
    p.restore();
}

void plumTart(QPainter& p, QPointF c, qreal r)
{
    p.save();
    p.translate(c);
    // The tart's top is 100 units wide on each side, so r sets that half-width in pixels.
    p.scale(r / 100.0, r / 100.0);
    const QPen rim(crustDark, 4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(Qt::NoPen);
    p.setBrush(withAlpha(Qt::black, 45));
    p.drawEllipse(QPointF(0, 34), 104, 34);
    // The side of the tin, then the fluted crust round the top.
    QPainterPath side;
    // An ellipse 18 units lower, united with a rectangle, forms the tin's side. Winding fill and
    // simplified() turn it into one outline.
    side.addEllipse(QPointF(0, 18), 100, 48);
    side.addRect(QRectF(-100, -2, 200, 20));
    side.setFillRule(Qt::WindingFill);
    side = side.simplified();
    p.setPen(rim);
    p.setBrush(crust.darker(112));
    p.drawPath(side);
    QPainterPath top;
    top.addEllipse(QPointF(0, 0), 100, 48);
    for (int i = 0; i < 24; ++i) {
        const qreal a = 2 * M_PI * i / 24;
        // 24 circles spaced evenly around the rim ellipse (radii 96 by 46) make the fluted crust
        // edge.
        top = top.united(circle(QPointF(96 * qCos(a), 46 * qSin(a)), 9));
    }
    QLinearGradient g(0, -50, 0, 50);
    g.setColorAt(0, QColor(0xf2, 0xc0, 0x7a));
    g.setColorAt(1, crust);
    p.setBrush(g);
    p.drawPath(top);
    // Plum halves in a ring on dark plum jam.
    p.setPen(Qt::NoPen);
    p.setBrush(plumDark);
    p.drawEllipse(QPointF(0, 0), 78, 36);
    for (int ring = 0; ring < 2; ++ring) {
        // There are two rings: 11 halves on the outer ring and 6 on the inner. The inner ring is
        // turned by half a step so its halves fall between those of the outer.
        const int n = ring == 0 ? 11 : 6;
        const qreal rx = ring == 0 ? 56 : 24, ry = ring == 0 ? 24 : 10;
        for (int i = 0; i < n; ++i) {
            const qreal a = 2 * M_PI * (i + 0.5 * ring) / n;
            p.save();
            p.translate(rx * qCos(a), ry * qSin(a));
            // Each half is turned by half its angle on the ring plus 20 degrees, so the slices fan
            // round instead of all lying parallel.
            p.rotate(qRadiansToDegrees(a) * 0.5 + 20);
            QLinearGradient slice(0, -9, 0, 9);
            slice.setColorAt(0, plumLight);
            slice.setColorAt(1, plum);
            p.setBrush(slice);
            p.setPen(QPen(plumDark.darker(120), 1.5));
            p.drawEllipse(QRectF(-18, -8, 36, 16));
            p.restore();
        }
    }
    p.setBrush(withAlpha(Qt::white, 200));
    p.setPen(Qt::NoPen);
    Rng rng(11);
    for (int i = 0; i < 14; ++i)
        p.drawEllipse(QPointF(rng.uniform(-60, 60), rng.uniform(-22, 22)), 2.2, 1.6);
    p.restore();
}

void bush(QPainter& p, QPointF base, qreal size)
{
    p.save();
    p.translate(base);
    p.scale(size / 100.0, size / 100.0);
    QPainterPath shape = rounded(QRectF(-62, -30, 120, 30), 14);
    QPainterPath lobe;
    lobe.addEllipse(QPointF(-30, -34), 36, 34);
    shape = shape.united(lobe).united(circle(QPointF(22, -40), 40));
    lobe = QPainterPath();
    lobe.addEllipse(QPointF(0, -64), 32, 30);
    shape = shape.united(lobe);
    QLinearGradient g(0, -100, 0, 0);
    g.setColorAt(0, QColor(0x8c, 0xc8, 0x6c));
    g.setColorAt(1, QColor(0x3f, 0x82, 0x3c));
    p.fillPath(shape, g);
    p.strokePath(shape, QPen(withAlpha(mintDark, 200), 3));
    // The seed comes from the position, so bushes at different places get different berries while
    // each bush stays the same across runs. For example, base (100, 400) gives seed 1700.
    Rng rng(static_cast<quint32>(base.x() * 13 + base.y()));
    p.setPen(Qt::NoPen);
    for (int i = 0; i < 9; ++i) {
        const QPointF at(rng.uniform(-50, 50), rng.uniform(-80, -14));
        // Of 9 candidate points, only those inside the bush get a berry.
        if (!shape.contains(at))
            continue;
        p.setBrush(i % 2 ? plumLight : heather);
        p.drawEllipse(at, 5, 4);
    }
    p.restore();
}

void pleatedCup(QPainter& p, QLineF top, QLineF bottom, int pleats, const QColor& paper, const QColor& pleat,
                const QColor& rim, qreal rimWidth)
{
    QPolygonF cup;
    // The line ends are joined in order top p1, top p2, bottom p2, bottom p1, so p1 must be the
    // same side on both lines for the outline not to cross itself.
    cup << top.p1() << top.p2() << bottom.p2() << bottom.p1();
    QPainterPath shape;
    shape.addPolygon(cup);
    shape.closeSubpath();
    p.save();
    p.fillPath(shape, paper);
    p.setClipPath(shape);
    p.setPen(Qt::NoPen);
    p.setBrush(pleat);
    // Only even-numbered pleats are filled. With 9 pleats, stripes 0, 2, 4, 6 and 8 are shaded, 5
    // out of 9.
    for (int i = 0; i < pleats; i += 2) {
        const qreal t0 = qreal(i) / pleats, t1 = qreal(i + 1) / pleats;
        QPolygonF stripe;
        stripe << top.pointAt(t0) << top.pointAt(t1) << bottom.pointAt(t1) << bottom.pointAt(t0);
        p.drawPolygon(stripe);
    }
    // The clip is lifted before the rim is stroked, so the rim is drawn at its full width instead
    // of being cut in half.
    p.restore();
    p.strokePath(shape, QPen(rim, rimWidth, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
}

void blueberryBall(QPainter& p, QPointF c, qreal r, qreal outline)
{
    QRadialGradient g(c - QPointF(r * 0.27, r * 0.27), r * 1.1);
    g.setColorAt(0, QColor(0x6d, 0x7f, 0xd8));
    g.setColorAt(1, QColor(0x2a, 0x22, 0x6e));
    p.setPen(QPen(QColor(0x1c, 0x14, 0x4a), outline));
    p.setBrush(g);
    // The vertical radius is 0.94 of the horizontal one, so the berry looks slightly squashed.
    p.drawEllipse(c, r, r * 0.94);
}

void grassTuft(QPainter& p, QPointF c, qreal width)
{
    // The tuft is designed 128 units wide, so u converts those units to the requested width.
    const qreal u = width / 128;
    QPainterPath tuft;
    tuft.addEllipse(c, width / 2, 8 * u);
    for (int i = 0; i < 11; ++i) {
        // The 11 blades are spaced 11u apart, from -55u to +55u. Their heights cycle through 18u,
        // 14u and 10u, and their tips lean 3u alternately right and left.
        const qreal x = c.x() + (i - 5) * 11 * u;
        QPolygonF blade;
        blade << QPointF(x - 5 * u, c.y())
              << QPointF(x + (i % 2 ? 3 : -3) * u, c.y() - (18 - (i % 3) * 4) * u)
              << QPointF(x + 5 * u, c.y());
        tuft.addPolygon(blade);
    }
    // The winding rule and simplified() merge the blades and the base into one outline, so the
    // stroke does not cross the inner overlaps.
    tuft.setFillRule(Qt::WindingFill);
    tuft = tuft.simplified();
    QLinearGradient grass(0, c.y() - 20 * u, 0, c.y() + 8 * u);
    grass.setColorAt(0, QColor(0x8c, 0xc8, 0x6c));
    grass.setColorAt(1, moorNear);
    p.fillPath(tuft, grass);
    p.strokePath(tuft, QPen(mintDark, 2 * u));
}

void logoText(QPainter& p, const QRectF& box)
{
    QPainterPath text = textPath(QStringLiteral("Brindlemoor"), 100);
    const QRectF ink = text.boundingRect();
    // The factor 0.86 keeps the text at 86% of the largest scale that fits the box, which leaves
    // room for the sticker edge and the shadow.
    const qreal s = std::min(box.width() / ink.width(), box.height() / ink.height()) * 0.86;
    QTransform t;
    t.translate(box.center().x(), box.center().y());
    t.scale(s, s);
    t.translate(-ink.center().x(), -ink.center().y());
    text = t.map(text);
    // h is the text's ink height after scaling. The sticker width (24% of h), shadow offset (5%),
    // blur (4%, at least 1 pixel) and outline (7.5%) are all derived from it.
    const qreal h = ink.height() * s;
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPathStroker sticker;
    sticker.setWidth(h * 0.24);
    sticker.setJoinStyle(Qt::RoundJoin);
    // The cream sticker reaches 12% of h beyond the letters on every side.
    const QPainterPath back = sticker.createStroke(text).united(text);
    softShape(p, back, QPointF(0, h * 0.05), std::max(1, int(h * 0.04)), withAlpha(plumDark, 130));
    p.fillPath(back, cream);
    letter(p, text, QColor(0xff, 0xe0, 0x7a), caramel, plumDark, h * 0.075);
    p.restore();
}

void card(QPainter& p, const QRectF& rect, qreal radius)
{
    const QPainterPath shape = rounded(rect, radius);
    softShape(p, shape, QPointF(0, 5), 5, withAlpha(plumDark, 110));
    QLinearGradient g(rect.topLeft(), rect.bottomLeft());
    g.setColorAt(0, cream);
    g.setColorAt(1, QColor(0xfb, 0xea, 0xc8));
    p.fillPath(shape, g);
    p.strokePath(shape, QPen(crust, 4));
    QPen stitch(withAlpha(crust, 150), 1.6, Qt::DashLine, Qt::RoundCap);
    stitch.setDashPattern({3, 3});
    // The stitching is inset by 7 pixels with a corner radius 5 smaller. The dash pattern is in
    // pen widths, so 3 on, 3 off means about 4.8 pixels each.
    p.strokePath(rounded(rect.adjusted(7, 7, -7, -7), radius - 5), stitch);
}

void drawScene(QPainter& p, const QRectF& area, const Scene& sc)
{
    // Scene distances are designed for an area 635 pixels tall, and unit scales them to the real
    // height.
    const qreal unit = area.height() / 635.0;
    // The sky's horizon colour ends 20 units below the far ridge line, so the ridge covers where
    // the gradient stops.
    skyGradient(p, area, sc.farRidge + 20 * unit);
    if (sc.sunRadius > 0)
        sun(p, sc.sun, sc.sunRadius);
    for (const auto& c : sc.clouds)
        cloud(p, c.at, c.size);

    const QPainterPath far = ridge(area, sc.farRidge, 22 * unit, sc.waves * 0.7, 0.4);
    fillBand(p, far, moorFar, mix(moorFar, heather, 0.5));
    const QPainterPath mid = ridge(area, sc.midRidge, 26 * unit, sc.waves, 2.1);
    fillBand(p, mid, mix(moorMid, heather, 0.25), mix(moorMid, moorNear, 0.4));
    // Mid-ridge heather is scattered from 30 units above that ridge down to the near ridge,
    // clipped to the mid band.
    heatherPatches(p, mid,
                   QRectF(area.left(), sc.midRidge - 30 * unit, area.width(), sc.nearRidge - sc.midRidge),
                   sc.heatherPatches, unit, 3);
    const QPainterPath near = ridge(area, sc.nearRidge, 14 * unit, sc.waves * 0.8, 4.0);
    fillBand(p, near, QColor(0x86, 0xc2, 0x5e), moorNear);
    if (!sc.knoll.isEmpty()) {
        QPainterPath knoll;
        knoll.addEllipse(sc.knoll);
        // The knoll is cut to the area, so an ellipse reaching past the edge does not paint
        // outside it.
        knoll = knoll.intersected([&] {
            QPainterPath inside;
            inside.addRect(area);
            return inside;
        }());
        fillBand(p, knoll, QColor(0x93, 0xc9, 0x66), moorNear);
        p.strokePath(knoll, QPen(withAlpha(mintDark, 110), 2 * unit));
    }
    // The near band gets half as many patches at 1.6 times the size, which makes the foreground
    // blooms larger.
    heatherPatches(p, near, QRectF(area.left(), sc.nearRidge, area.width(), area.bottom() - sc.nearRidge),
                   sc.heatherPatches / 2, unit * 1.6, 5);

    for (const auto& b : sc.bushes)
        bush(p, b.at, b.size);
    if (sc.cottageScale > 0) {
        // The path is drawn before the cottage, so its 44 unit start is hidden under the door.
        path(p, sc.cottage, sc.pathEnd, 44 * sc.cottageScale, sc.pathWidth);
        cupcakeCottage(p, sc.cottage, sc.cottageScale);
    }
    for (const auto& t : sc.tarts)
        plumTart(p, t.at, t.size);
    for (const auto& w : sc.wumbles)
        wumble(p, w.feet, w.size, w.fur, w.waving);
}

} // namespace Art
