/*
 * Draws the launcher's buttons as iced pastries: pill makes the wide worded buttons and disc makes
 * the round header buttons. Each first adjusts its colours, offset and Look for the State, then
 * paints the shadow, body, icing and rim, and finally the word or symbol. Look holds the alpha
 * values and decoration switches. pill takes Look by value, so its state tweaks never change the
 * shared buttonLook. The public functions only choose the geometry, tint and word or symbol; their
 * widget sizes set how far each body is inset from the picture edge.
 */
#include "artwork.h"

#include <QLinearGradient>
#include <QPainter>

namespace Art {

using namespace Palette;

namespace {

// The icing that runs over the top of every button, with a drip now and then.
QPainterPath icing(const QRectF& b, qreal depth)
{
    QPainterPath path;
    // The scalloped edge sits at the given fraction of the height. For example, with height 66 and
    // depth 0.36 it lies 23.76 px below the top.
    const qreal edge = b.top() + b.height() * depth;
    path.moveTo(b.left(), b.top());
    path.lineTo(b.right(), b.top());
    path.lineTo(b.right(), edge);
    // The icing gets one scallop per 30 px of width, with at least three. A width of 208 gives 6
    // scallops of about 34.67 px.
    const int waves = std::max(3, int(b.width() / 30));
    const qreal step = b.width() / waves;
    // The scallops are built right to left, each ending one step further left at edge height.
    // Every third one (i % 3 == 1) drips 0.2 of the height and the rest 0.07; at height 66 that is
    // 13.2 px against 4.62 px.
    for (int i = 0; i < waves; ++i) {
        const qreal x = b.right() - i * step;
        const qreal drop = b.height() * ((i % 3 == 1) ? 0.2 : 0.07);
        path.cubicTo(x - step * 0.2, edge + drop, x - step * 0.8, edge + drop, x - step, edge);
    }
    // Closing the path runs from the left end of the edge back up to the top-left corner.
    path.closeSubpath();
    return path;
}

// Holds the icing and gloss alpha values and whether sprinkles and diagonal stripes are drawn.
struct Look
{
    int icingAlpha;
    int glossAlpha;
    bool sprinkles;
    bool stripes;
};

// A rounded button body with its shadow, icing, rim and word, in one of its states.
void pill(QPainter& p, QRectF body, Tint tint, State state, const QString& word, qreal capHeight, Look look)
{
    p.setRenderHint(QPainter::Antialiasing);
    // body, tint and look are local copies, so the clicked shift and the alpha changes apply only
    // to this drawing.
    QColor base = tint.base;
    switch (state) {
    case State::Neutral:
        break;
    case State::Hover:
        base = base.lighter(124);
        look.icingAlpha += 25;
        break;
    case State::Clicked:
        base = base.darker(112);
        // A clicked button drops by 5% of its height, rounded: 3 px for a 66-high body.
        body.translate(0, qRound(body.height() * 0.05));
        look.icingAlpha /= 2;
        look.glossAlpha /= 2;
        break;
    case State::Disabled:
        // Swapping the whole tint makes the rim and the letter outline use the disabled dark
        // colour too.
        tint = disabledTint(tint);
        base = tint.base;
        look.sprinkles = false;
        look.glossAlpha /= 2;
        break;
    }
    const qreal r = body.height() / 2;
    const QPainterPath shape = rounded(body, r);
    const QColor shadow = withAlpha(plumDark, state == State::Disabled ? 50 : 120);
    softShape(p, shape, QPointF(0, state == State::Clicked ? 1 : 4), state == State::Clicked ? 1 : 2, shadow);
    if (state == State::Hover)
        glow(p, shape, 3, 2, lemon);

    QLinearGradient fill(body.topLeft(), body.bottomLeft());
    fill.setColorAt(0, base.lighter(122));
    fill.setColorAt(0.55, base);
    fill.setColorAt(1, base.darker(112));
    p.fillPath(shape, fill);
    // The clip keeps the icing, stripes and pressed shade inside the rounded body. The gloss and
    // rim come after restore.
    p.save();
    p.setClipPath(shape);
    p.fillPath(icing(body, 0.36), withAlpha(Qt::white, look.icingAlpha));
    if (look.stripes) {
        p.setPen(QPen(withAlpha(Qt::white, 45), body.height() * 0.12));
        // The stripes start one height left of the body, so the slanted lines also cover its left
        // end.
        for (qreal x = body.left() - body.height(); x < body.right(); x += body.height() * 0.36)
            p.drawLine(QPointF(x, body.bottom()), QPointF(x + body.height(), body.top()));
    }
    if (state == State::Clicked) {
        // Pressed in: the top edge falls into shadow.
        QLinearGradient inner(body.topLeft(), QPointF(body.left(), body.top() + body.height() * 0.35));
        inner.setColorAt(0, withAlpha(Qt::black, 80));
        inner.setColorAt(1, withAlpha(Qt::black, 0));
        p.fillRect(body, inner);
    }
    p.restore();
    // The gloss is a strip inset 0.55 r from each end, from 10% to 30% of the height.
    p.fillPath(rounded(body.adjusted(r * 0.55, body.height() * 0.1, -r * 0.55, -body.height() * 0.7),
                       body.height() * 0.1),
               withAlpha(Qt::white, look.glossAlpha));
    p.strokePath(shape, QPen(tint.dark, std::max(2.0, body.height() * 0.045)));

    const QRectF textBox = body.adjusted(r * 0.45, 0, -r * 0.45, 0);
    const QPainterPath text = fittedText(word, textBox, capHeight);
    if (look.sprinkles) {
        // Sprinkles on the icing, spread along it and kept off the word.
        const QRectF keepClear = text.boundingRect().adjusted(-5, -4, 5, 4);
        // Sprinkles may sit only where the icing overlaps the body shrunk by 3 px.
        const QPainterPath onIcing =
            icing(body, 0.36).intersected(rounded(body.adjusted(3, 3, -3, -3), r - 3));
        const QColor colours[] = {berry, lemon, Qt::white, blueberry, mint, plumLight};
        // The seed depends only on the body size: 208x66 gives 6514.
        Rng rng(quint32(body.width() * 31 + body.height()));
        // The spacing is at least 9 px; a 66-high body spaces sprinkles 17.16 px apart.
        const qreal step = std::max(9.0, body.height() * 0.26);
        int n = 0;
        for (qreal x = body.left() + r * 0.5; x < body.right() - r * 0.5; x += step) {
            // Each step draws its random values before the rejection test, so a skipped spot still
            // uses up its values.
            const QPointF at(x + rng.uniform(-step * 0.3, step * 0.3),
                             body.top() + body.height() * rng.uniform(0.12, 0.3));
            const qreal angle = rng.uniform(-70, 70);
            if (keepClear.contains(at) || !onIcing.contains(at))
                continue;
            // n advances only for placed sprinkles, so the colour cycle runs over visible ones.
            QColor colour = colours[n++ % 6];
            // A saturated sprinkle whose hue is within 0.08 of the body would blend in, so it
            // turns white.
            if (qAbs(colour.hueF() - base.hueF()) < 0.08 && colour.saturation() > 60)
                colour = Qt::white;
            p.save();
            p.translate(at);
            p.rotate(angle);
            const qreal len = body.height() * 0.1;
            p.fillPath(rounded(QRectF(-len / 2, -1.1, len, 2.2), 1.1), colour);
            p.restore();
        }
    }
    // The letter outline is at least 3 px, otherwise 0.3 of the cap height: 7.2 px at cap 24, 5.1
    // px at cap 17.
    const qreal outline = std::max(3.0, capHeight * 0.3);
    if (state == State::Disabled)
        letter(p, text, withAlpha(Qt::white, 235), withAlpha(cream, 235), tint.dark, outline);
    else if (state == State::Clicked)
        letter(p, text, QColor(0xf6, 0xea, 0xd2), QColor(0xe8, 0xd6, 0xb4), tint.dark.darker(115), outline);
    else
        letter(p, text, Qt::white, QColor(0xff, 0xf0, 0xcc), tint.dark, outline);
}

// Icing alpha 85, gloss alpha 110, sprinkles on, stripes off.
const Look buttonLook{85, 110, true, false};

// A round header button: a disc in the button look with a symbol drawn by the caller in cream.
template<typename Symbol>
void disc(QPainter& p, QPointF centre, qreal radius, Tint tint, State state, Symbol symbol)
{
    p.setRenderHint(QPainter::Antialiasing);
    QColor base = tint.base;
    // disc reads only icingAlpha from the look, painting it at three quarters: 63 normally and 31
    // when clicked (42 * 3 / 4 in integers).
    Look look = buttonLook;
    QColor ink = cream;
    switch (state) {
    case State::Neutral:
        break;
    case State::Hover:
        base = base.lighter(124);
        ink = Qt::white;
        break;
    case State::Clicked:
        base = base.darker(114);
        // A clicked disc sits 2 px lower.
        centre += QPointF(0, 2);
        look.icingAlpha /= 2;
        ink = QColor(0xee, 0xdf, 0xc4);
        break;
    case State::Disabled:
        tint = disabledTint(tint);
        base = tint.base;
        ink = withAlpha(Qt::white, 220);
        break;
    }
    const QPainterPath shape = circle(centre, radius);
    softShape(p, shape, QPointF(0, state == State::Clicked ? 1 : 3), 2,
              withAlpha(plumDark, state == State::Disabled ? 50 : 120));
    if (state == State::Hover)
        glow(p, shape, 3, 2, lemon);
    QLinearGradient fill(centre - QPointF(0, radius), centre + QPointF(0, radius));
    fill.setColorAt(0, base.lighter(125));
    fill.setColorAt(1, base.darker(112));
    p.fillPath(shape, fill);
    p.save();
    p.setClipPath(shape);
    // The icing is sized to the disc's bounding square and clipped to the circle.
    p.fillPath(icing(QRectF(centre.x() - radius, centre.y() - radius, 2 * radius, 2 * radius), 0.38),
               withAlpha(Qt::white, look.icingAlpha * 3 / 4));
    if (state == State::Clicked) {
        QLinearGradient inner(0, centre.y() - radius, 0, centre.y());
        inner.setColorAt(0, withAlpha(Qt::black, 80));
        inner.setColorAt(1, withAlpha(Qt::black, 0));
        p.fillPath(shape, inner);
    }
    p.restore();
    p.strokePath(shape, QPen(tint.dark, 2.5));
    // The symbol is drawn after restore, so it is not clipped to the disc. It receives the centre,
    // the radius, the state's ink and the tint's dark colour.
    symbol(p, centre, radius, ink, tint.dark);
}

// Lines of a symbol: a dark outline under a cream stroke.
void inkLines(QPainter& p, const QPainterPath& lines, qreal width, const QColor& ink, const QColor& outline)
{
    // The outline is 3.5 px wider and drawn first, so 1.75 px of dark shows on each side of the
    // ink.
    p.strokePath(lines, QPen(outline, width + 3.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.strokePath(lines, QPen(ink, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
}

} // namespace

// The body spans 5 to 213 and 4 to 70 inside the 218x83 picture.
void mainButton(QPainter& p, const Tint& tint, State state, const QString& word)
{
    // The button's widget is 221 x 81, so everything stays above the bottom two rows.
    pill(p, QRectF(5, 4, 208, 66), tint, state, word, 24, buttonLook);
}

void notSupportedButton(QPainter& p)
{
    // Always neutral, in stone, with fainter icing and gloss, and stripes instead of sprinkles.
    pill(p, QRectF(5, 4, 208, 66), {stone, stoneDark}, State::Neutral, QStringLiteral("NOT SUPPORTED"), 24,
         {50, 70, false, true});
}

// The body ends at x 208 and y 44, inside the 211x50 widget.
void signInButton(QPainter& p, State state)
{
    // The button's widget is 211 x 50: the body keeps inside that.
    pill(p, QRectF(3, 2, 205, 42), {berry, berryDark}, state, QStringLiteral("SIGN IN"), 17, buttonLook);
}

void exitButton(QPainter& p, State state)
{
    // A door with the way out; the widget shows the top 60 rows.
    disc(p, QPointF(35, 28), 24, {berry, berryDark}, state,
         [](QPainter& p, QPointF c, qreal r, const QColor& ink, const QColor& dark) {
             // u is half the radius. The door frame opens to the right, and the arrow points out
             // through that opening.
             const qreal u = r * 0.5;
             QPainterPath door;
             door.moveTo(c + QPointF(0.15 * u, -0.8 * u));
             door.lineTo(c + QPointF(-0.75 * u, -0.8 * u));
             door.lineTo(c + QPointF(-0.75 * u, 0.8 * u));
             door.lineTo(c + QPointF(0.15 * u, 0.8 * u));
             QPainterPath arrow;
             arrow.moveTo(c + QPointF(-0.25 * u, 0));
             arrow.lineTo(c + QPointF(0.9 * u, 0));
             arrow.moveTo(c + QPointF(0.45 * u, -0.45 * u));
             arrow.lineTo(c + QPointF(0.9 * u, 0));
             arrow.lineTo(c + QPointF(0.45 * u, 0.45 * u));
             inkLines(p, door, 4, ink, dark);
             inkLines(p, arrow, 4, ink, dark);
         });
}

void settingsButton(QPainter& p, State state)
{
    // A cog; the widget shows the top 59 rows.
    disc(p, QPointF(34.5, 28), 24, {plum, plumDark}, state,
         [](QPainter& p, QPointF c, qreal r, const QColor& ink, const QColor& dark) {
             // Eight teeth sit 45 degrees apart. Each reaches from 0.32 r to 0.62 r out,
             // overlapping the 0.44 r hub so the union merges; at r = 24 the hub radius is 10.56.
             QPainterPath cog = circle(c, r * 0.44);
             for (int i = 0; i < 8; ++i) {
                 QPainterPath tooth = rounded(QRectF(-r * 0.11, -r * 0.62, r * 0.22, r * 0.3), r * 0.05);
                 QTransform t;
                 t.translate(c.x(), c.y());
                 t.rotate(45.0 * i);
                 cog = cog.united(t.map(tooth));
             }
             cog = cog.subtracted(circle(c, r * 0.18));
             // Stroking before filling leaves only the outer half of the dark stroke visible.
             p.strokePath(cog, QPen(dark, 3.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
             p.fillPath(cog, ink);
         });
}

void closeButton(QPainter& p, bool down)
{
    // Down maps to the Clicked look and up to Neutral; the close button has no hover or disabled
    // picture.
    disc(p, QPointF(32, 30), 26, {berry, berryDark}, down ? State::Clicked : State::Neutral,
         [](QPainter& p, QPointF c, qreal r, const QColor& ink, const QColor& dark) {
             // The cross arms reach 0.36 r from the centre, 9.36 px at r = 26.
             const qreal u = r * 0.36;
             QPainterPath cross;
             cross.moveTo(c + QPointF(-u, -u));
             cross.lineTo(c + QPointF(u, u));
             cross.moveTo(c + QPointF(u, -u));
             cross.lineTo(c + QPointF(-u, u));
             inkLines(p, cross, 5, ink, dark);
         });
}

} // namespace Art
