/*
 * Paints the large scenic pictures and the wooden boards. Most functions fill in a Scene (ridge
 * heights, sun, clouds, characters, props) and hand it to drawScene, then paint frames, cards and
 * slots on top at the pixel positions where the launcher's widgets sit. The fixed-size pictures
 * use absolute coordinates. landscape and skyOnly scale every placement by the requested width and
 * height, so one composition serves both 1432x786 and 2648x1309. Each public function turns
 * antialiasing on itself, and the anonymous-namespace helpers are used only within this file.
 */
#include "artwork.h"
#include "scenery.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPathStroker>
#include <QRadialGradient>

namespace Art {

using namespace Palette;

namespace {

// Fur colours for the wumbles, shared by mainBackground, loginBackground and landscape.
const QColor lilacFur(0xc9, 0xa3, 0xe6);
const QColor peachFur(0xff, 0xbf, 0x94);
const QColor mintFur(0x9f, 0xe0, 0xb0);

// The frame a line edit sits in: the edit paints its own white face inside.
void fieldSlot(QPainter& p, const QRect& field)
{
    // The frame reaches 4.5 px past the field on every side, so a 285x30 field gets a 294x39
    // frame.
    const QRectF frame = QRectF(field).adjusted(-4.5, -4.5, 4.5, 4.5);
    p.fillPath(rounded(frame, 9), Qt::white);
    // The clip keeps the inner shadow inside the frame; restoring it before the outline lets the
    // stroke at full width cover the shadow's edge.
    p.save();
    p.setClipPath(rounded(frame, 9));
    // The shadow fades from alpha 70 to nothing over the top 8 px, so the slot looks sunken.
    QLinearGradient inner(frame.topLeft(), frame.topLeft() + QPointF(0, 8));
    inner.setColorAt(0, withAlpha(crustDark, 70));
    inner.setColorAt(1, withAlpha(crustDark, 0));
    p.fillRect(frame, inner);
    p.restore();
    p.strokePath(rounded(frame, 9), QPen(crustDark, 2.5));
}

void caption(QPainter& p, const QString& text, QPointF baseline)
{
    // The text path is built at size 16 with its origin on the baseline, then moved to the given
    // point.
    p.fillPath(textPath(text, 16).translated(baseline), chocolate);
}

// A plank post standing on the grass under a board.
void post(QPainter& p, const QRectF& r)
{
    // A left-to-right gradient, light to dark, rounds the plank's face.
    QLinearGradient wood(r.topLeft(), r.topRight());
    wood.setColorAt(0, crust.lighter(112));
    wood.setColorAt(1, crustDark);
    p.fillPath(rounded(r, 3), wood);
    p.strokePath(rounded(r, 3), QPen(chocolate, 2.5));
    // The tuft is four times the post's width, centred on its foot.
    grassTuft(p, QPointF(r.center().x(), r.bottom()), r.width() * 4);
}

void steam(QPainter& p, QPointF from, qreal height)
{
    QPainterPath curl;
    curl.moveTo(from);
    // An S-shaped curl rising the full height above the start point, swinging 10 px left and then
    // 10 px right.
    curl.cubicTo(from + QPointF(-10, -height * 0.3), from + QPointF(10, -height * 0.6),
                 from + QPointF(0, -height));
    p.strokePath(curl, QPen(withAlpha(Qt::white, 200), 5, Qt::SolidLine, Qt::RoundCap));
}

} // namespace

void mainBackground(QPainter& p)
{
    // Widgets over this picture (window pixels): the server list at 0-141 along the left, the details
    // at 260,390 181x161, the main button at 880,540, the progress texts from 750 to 1251 below y 550,
    // the greeting and account picker from 860 to 1100 at the top, settings and exit at 1110-1250, the
    // mail box button at 1040,173.
    p.setRenderHint(QPainter::Antialiasing);
    Scene scene;
    // Ridge heights are y positions in picture pixels, far to near, so each nearer ridge sits
    // lower.
    scene.farRidge = 300;
    scene.midRidge = 372;
    scene.nearRidge = 462;
    scene.waves = 2.2;
    scene.sun = {860, 165};
    scene.sunRadius = 38;
    // Each cloud is a centre and a width.
    scene.clouds = {{{250, 225}, 150}, {{560, 120}, 190}, {{960, 160}, 130}, {{735, 250}, 100}};
    scene.knoll = QRectF(940, 396, 480, 300);
    scene.cottage = {640, 458};
    scene.cottageScale = 0.8;
    scene.pathEnd = {560, 640};
    scene.pathWidth = 170;
    // Each wumble is a centre, a size, a fur colour and a flag, which is set only for the lilac
    // one.
    scene.wumbles = {{{500, 578}, 62, lilacFur, true},
                     {{190, 614}, 46, peachFur, false},
                     {{800, 470}, 40, mintFur, false}};
    scene.tarts = {{{688, 592}, 26}};
    scene.bushes = {{{455, 470}, 70}, {{890, 446}, 80}, {{190, 478}, 60}};
    scene.heatherPatches = 160;
    // The scene is painted first so every frame below lies over it.
    drawScene(p, QRectF(0, 0, 1270, 635), scene);

    logoText(p, QRectF(170, 12, 600, 130));

    // The shelf of the server list.
    const QPainterPath shelf = rounded(QRectF(4, 4, 134, 627), 16);
    // The shadow is drawn 4 px down before the fill, so only its spread shows around the shelf.
    softShape(p, shelf, QPointF(0, 4), 4, withAlpha(plumDark, 100));
    QLinearGradient shelfFill(0, 4, 0, 631);
    shelfFill.setColorAt(0, withAlpha(plum, 205));
    shelfFill.setColorAt(1, withAlpha(plumDark, 215));
    p.fillPath(shelf, shelfFill);
    p.strokePath(shelf, QPen(cream, 3));

    // The greeting bar with the account picker, settings and exit.
    card(p, QRectF(848, 6, 414, 74), 24);

    // The signboard of the server details, on two posts.
    post(p, QRectF(282, 548, 13, 58));
    // The posts are painted before the card so it overlaps their tops: the posts start at y 548
    // and the card ends at 566.
    post(p, QRectF(408, 548, 13, 58));
    card(p, QRectF(246, 376, 210, 190), 18);

    // The bakery counter under the main button and the download progress.
    QPainterPath counter = rounded(QRectF(738, 530, 560, 140), 26);
    // The negative offset puts this shadow above the counter, not below it.
    softShape(p, counter, QPointF(0, -2), 5, withAlpha(plumDark, 110));
    QLinearGradient counterFill(0, 530, 0, 635);
    counterFill.setColorAt(0, cream);
    counterFill.setColorAt(1, QColor(0xf8, 0xe3, 0xbc));
    p.fillPath(counter, counterFill);
    p.strokePath(counter, QPen(crust, 4));
    // A 12 px crust strip forms the counter's front edge, starting 6 px above the counter body.
    p.fillPath(rounded(QRectF(738, 524, 560, 12), 6), crust);
    p.strokePath(rounded(QRectF(738, 524, 560, 12), 6), QPen(crustDark, 2));
    // A radius of 39 is half the height of 78, so the ends are fully round. The slot sits just
    // behind the main button at 880,540.
    const QPainterPath slot = rounded(QRectF(878, 540, 222, 78), 39);
    p.fillPath(slot, creamShade);
    // The clip keeps the 16 px top shade inside the slot.
    p.save();
    p.setClipPath(slot);
    QLinearGradient slotShade(0, 540, 0, 556);
    slotShade.setColorAt(0, withAlpha(crustDark, 90));
    slotShade.setColorAt(1, withAlpha(crustDark, 0));
    p.fillRect(QRectF(878, 540, 222, 20), slotShade);
    p.restore();
    p.strokePath(slot, QPen(withAlpha(crustDark, 160), 2));
}

void loginBackground(QPainter& p, bool signIn)
{
    // Widgets over this picture: the user-name field at 43,220 285x30, the password field at 43,288
    // 285x31, "Remember me" at 43,330, the sign-in button at 85,345 211x50, the credentials button at
    // 640,10 and the version label at 700,440 131x31.
    p.setRenderHint(QPainter::Antialiasing);
    Scene scene;
    scene.farRidge = 250;
    scene.midRidge = 318;
    scene.nearRidge = 392;
    scene.waves = 1.8;
    scene.sun = {560, 120};
    scene.sunRadius = 30;
    scene.clouds = {{{470, 190}, 120}, {{720, 96}, 110}, {{270, 80}, 130}};
    scene.cottage = {640, 400};
    scene.cottageScale = 0.62;
    scene.pathEnd = {600, 478};
    scene.pathWidth = 120;
    scene.wumbles = {{{758, 424}, 54, lilacFur, true}, {{488, 450}, 40, peachFur, false}};
    scene.tarts = {{{430, 452}, 20}};
    scene.bushes = {{{410, 334}, 58}, {{800, 330}, 52}};
    scene.heatherPatches = 90;
    drawScene(p, QRectF(0, 0, 840, 473), scene);

    logoText(p, QRectF(16, 34, 360, 110));
    card(p, QRectF(24, 178, 326, 236), 20);
    // The sign-in picture gets captions and field frames. The init picture puts pastries where the
    // form will later appear.
    if (signIn) {
        caption(p, QStringLiteral("Username"), QPointF(46, 211));
        caption(p, QStringLiteral("Password"), QPointF(46, 279));
        fieldSlot(p, QRect(43, 220, 285, 30));
        fieldSlot(p, QRect(43, 288, 285, 31));
    } else {
        // While the launcher checks for its update: a tart fresh from the oven between a muffin and a
        // cupcake.
        for (qreal x : {160.0, 187.0, 214.0})
            steam(p, QPointF(x, 232), 40);
        plumTart(p, QPointF(187, 262), 62);
        p.save();
        // Translating before scaling places the muffin's own 100x100 coordinates at 40,236, drawn
        // 70 px across.
        p.translate(40, 236);
        p.scale(0.7, 0.7);
        muffinIcon(p, QString(), QSize(100, 100));
        p.restore();
        p.save();
        p.translate(254, 222);
        p.scale(0.66, 0.66);
        // At 0.66 the 128x128 cupcake comes out about 84 px across.
        cupcakeIcon(p);
        p.restore();
        // Three sprinkle dots where the sign-in button will come.
        const QColor dots[] = {berry, lemon, blueberry};
        // The dots fall at x 163, 187 and 211, centred under the tart.
        for (int i = 0; i < 3; ++i) {
            p.setPen(QPen(dots[i].darker(140), 1.5));
            p.setBrush(dots[i]);
            p.drawEllipse(QPointF(163 + 24 * i, 372), 6, 6);
        }
    }
    // The tag behind the version label.
    const QPainterPath tag = rounded(QRectF(688, 436, 148, 35), 10);
    softShape(p, tag, QPointF(0, 2), 2, withAlpha(plumDark, 100));
    p.fillPath(tag, cream);
    p.strokePath(tag, QPen(crust, 2.5));
}

void landscape(QPainter& p, QSize size)
{
    p.setRenderHint(QPainter::Antialiasing);
    const qreal w = size.width(), h = size.height();
    Scene scene;
    // Every placement is a fraction of the height or width. For example, at h = 786 the far ridge
    // lies at y 377.28.
    scene.farRidge = 0.48 * h;
    scene.midRidge = 0.59 * h;
    scene.nearRidge = 0.73 * h;
    scene.waves = 2.4;
    scene.sun = {0.78 * w, 0.22 * h};
    scene.sunRadius = 0.06 * h;
    scene.clouds = {
        {{0.2 * w, 0.28 * h}, 0.13 * w}, {{0.5 * w, 0.14 * h}, 0.16 * w}, {{0.84 * w, 0.36 * h}, 0.1 * w}};
    scene.cottage = {0.5 * w, 0.75 * h};
    // The cottage is sized relative to a 635-pixel-high picture: at h = 786 the scale is about
    // 1.05.
    scene.cottageScale = 0.85 * h / 635;
    // The path ends 4 px below the bottom edge, so it runs off the picture.
    scene.pathEnd = {0.44 * w, h + 4};
    scene.pathWidth = 0.32 * h;
    scene.wumbles = {{{0.63 * w, 0.88 * h}, 0.1 * h, lilacFur, true},
                     {{0.3 * w, 0.92 * h}, 0.08 * h, peachFur, false},
                     {{0.74 * w, 0.78 * h}, 0.06 * h, mintFur, false}};
    scene.tarts = {{{0.37 * w, 0.94 * h}, 0.05 * h}};
    scene.bushes = {{{0.2 * w, 0.75 * h}, 0.11 * h}, {{0.84 * w, 0.72 * h}, 0.12 * h}};
    scene.heatherPatches = 200;
    drawScene(p, QRectF(QPointF(0, 0), size), scene);
}

void skyOnly(QPainter& p, QSize size, bool clouds)
{
    p.setRenderHint(QPainter::Antialiasing);
    const qreal w = size.width(), h = size.height();
    skyGradient(p, QRectF(QPointF(0, 0), size), h);
    sun(p, QPointF(0.76 * w, 0.3 * h), 0.07 * h);
    // Without clouds, only the sky and the sun are painted.
    if (!clouds)
        return;
    // The positions are fractions of width and height, and the widths are fractions of the width;
    // the two arrays pair up by index.
    const QPointF bases[] = {{0.12, 0.3}, {0.36, 0.18}, {0.55, 0.44}, {0.9, 0.22}, {0.25, 0.62}, {0.72, 0.7}};
    const qreal widths[] = {0.14, 0.17, 0.11, 0.13, 0.1, 0.15};
    for (int i = 0; i < 6; ++i)
        cloud(p, QPointF(bases[i].x() * w, bases[i].y() * h), widths[i] * w);
}

void splashSky(QPainter& p)
{
    p.setRenderHint(QPainter::Antialiasing);
    // Everything outside the 28 px rounded corners stays transparent.
    p.setClipPath(rounded(QRectF(0, 0, 858, 594), 28));
    skyOnly(p, QSize(858, 594), true);
}

void logoPicture(QPainter& p)
{
    p.setRenderHint(QPainter::Antialiasing);
    // The lettering takes the top 304 px; the ribbon and tart sit beneath it.
    logoText(p, QRectF(10, 4, 1234, 300));
    QPainterPath ribbon;
    ribbon.moveTo(230, 326);
    ribbon.cubicTo(450, 296, 800, 362, 1024, 318);
    const QPen band(plum, 30, Qt::SolidLine, Qt::RoundCap);
    // The ribbon is an open path, so its shadow is cast from the outline of the band's stroke.
    softShape(p, QPainterPathStroker(band).createStroke(ribbon), QPointF(0, 4), 3, withAlpha(plumDark, 110));
    // The 36 px dark stroke under the 30 px band leaves a 3 px rim on each side.
    p.strokePath(ribbon, QPen(plumDark, 36, Qt::SolidLine, Qt::RoundCap));
    p.strokePath(ribbon, band);
    // A thin light stroke 6 px higher gives the band a shine along its top.
    p.strokePath(ribbon.translated(0, -6), QPen(withAlpha(plumLight, 200), 6, Qt::SolidLine, Qt::RoundCap));
    plumTart(p, QPointF(627, 326), 52);
}

void newsBoard(QPainter& p)
{
    p.setRenderHint(QPainter::Antialiasing);
    const QPainterPath frame = rounded(QRectF(24, 48, 802, 628), 30);
    softShape(p, frame, QPointF(0, 8), 6, withAlpha(plumDark, 120));
    QLinearGradient wood(0, 48, 0, 676);
    wood.setColorAt(0, crust.lighter(110));
    wood.setColorAt(1, crustDark);
    p.fillPath(frame, wood);
    p.strokePath(frame, QPen(chocolate, 4));
    const QRectF paper(58, 82, 734, 560);
    p.fillPath(rounded(paper, 14), cream);
    p.setPen(QPen(withAlpha(creamShade, 255), 2));
    // Rule lines run every 40 px, inset 30 px from each side. On this paper that gives twelve
    // lines, at y 152 to 612.
    for (qreal y = paper.top() + 70; y < paper.bottom() - 20; y += 40)
        p.drawLine(QPointF(paper.left() + 30, y), QPointF(paper.right() - 30, y));
    p.strokePath(rounded(paper, 14), QPen(chocolate, 3));
    // The ribbon across the top, with notched tails behind it.
    for (int side : {-1, 1}) {
        QPolygonF tail;
        const qreal x = 425 + side * 190;
        tail << QPointF(x - side * 20, 26) << QPointF(x + side * 50, 26) << QPointF(x + side * 30, 52)
             << QPointF(x + side * 50, 78) << QPointF(x - side * 20, 78);
        QPainterPath tailPath;
        tailPath.addPolygon(tail);
        tailPath.closeSubpath();
        p.fillPath(tailPath, plumDark);
        p.strokePath(tailPath, QPen(plumDark.darker(130), 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    }
    const QPainterPath band = rounded(QRectF(240, 14, 370, 74), 12);
    softShape(p, band, QPointF(0, 4), 3, withAlpha(plumDark, 120));
    QLinearGradient bandFill(0, 14, 0, 88);
    bandFill.setColorAt(0, plumLight);
    bandFill.setColorAt(1, plum);
    p.fillPath(band, bandFill);
    p.strokePath(band, QPen(plumDark, 3));
    // The tart sits at the middle of the band.
    plumTart(p, QPointF(425, 52), 26);
    // Blueberry pins at the corners.
    for (const QPointF& pin : {QPointF(84, 108), QPointF(766, 108), QPointF(84, 616), QPointF(766, 616)})
        blueberryBall(p, pin, 11, 2);
}

void panelCard(QPainter& p)
{
    p.setRenderHint(QPainter::Antialiasing);
    card(p, QRectF(16, 12, 480, 480), 32);
}

void signpost(QPainter& p)
{
    p.setRenderHint(QPainter::Antialiasing);
    // The post is painted first so the board, ending at y 230, covers its top at 220.
    post(p, QRectF(122, 220, 36, 186));
    const QPainterPath board = rounded(QRectF(14, 12, 252, 218), 18);
    softShape(p, board, QPointF(0, 5), 4, withAlpha(plumDark, 110));
    QLinearGradient wood(0, 12, 0, 230);
    wood.setColorAt(0, crust.lighter(112));
    wood.setColorAt(1, crust.darker(110));
    p.fillPath(board, wood);
    p.setPen(QPen(withAlpha(chocolate, 130), 2));
    // Two grain lines split the board into three planks.
    for (qreal y : {84.0, 158.0})
        p.drawLine(QPointF(18, y), QPointF(262, y));
    p.strokePath(board, QPen(chocolate, 3.5));
    // The card is inset 20 px inside the board.
    card(p, QRectF(34, 32, 212, 178), 12);
}

} // namespace Art
