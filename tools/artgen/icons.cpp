/*
 * Paints the launcher's small interface pictures (a status dot, badges, a cupcake icon, a muffin
 * button and a mailbox button) straight onto the caller's QPainter in fixed pixel coordinates.
 * Most shapes are built in layers. First comes a blurred shadow from softShape, then a thick white
 * stroke whose outer half stays visible as a rim, then a gradient fill, a darker outline and a
 * pale highlight, each covering part of the one before. Scattered details come from Rng with fixed
 * seeds, so every run places them the same way. The muffin and mailbox pictures choose their look
 * from a state string passed by the caller.
 */
#include "artwork.h"
#include "scenery.h"

#include <QLinearGradient>
#include <QPainter>
#include <QRadialGradient>

namespace Art {

using namespace Palette;

void statusDot(QPainter& p, const QColor& colour)
{
    // Stands at the left of the status line: a glossy sweet with a white rim.
    p.setRenderHint(QPainter::Antialiasing);
    // The white rim disc has radius 11.5 and the coloured disc 9.5, which leaves a 2 pixel white
    // ring around the sweet.
    const QPointF c(16, 15.5);
    // The shadow is painted first and shifted 1.5 pixels down, so the disc covers all of it except
    // a soft lower edge.
    softShape(p, circle(c, 11.5), QPointF(0, 1.5), 1, withAlpha(plumDark, 110));
    p.fillPath(circle(c, 11.5), Qt::white);
    // The gradient centre sits 3 left and 4 up from the disc centre, so the lightest tone
    // (lighter(145)) falls at the upper left and darker(125) reaches the lower right rim.
    QRadialGradient fill(c - QPointF(3, 4), 13);
    fill.setColorAt(0, colour.lighter(145));
    fill.setColorAt(0.55, colour);
    fill.setColorAt(1, colour.darker(125));
    p.fillPath(circle(c, 9.5), fill);
    p.strokePath(circle(c, 9.5), QPen(colour.darker(150), 1.2));
    // The highlight is centred on the same offset point as the gradient, so it sits where the fill
    // is already lightest.
    p.fillPath(circle(c - QPointF(3.5, 4), 3), withAlpha(Qt::white, 190));
}

void exclaimBadge(QPainter& p)
{
    // Shown at half size in the corner of a server: thick lines survive the scaling.
    p.setRenderHint(QPainter::Antialiasing);
    // One path holds two subpaths: a bar tapering from y 2 down to about y 53, and a dot of radius
    // 9 at y 64. Shadow, rim, fill and outline then treat both parts in one call each.
    QPainterPath mark;
    mark.moveTo(6, 10);
    mark.cubicTo(6, 2, 27, 2, 27, 10);
    mark.lineTo(21, 47);
    mark.cubicTo(20, 53, 13, 53, 12, 47);
    mark.closeSubpath();
    mark.addEllipse(QPointF(16.5, 64), 9, 9);
    softShape(p, mark, QPointF(0, 2), 1, withAlpha(plumDark, 120));
    // The 6 pixel white stroke is drawn before the fill, so the fill hides its inner half and a 3
    // pixel white rim remains outside the mark.
    p.strokePath(mark, QPen(Qt::white, 6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    // The gradient runs from y 3 to y 73, the bottom of the dot (64 + 9), so the lemon-to-caramel
    // fade spans the whole mark.
    QLinearGradient fill(0, 3, 0, 73);
    fill.setColorAt(0, lemon);
    fill.setColorAt(1, caramel);
    p.fillPath(mark, fill);
    p.strokePath(mark, QPen(caramelDark, 2.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    // This narrow rounded strip lies inside the left side of the bar as a gloss highlight.
    p.fillPath(rounded(QRectF(10, 8, 4, 26), 2), withAlpha(Qt::white, 150));
}

void downloadBadge(QPainter& p)
{
    p.setRenderHint(QPainter::Antialiasing);
    // The arrow has a shaft from x 13 to 23 running down to y 18, wings reaching out to about x 3
    // and x 33, and a point near y 34.5. A rounded bar at y 35 to 40 is added as a second subpath.
    QPainterPath arrow;
    arrow.moveTo(13, 8);
    arrow.quadTo(13, 5, 16, 5);
    arrow.lineTo(20, 5);
    arrow.quadTo(23, 5, 23, 8);
    arrow.lineTo(23, 18);
    arrow.lineTo(30, 18);
    arrow.quadTo(33, 19, 31, 22);
    arrow.lineTo(19.5, 33);
    arrow.quadTo(18, 34.5, 16.5, 33);
    arrow.lineTo(5, 22);
    arrow.quadTo(3, 19, 6, 18);
    arrow.lineTo(13, 18);
    arrow.closeSubpath();
    arrow.addRoundedRect(QRectF(5, 35, 26, 5), 2.5, 2.5);
    softShape(p, arrow, QPointF(0, 1.5), 1, withAlpha(plumDark, 120));
    // The 5 pixel white stroke under the fill leaves a 2.5 pixel rim around both the arrow and the
    // bar.
    p.strokePath(arrow, QPen(Qt::white, 5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    QLinearGradient fill(0, 5, 0, 40);
    fill.setColorAt(0, blueberry.lighter(135));
    fill.setColorAt(1, blueberry);
    p.fillPath(arrow, fill);
    p.strokePath(arrow, QPen(blueberryDark, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
}

void cupcakeIcon(QPainter& p)
{
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(withAlpha(plumDark, 60));
    // A flat translucent ellipse at the cup's foot serves as the ground shadow.
    p.drawEllipse(QPointF(64, 119), 36, 6);
    // The cup narrows from 72 pixels wide at y 70 to 52 at y 118 and has 9 pleats. Its top edge
    // lies under the lowest frosting tier, which is painted later and covers it.
    pleatedCup(p, QLineF(28, 70, 100, 70), QLineF(38, 118, 90, 118), 9, QColor(0xf2, 0x8f, 0xb3),
               QColor(0xf8, 0xbb, 0xd0), berryDark, 3);
    // Frosting swirl in three tiers, with sprinkles and a cherry.
    QPainterPath frosting;
    // Three tiers shrink as they rise: 44, 35 and 24 pixels of horizontal radius at y 66, 50 and
    // 36.
    frosting.addEllipse(QPointF(64, 66), 44, 16);
    frosting.addEllipse(QPointF(64, 50), 35, 14);
    frosting.addEllipse(QPointF(64, 36), 24, 12);
    QPainterPath tip;
    tip.moveTo(48, 34);
    tip.cubicTo(50, 20, 66, 16, 66, 8);
    tip.cubicTo(78, 18, 80, 28, 80, 34);
    tip.closeSubpath();
    // With the winding rule, the overlaps of the ellipses count as inside instead of cancelling
    // out. The union with the tip and simplified() then reduce everything to one outline, so the
    // stroke below follows only the outer edge.
    frosting.setFillRule(Qt::WindingFill);
    frosting = frosting.united(tip).simplified();
    QLinearGradient cream(0, 8, 0, 82);
    cream.setColorAt(0, QColor(0xff, 0xf3, 0xf8));
    cream.setColorAt(1, QColor(0xf3, 0xbd, 0xd5));
    p.fillPath(frosting, cream);
    p.strokePath(frosting, QPen(QColor(0xc0, 0x6e, 0x96), 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setPen(QPen(withAlpha(QColor(0xc0, 0x6e, 0x96), 150), 2, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    // drawArc angles are in sixteenths of a degree. The arc starts at 200 degrees and spans 140,
    // which traces the lower half of the ellipse from lower left to lower right, like the line of
    // a swirl.
    p.drawArc(QRectF(30, 48, 68, 20), 200 * 16, 140 * 16);
    p.drawArc(QRectF(40, 34, 48, 16), 200 * 16, 140 * 16);
    const QColor sprinkles[] = {blueberry, lemon, mint, caramel, plum};
    // There are 16 candidate points, and those outside the frosting are skipped, so fewer
    // sprinkles may appear. The rotation is drawn only for accepted points, so each rejection
    // shifts the values later points receive. Colours follow the candidate index.
    Rng rng(5);
    for (int i = 0; i < 16; ++i) {
        const QPointF at(rng.uniform(28, 100), rng.uniform(30, 74));
        if (!frosting.contains(at))
            continue;
        p.save();
        p.translate(at);
        p.rotate(rng.uniform(0, 180));
        // The sprinkle is centred on the origin so that the rotation turns it about its own
        // middle.
        p.fillPath(rounded(QRectF(-4, -1.3, 8, 2.6), 1.3), sprinkles[i % 5]);
        p.restore();
    }
    QRadialGradient cherry(QPointF(60, 10), 14);
    cherry.setColorAt(0, QColor(0xff, 0x7a, 0x8a));
    cherry.setColorAt(1, QColor(0xc8, 0x16, 0x3c));
    p.setPen(QPen(chocolate, 2.5, Qt::SolidLine, Qt::RoundCap));
    // The stem is drawn before the cherry so that the cherry covers its lower end.
    p.drawLine(QPointF(66, 6), QPointF(74, 0.5));
    p.setBrush(cherry);
    p.setPen(QPen(berryDark, 2.5));
    p.drawEllipse(QPointF(64, 13), 10, 9.5);
    // The highlight sits at the cherry gradient's centre (60, 10), the lightest spot.
    p.fillPath(circle(QPointF(60, 10), 2.5), withAlpha(Qt::white, 210));
}

namespace {

// A blueberry muffin in a 100 x 100 box.
void muffin(QPainter& p, const QRectF& box)
{
    // Everything below is drawn in a 100 by 100 design space mapped onto the box. A box that is
    // not square stretches the muffin. save and restore hand the caller back its own transform,
    // pen and brush.
    p.save();
    p.translate(box.topLeft());
    p.scale(box.width() / 100, box.height() / 100);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(withAlpha(plumDark, 60));
    p.drawEllipse(QPointF(50, 92), 30, 5);
    // The cup's top edge at y 56 lies under the dome, whose lower curve dips to about y 65.
    pleatedCup(p, QLineF(21, 56, 79, 56), QLineF(29, 91, 71, 91), 8, QColor(0x8f, 0xb6, 0xee),
               QColor(0xbe, 0xd6, 0xf8), blueberryDark, 2.5);
    // The dome rises from (13, 60) to its peak at (50, 13) and back down to (87, 60). The closing
    // quad bows downward through (50, 70), so it overlaps the top of the cup.
    QPainterPath top;
    top.moveTo(13, 60);
    top.cubicTo(6, 34, 26, 13, 50, 13);
    top.cubicTo(74, 13, 94, 34, 87, 60);
    top.quadTo(50, 70, 13, 60);
    top.closeSubpath();
    QLinearGradient bake(0, 13, 0, 66);
    bake.setColorAt(0, QColor(0xf7, 0xc7, 0x82));
    bake.setColorAt(1, QColor(0xc0, 0x78, 0x34));
    p.fillPath(top, bake);
    // Pen widths here are in design units, so they scale with the box along with the shapes.
    p.strokePath(top, QPen(crustDark, 2.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setPen(QPen(withAlpha(Qt::white, 140), 3, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    // The arc covers 100 to 160 degrees, the upper left of its ellipse, as a light reflection on
    // the crown.
    p.drawArc(QRectF(20, 20, 40, 36), 100 * 16, 60 * 16);
    const QPointF berries[] = {{34, 36}, {58, 27}, {68, 46}, {45, 51}, {25, 51}, {78, 34}};
    for (const QPointF& b : berries)
        blueberryBall(p, b, 4.6, 1);
    p.setPen(Qt::NoPen);
    p.setBrush(withAlpha(Qt::white, 220));
    // Seed 9 fixes the twelve sugar specks. They are kept to x 24 to 76 and y 22 to 56, inside the
    // dome.
    Rng rng(9);
    for (int i = 0; i < 12; ++i)
        p.drawEllipse(QPointF(rng.uniform(24, 76), rng.uniform(22, 56)), 1.4, 1);
    p.restore();
}

// The state changes only the tile's colours, its glow and the depth of its shadow. State::Disabled
// gets the neutral colours here, because the disabled look comes from greying the whole picture in
// muffinIcon.
void muffinTile(QPainter& p, const QRectF& tile, State state)
{
    p.setRenderHint(QPainter::Antialiasing);
    // The corner radius is 24% of the tile width, so the rounding stays proportional at any size.
    const QPainterPath shape = rounded(tile, tile.width() * 0.24);
    QColor top = cream, bottom = QColor(0xf6, 0xdf, 0xb6), rim = crust;
    if (state == State::Hover) {
        // The glow is painted before the shadow and fill, so only the part outside the tile
        // remains visible.
        glow(p, shape, 3, 2, lemon);
        top = Qt::white;
        bottom = QColor(0xff, 0xec, 0xc4);
        rim = caramel;
    } else if (state == State::Clicked) {
        top = QColor(0xec, 0xd3, 0xa8);
        bottom = QColor(0xf6, 0xe2, 0xbe);
        rim = crustDark;
    }
    // A pressed tile casts its shadow 1 pixel down instead of 3, which makes it look pushed in.
    softShape(p, shape, QPointF(0, state == State::Clicked ? 1 : 3), 2, withAlpha(plumDark, 110));
    QLinearGradient g(tile.topLeft(), tile.bottomLeft());
    g.setColorAt(0, top);
    g.setColorAt(1, bottom);
    p.fillPath(shape, g);
    p.strokePath(shape, QPen(rim, 3));
    // The muffin is inset by 10% of the width at the sides, 6% at the top and 14% at the bottom.
    // For a 100 pixel tile, the muffin box runs from x 10 to 90 and y 6 to 86, which lifts it
    // toward the top.
    const qreal inset = tile.width() * 0.1;
    muffin(p, tile.adjusted(inset, inset * 0.6, -inset, -inset * 1.4));
}

} // namespace

// State strings: an empty one draws the bare muffin over the whole size, and "disabled" draws a
// neutral tile and greys it. "hover" and "pressed" pick those looks, and any other string falls
// back to neutral.
void muffinIcon(QPainter& p, const QString& state, QSize size)
{
    if (state.isEmpty()) {
        muffin(p, QRectF(QPointF(0, 0), size));
    } else if (state == QLatin1String("disabled")) {
        // The tile is painted into its own transparent layer because greyedImage works on a whole
        // image. The greyed copy is then drawn at the origin.
        QImage layer(size, QImage::Format_ARGB32_Premultiplied);
        layer.fill(Qt::transparent);
        QPainter lp(&layer);
        // The tile is inset 4 pixels at the sides, 3 at the top and 6 at the bottom, which leaves
        // room for the shadow offset and blur. For a 64 by 64 size, this gives QRectF(4, 3, 56,
        // 55).
        muffinTile(lp, QRectF(4, 3, size.width() - 8, size.height() - 9), State::Neutral);
        // The layer's painter is ended before greyedImage reads the layer.
        lp.end();
        p.drawImage(0, 0, greyedImage(layer));
    } else {
        const State s = state == QLatin1String("hover")     ? State::Hover
                        : state == QLatin1String("pressed") ? State::Clicked
                                                            : State::Neutral;
        muffinTile(p, QRectF(4, 3, size.width() - 8, size.height() - 9), s);
    }
}

namespace {

// Builds a four-point star: each quad runs from one tip at distance r to the next with its control
// point at the centre, so the edges curve inward. The last curve ends at the start point, so the
// outline is closed.
QPainterPath sparkle(QPointF c, qreal r)
{
    QPainterPath star;
    star.moveTo(c + QPointF(0, -r));
    star.quadTo(c, c + QPointF(r, 0));
    star.quadTo(c, c + QPointF(0, r));
    star.quadTo(c, c + QPointF(-r, 0));
    star.quadTo(c, c + QPointF(0, -r));
    return star;
}

} // namespace

void mailbox(QPainter& p, const QString& state)
{
    // A loaf-shaped letter box on a post. The button shows only the top-left 231 x 241 pixels.
    const bool hover = state == QLatin1String("hover");
    // "hover" and "opened" are separate checks. Any other string draws the closed, unlit box.
    const bool open = state == QLatin1String("opened");
    p.setRenderHint(QPainter::Antialiasing);

    // The tuft is centred under the post at x 115, and its ground line matches the post's bottom
    // at y 228 to 232.
    grassTuft(p, QPointF(115, 232), 128);

    // The post.
    const QRectF post(103, 128, 24, 100);
    // The wood gradient runs across the post from left to right, which makes it look rounded.
    QLinearGradient wood(post.topLeft(), post.topRight());
    wood.setColorAt(0, crust.lighter(110));
    wood.setColorAt(1, crustDark);
    p.fillPath(rounded(post, 4), wood);
    p.strokePath(rounded(post, 4), QPen(chocolate, 2.5));
    p.setPen(QPen(withAlpha(chocolate, 120), 1.5));
    p.drawLine(QPointF(110, 150), QPointF(110, 175));
    p.drawLine(QPointF(119, 185), QPointF(119, 215));

    QPainterPath loaf;
    loaf.moveTo(45, 140);
    loaf.lineTo(45, 92);
    // The arc is a circle of radius 70 centred at (115, 92). It starts at 180 degrees, where the
    // left side ends at (45, 92), and sweeps clockwise over the top at y 22 to the right side.
    loaf.arcTo(QRectF(45, 22, 140, 140), 180, -180);
    loaf.lineTo(185, 140);
    loaf.closeSubpath();
    // The glow goes first so that the shadow and loaf cover its inner part.
    if (hover)
        glow(p, loaf, 5, 4, lemon);
    softShape(p, loaf, QPointF(0, 4), 3, withAlpha(plumDark, 110));
    QLinearGradient crustFill(0, 22, 0, 140);
    crustFill.setColorAt(0, hover ? QColor(0xf8, 0xc6, 0x80) : QColor(0xf0, 0xb3, 0x6a));
    crustFill.setColorAt(1, hover ? crust : QColor(0xb8, 0x72, 0x2f));
    p.fillPath(loaf, crustFill);
    p.strokePath(loaf, QPen(chocolate, 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));

    // The slice face is the door.
    QPainterPath face;
    face.moveTo(58, 132);
    face.lineTo(58, 92);
    // The face is the loaf's outline shrunk by 13 pixels: a circle of radius 57 on the same
    // centre, with its top at y 35 and its bottom edge at y 132.
    face.arcTo(QRectF(58, 35, 114, 114), 180, -180);
    face.lineTo(172, 132);
    face.closeSubpath();
    if (open) {
        QLinearGradient inside(0, 35, 0, 132);
        inside.setColorAt(0, QColor(0x3a, 0x20, 0x12));
        inside.setColorAt(1, chocolate);
        p.fillPath(face, inside);
        // A letter peeking out, sealed with a heart.
        p.save();
        // The letter is centred in the face at (115, 104) and tilted 8 degrees anticlockwise. Its
        // flap and heart are drawn in the same rotated frame.
        p.translate(115, 104);
        p.rotate(-8);
        const QRectF envelope(-40, -26, 80, 52);
        p.fillPath(rounded(envelope, 4), Qt::white);
        p.strokePath(rounded(envelope, 4), QPen(plumDark, 2.5));
        QPainterPath flap;
        flap.moveTo(-40, -26);
        flap.lineTo(0, 4);
        flap.lineTo(40, -26);
        p.strokePath(flap, QPen(plumDark, 2.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        QPainterPath heart;
        heart.moveTo(0, 14);
        heart.cubicTo(-14, 4, -10, -8, 0, -2);
        heart.cubicTo(10, -8, 14, 4, 0, 14);
        p.fillPath(heart, berry);
        p.strokePath(heart, QPen(berryDark, 1.5));
        p.restore();
        // The door hangs open below the box.
        QPainterPath door;
        // The open door is a trapezoid below the box, widening from the face's 58 to 172 up to 46
        // to 184 at y 170.
        door.moveTo(58, 136);
        door.lineTo(172, 136);
        door.lineTo(184, 170);
        door.lineTo(46, 170);
        door.closeSubpath();
        QLinearGradient crumb(0, 136, 0, 170);
        crumb.setColorAt(0, QColor(0xfb, 0xe6, 0xbd));
        crumb.setColorAt(1, QColor(0xf2, 0xd1, 0x98));
        p.fillPath(door, crumb);
        p.strokePath(door, QPen(chocolate, 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        for (const QPointF& at : {QPointF(34, 52), QPointF(200, 40), QPointF(22, 118), QPointF(206, 150)})
            p.fillPath(sparkle(at, 9), lemon);
    } else {
        // The closed face is a radial gradient centred a little above and left of the face's
        // middle. Hover raises the centre colour to white.
        QRadialGradient crumb(QPointF(105, 80), 80);
        crumb.setColorAt(0, hover ? Qt::white : QColor(0xff, 0xf6, 0xe2));
        crumb.setColorAt(1, QColor(0xf4, 0xd8, 0xa4));
        p.fillPath(face, crumb);
        p.strokePath(face, QPen(withAlpha(chocolate, 200), 2));
        // Envelope emblem and knob.
        const QRectF emblem(93, 74, 44, 30);
        p.fillPath(rounded(emblem, 4), hover ? plumLight : plum);
        QPainterPath flap;
        flap.moveTo(emblem.topLeft() + QPointF(3, 3));
        flap.lineTo(emblem.center() + QPointF(0, 2));
        flap.lineTo(emblem.topRight() + QPointF(-3, 3));
        p.strokePath(flap, QPen(cream, 2.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setPen(QPen(caramelDark, 2));
        p.setBrush(lemon);
        p.drawEllipse(QPointF(115, 120), 6, 6);
    }
    // Scored top of the loaf.
    p.setPen(QPen(withAlpha(QColor(0xff, 0xea, 0xc0), 200), 4, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    for (int i = 0; i < 3; ++i) {
        // Three score marks at x 84, 115 and 146. qAbs(1 - i) * 5 lowers the outer two by 5
        // pixels, so the row follows the dome.
        const qreal x = 84 + i * 31;
        p.drawLine(QPointF(x - 7, 34 + qAbs(1 - i) * 5), QPointF(x + 7, 26 + qAbs(1 - i) * 5));
    }

    // The flag: down while there is nothing new, up when the box is open.
    p.save();
    // The pivot (186, 110) sits just right of the loaf. Rotating by 90 degrees turns the pole,
    // drawn upward, to lie horizontal and point right, while 0 keeps it upright.
    p.translate(186, 110);
    p.rotate(open ? 0 : 90);
    p.setPen(QPen(stoneDark, 4, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(0, 0), QPointF(0, -34));
    const QRectF flag(0, -37, 22, 16);
    p.fillPath(rounded(flag, 3), hover ? berry.lighter(112) : berry);
    p.strokePath(rounded(flag, 3), QPen(berryDark, 2.5));
    p.restore();
    // The round cap is drawn after restore, in the unrotated frame, so it covers the pole's base
    // in both positions.
    p.setPen(QPen(stoneDark, 2));
    p.setBrush(stone);
    p.drawEllipse(QPointF(186, 110), 5, 5);
}

} // namespace Art
